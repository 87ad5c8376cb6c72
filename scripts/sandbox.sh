#!/usr/bin/env bash
# Builds stars-bot and opens its sandbox: the bot and a Bot API emulator in one process, with a
# chat in this terminal. Needs no token and no network; nothing reaches Telegram and no Stars are
# spent. The sandbox's database (sandbox.db) and the bot's log (sandbox.log) are kept in the
# repository root. Arguments go to `stars-bot sandbox` (e.g. --config FILE, or --web for the
# same sandbox on a local page in the browser).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target stars-bot
exec build/bin/stars-bot sandbox "$@"
