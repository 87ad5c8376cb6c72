#!/usr/bin/env bash
# One stars-loadgen run with SCRAPERS loops fetching /metrics as fast as the bot answers, each
# on one keep-alive connection, as a misconfigured Prometheus or a probe loop would:
#   bench/scrape_beside_load.sh BOT [SCRAPERS] [stars-loadgen options...]
# Prints the load's payment-to-notice times and throughput, then each loop's scrapes per second.
# The bot gets METRICS_LISTEN=127.0.0.1:19777 through a wrapper (stars-loadgen gives it an
# environment of its own); run it on cores the load does not use, e.g. under taskset.
set -euo pipefail
bot=$(realpath "$1")
scrapers=${2:-2}
shift $(($# < 2 ? $# : 2))
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nMETRICS_LISTEN=127.0.0.1:19777 exec %q "$@"\n' "$bot" >"$work/bot"
chmod +x "$work/bot"
cat >"$work/scrape.py" <<'PY'
import http.client, signal, sys, time
count, start = 0, None
def report(*_):
    elapsed = time.monotonic() - start if start else 0
    print(f"scrapes per second: {count / elapsed if elapsed else 0:.0f}", flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
while True:
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 19777, timeout=5)
        while True:
            connection.request("GET", "/metrics")
            connection.getresponse().read()
            start = start or time.monotonic()
            count += 1
    except (OSError, http.client.HTTPException):
        time.sleep(0.01)  # the bot is not serving yet, or has stopped
PY
loops=()
for ((i = 0; i < scrapers; i++)); do
  python3 "$work/scrape.py" >"$work/loop.$i" &
  loops+=($!)
done
"${STARS_LOADGEN:-$here/../build/bin/stars-loadgen}" --bot "$work/bot" "$@" |
  grep -E "payment to notice|top-ups per second|credits"
for pid in "${loops[@]}"; do kill -TERM "$pid"; done
wait
cat "$work"/loop.*
