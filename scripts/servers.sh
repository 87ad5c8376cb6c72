#!/usr/bin/env bash
# Throw-away PostgreSQL and Redis servers for the tests, on loopback ports of their own, with their
# data in a temporary folder.
#   eval "$(bash scripts/servers.sh start)"   starts both and prints the settings the tests read:
#                                             STARS_TEST_POSTGRES_URL, STARS_TEST_REDIS_URL and
#                                             STARS_TEST_SERVERS (the folder, for stop)
#   bash scripts/servers.sh stop [FOLDER]     stops them by PID and removes the folder
# The data is disposable: PostgreSQL runs with fsync off. Redis keeps an append-only file, as in a
# deployment, so that a test may restart it and find the conversations.
set -euo pipefail

# PostgreSQL and Redis can neither listen on port 0 and say which port they got nor take a
# listening socket, so each is given a port that was free a moment ago; when something took it
# in between, the server says so and is started again on another.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
attempts=5

# As root, PostgreSQL's tools run as the postgres user: initdb refuses to run as root.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start() {
  local folder pgbin pg_port redis_port
  folder=$(mktemp -d /tmp/stars-test-servers.XXXXXX)
  chmod 755 "$folder"
  pgbin=$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)
  # pg_config from libpq-dev names the client's folder; the server's tools are in the server's.
  [[ -x $pgbin/initdb ]] || pgbin=/usr/lib/postgresql/15/bin
  mkdir -p "$folder/pg"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$folder/pg"
  as_owner "$pgbin/initdb" -D "$folder/pg/data" -A trust -U postgres --no-sync -E UTF8 \
    >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
  local attempt started=false
  for attempt in $(seq "$attempts"); do
    pg_port=$(free_port)
    if as_owner "$pgbin/pg_ctl" -D "$folder/pg/data" -l "$folder/pg/pg.log" -w -t 30 \
      -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $folder/pg -c fsync=off -c max_connections=300" \
      start >"$folder/pg_ctl.log" 2>&1; then
      started=true
      break
    fi
    grep -q "Address already in use" "$folder/pg/pg.log" || break
  done
  $started || { cat "$folder/pg_ctl.log" "$folder/pg/pg.log" >&2; exit 1; }

  started=false
  for attempt in $(seq "$attempts"); do
    redis_port=$(free_port)
    rm -f "$folder/redis.log"
    redis-server --port "$redis_port" --bind 127.0.0.1 --daemonize yes \
      --pidfile "$folder/redis.pid" --dir "$folder" --logfile "$folder/redis.log" \
      --save '' --appendonly yes --appendfsync everysec
    for _ in $(seq 50); do
      redis-cli -p "$redis_port" ping >/dev/null 2>&1 && { started=true; break; }
      grep -qs "Address already in use" "$folder/redis.log" && break
      sleep 0.1
    done
    $started && break
    grep -qs "Address already in use" "$folder/redis.log" || break
  done
  $started || { cat "$folder/redis.log" >&2; exit 1; }

  echo "export STARS_TEST_SERVERS=$folder"
  echo "export STARS_TEST_POSTGRES_URL=postgresql://postgres@127.0.0.1:$pg_port/postgres"
  echo "export STARS_TEST_REDIS_URL=redis://127.0.0.1:$redis_port/0"
}

stop() {
  local folder=${1:-${STARS_TEST_SERVERS:-}}
  [[ -n $folder && -d $folder ]] || { echo "servers.sh stop: no such folder '$folder'" >&2; exit 1; }
  if [[ -f $folder/pg/data/postmaster.pid ]]; then
    local pid
    pid=$(head -1 "$folder/pg/data/postmaster.pid")
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [[ -f $folder/redis.pid ]]; then
    kill -TERM "$(cat "$folder/redis.pid")" 2>/dev/null || true
  fi
  rm -rf "$folder"
}

case ${1:-} in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start | stop [FOLDER]" >&2; exit 2 ;;
esac
