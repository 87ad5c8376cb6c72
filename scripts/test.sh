#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            the optimised build (build/)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh tsan       ThreadSanitizer, the tests that run code on several threads (build-tsan/)
#   scripts/test.sh ci         the optimised build with warnings as errors
# Extra arguments go to ctest, e.g. scripts/test.sh default -R Menu
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
shift || true

bash scripts/install-deps.sh
# The store tests run against real PostgreSQL and Redis servers: throw-away ones unless the caller
# names its own.
if [[ -z ${STARS_TEST_POSTGRES_URL:-} || -z ${STARS_TEST_REDIS_URL:-} ]]; then
  eval "$(bash scripts/servers.sh start)"
  trap 'bash scripts/servers.sh stop "$STARS_TEST_SERVERS"' EXIT
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" "$@"
