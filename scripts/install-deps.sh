#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Safe to run again: packages that
# are already there are skipped, so a machine that has everything makes no apt call at all.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libfmt-dev libspdlog-dev libicu-dev
  libtomlplusplus-dev libcli11-dev libedit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux sqlite3 python3
  clang-14 libclang-rt-14-dev llvm-14 clang-format-14
  postgresql-15 libpq-dev redis-server libhiredis-dev nginx-light
  prometheus-cpp-dev python3-prometheus-client
  chromium chromium-driver python3-selenium fonts-noto-color-emoji
  file systemd lintian help2man
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q </dev/null
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
