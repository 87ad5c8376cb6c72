#!/usr/bin/env bash
# Builds the Debian package of stars-bot from a build folder (build/ by default, the CI build),
# installs it with dpkg, runs the installed program (its version, and a start and stop against the
# emulator with the installed settings and a token file), verifies the systemd unit, enables it and
# purges the package, and checks that nothing of it is left behind. As root, on a machine where
# the package is not in use: it is installed and removed for real. Works without a running
# systemd (a container), which is also what it checks the maintainer scripts against then.
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build}")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/package/stars-bot_${version}_${arch}.deb"
unit=/lib/systemd/system/stars-bot.service
fail() { echo "package: $*" >&2; exit 1; }

rm -rf "$build/package"
cmake --build "$build" --target stars-bot stars_bot_usage stars_bot_package_docs >/dev/null
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
[[ -f $deb ]] || fail "cpack made no $deb: $(ls "$build/package")"

# What the package holds: the program and its files only, none of the libraries or tests.
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in /usr/bin/stars-bot /etc/stars-bot/config.toml "$unit" \
            /usr/share/doc/stars-bot/usage.txt /usr/share/doc/stars-bot/README.md \
            /usr/share/doc/stars-bot/copyright /usr/share/doc/stars-bot/changelog.gz \
            /usr/share/man/man1/stars-bot.1.gz \
            /usr/share/doc/stars-bot/docs/configuration.md /usr/share/doc/stars-bot/docs/deployment.md; do
  grep -qx "$path" <<<"$contents" || fail "$path is not in the package"
done
if grep -E '\.(a|so|hpp|cmake)$|/include/|emulator|_tests|bench|loadgen' <<<"$contents"; then
  fail "the package holds more than the program (above)"
fi
depends=$(dpkg-deb --field "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "no dependencies from dpkg-shlibdeps: '$depends'"
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/stars-bot/config.toml ]] ||
  fail "the settings file is not a conffile"
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, Depends: $depends"
# Debian's own checks of a package: no error may be left (warnings are printed, not fatal).
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian finds errors in $deb (above)"

if dpkg-query -W -f='${Status}' stars-bot 2>/dev/null | grep -q installed; then
  fail "stars-bot is installed on this machine already; remove it first (dpkg --purge stars-bot)"
fi
if [[ -d /run/systemd/system ]]; then
  echo "package: systemd runs here: the maintainer scripts talk to it"
else
  echo "package: no systemd runs here: the maintainer scripts must do without it"
fi
# A container may have no systemctl at all: each maintainer script, in the steps that do not
# touch files, must get by without it.
no_systemctl=$(mktemp -d)
emulator_pid=""
bot_pid=""
installed=false
cleanup() {
  for pid in $bot_pid $emulator_pid; do kill "$pid" 2>/dev/null || true; done
  # A failed check leaves nothing installed either.
  $installed && dpkg --purge stars-bot >/dev/null 2>&1
  rm -rf "$no_systemctl"
}
trap cleanup EXIT
for tool in sh rm rmdir; do ln -s "$(command -v "$tool")" "$no_systemctl/$tool"; done
control=$(mktemp -d -p "$no_systemctl")
dpkg-deb --control "$deb" "$control"
for step in "postinst configure" "prerm remove" "postrm remove"; do
  read -r script argument <<<"$step"
  PATH=$no_systemctl "$no_systemctl/sh" "$control/$script" "$argument" ||
    fail "$step fails without systemctl"
done

installed=true
dpkg -i "$deb"

[[ $(/usr/bin/stars-bot --version) == "$version" ]] ||
  fail "/usr/bin/stars-bot --version says '$(/usr/bin/stars-bot --version)', not $version"
[[ $(stat -c %a /etc/stars-bot/config.toml) == 600 ]] || fail "config.toml is not root's only"
# Every example in the settings file is a setting the program takes, once uncommented (with a
# database in memory, since `payments` refuses a database file the bot has not made).
scratch=$(mktemp -d -p "$no_systemctl")
sed -E 's/^# (\[|[A-Za-z_]+ = )/\1/' /etc/stars-bot/config.toml >"$scratch/examples.toml"
DATABASE_URL="sqlite::memory:" /usr/bin/stars-bot --config "$scratch/examples.toml" \
  payments >/dev/null 2>"$scratch/examples.err" ||
  fail "an example in config.toml is refused: $(cat "$scratch/examples.err")"

systemd-analyze verify "$unit"
systemd-analyze security --offline=true --no-pager "$unit" | tail -1

# What an operator adds: the token (and below, the unit enabled).
token=123456:PACKAGE-TOKEN
install -m 0600 /dev/null /etc/stars-bot/bot_token
echo "$token" >/etc/stars-bot/bot_token

# The installed program with the installed settings and the token as the unit hands them over,
# against the emulator, its database in a scratch folder: it starts and stops on SIGTERM.
"$build/bin/bot-api-emulator" --port 0 --token "$token" >"$scratch/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$scratch/emulator.out")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n ${url:-} ]] || fail "the emulator did not start: $(cat "$scratch/emulator.out")"
BOT_TOKEN_FILE=/etc/stars-bot/bot_token BOT_API_URL=$url DATABASE_URL="sqlite:$scratch/stars.db" \
  /usr/bin/stars-bot run --config /etc/stars-bot/config.toml 2>"$scratch/bot.log" &
bot_pid=$!
for _ in $(seq 100); do
  grep -q "started; receiving updates" "$scratch/bot.log" && break
  kill -0 "$bot_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "started; receiving updates" "$scratch/bot.log" ||
  fail "the installed stars-bot did not start: $(cat "$scratch/bot.log")"
kill -TERM "$bot_pid"
wait "$bot_pid" || fail "the installed stars-bot did not stop cleanly: $(cat "$scratch/bot.log")"
bot_pid=""
kill "$emulator_pid"
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=""

# Enabling works offline too: it only makes a link, which the purge must take away.
systemctl enable stars-bot.service 2>/dev/null
[[ -L /etc/systemd/system/multi-user.target.wants/stars-bot.service ]] || fail "enable made no link"

dpkg --purge stars-bot
installed=false
left=()
for path in /usr/bin/stars-bot /etc/stars-bot "$unit" /usr/share/doc/stars-bot \
            /etc/systemd/system/multi-user.target.wants/stars-bot.service \
            /etc/systemd/system/stars-bot.service.d; do
  [[ -e $path || -L $path ]] && left+=("$path")
done
((${#left[@]} == 0)) || fail "left behind after the purge: ${left[*]}"
! dpkg-query -W stars-bot >/dev/null 2>&1 || fail "dpkg still knows stars-bot after the purge"
echo "package: installed, checked and purged; nothing left behind"
