#!/usr/bin/env bash
# Lays out the C++ sources with .clang-format (Debian 12's clang-format 14).
#   scripts/format.sh [FILE...]   reformats the files given, or every tracked C++ file
#   scripts/format.sh check       changes nothing; fails, naming each line, where a tracked C++
#                                 file differs from the layout
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=$(command -v clang-format-14 || command -v clang-format || true)
[[ -n $clang_format ]] || { echo "format: no clang-format; bash scripts/install-deps.sh installs it" >&2; exit 2; }

mode=format
if [[ ${1:-} == check ]]; then
  mode=check
  shift
fi
if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
fi

if [[ $mode == check ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" --style=file --dry-run -Werror
  echo "format: ${#files[@]} files laid out as .clang-format says"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" --style=file -i
fi
