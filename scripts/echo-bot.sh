#!/usr/bin/env bash
# Proves the framework can be used without the rest of this repository: installs the libraries
# and the stars_pay CMake package from a build folder (build/ by default) into a temporary
# prefix, builds examples/echo_bot against it in a build tree of its own, and has it answer a
# user through the Bot API emulator of that build folder.
#   scripts/echo-bot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build}")
work=$(mktemp -d)
emulator_pid=""
bot_pid=""
cleanup() {
  for pid in $bot_pid $emulator_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "echo-bot: $*" >&2; exit 1; }
# Runs a step with its output shown only when it fails.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "failed: $*"; }; }

quiet cmake --install "$build" --prefix "$work/prefix" --component dev
# Warnings as errors: the public headers must be clean under a user's usual warnings.
quiet cmake -S examples/echo_bot -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
quiet cmake --build "$work/build" -j "$(nproc)"

# The host and the module link from the package too, with what they are built on (SQLite, libpq,
# hiredis, ICU) found by its config.
mkdir -p "$work/host-module"
cat >"$work/host-module/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(host_module LANGUAGES CXX)
find_package(stars_pay 0.1 CONFIG REQUIRED)
add_executable(host_module main.cpp)
target_link_libraries(host_module PRIVATE stars_pay::framework stars_pay::host stars_pay::module)
CMAKE
cat >"$work/host-module/main.cpp" <<'CPP'
#include "host/database_url.hpp"
#include "stars_pay/amounts.hpp"
int main() {
  const auto url = host::DatabaseUrl::parse("sqlite:stars.db");
  return stars_pay::parse_amount_text("100").has_value() && !url.url().empty() ? 0 : 1;
}
CPP
quiet cmake -S "$work/host-module" -B "$work/host-module/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/host-module/build"
"$work/host-module/build/host_module" || fail "a program on the host and the module failed"

# The emulator on a free port; it names its address once it listens.
token=123456:ECHO-TOKEN
"$build/bin/bot-api-emulator" --port 0 --token "$token" >"$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$work/emulator.out")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n ${url:-} ]] || fail "the emulator did not start: $(cat "$work/emulator.out")"

BOT_TOKEN=$token BOT_API_URL=$url "$work/build/echo_bot" >"$work/bot.out" 2>&1 &
bot_pid=$!

python3 - "$url" <<'PY'
import json, sys, time, urllib.request

base = sys.argv[1]

def call(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)["result"]

def wait_for(text):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        texts = [m.get("text") for m in call("/control/messages?chat_id=42")
                 if m.get("from", {}).get("is_bot")]
        if text in texts:
            return
        time.sleep(0.1)
    sys.exit(f"echo-bot: no answer {text!r}; the bot said {texts}")

call("/control/send_text", {"user_id": 42, "text": "/start"})
wait_for("Send me a text and I send it back.")
call("/control/send_text", {"user_id": 42, "text": "hello, echo"})
wait_for("hello, echo")
PY

kill -TERM "$bot_pid"
wait "$bot_pid" || fail "echo_bot did not stop cleanly on SIGTERM: $(cat "$work/bot.out")"
bot_pid=""
echo "echo-bot: built against the installed package; answered /start and a text, stopped on SIGTERM"
