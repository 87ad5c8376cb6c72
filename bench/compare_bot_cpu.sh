#!/usr/bin/env bash
# Runs stars-loadgen against two stars-bot programs in turn (A B A B ...) and prints each run's
# bot CPU per top-up and the medians: pairing the runs keeps the comparison fair on a machine
# whose speed drifts. The load generator's own CPU is not counted.
#   bench/compare_bot_cpu.sh RUNS BOT_A BOT_B [stars-loadgen options...]
# e.g. bench/compare_bot_cpu.sh 5 build/bin/stars-bot /tmp/old/build/bin/stars-bot --users 200 --topups 10
set -euo pipefail
runs=$1 bot_a=$2 bot_b=$3
shift 3
loadgen=${LOADGEN:-$(dirname "$0")/../build/bin/stars-loadgen}

per_topup() {
  "$loadgen" --bot "$1" "${@:2}" 2>&1 | awk '/bot CPU per top-up +[0-9.]+ ms$/ {print $(NF-1)}'
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

a=() b=()
for ((run = 1; run <= runs; run++)); do
  a+=("$(per_topup "$bot_a" "$@")")
  b+=("$(per_topup "$bot_b" "$@")")
  echo "run $run: A ${a[-1]} ms, B ${b[-1]} ms"
done
echo "median bot CPU per top-up: A $(printf '%s\n' "${a[@]}" | median) ms, B $(printf '%s\n' "${b[@]}" | median) ms"
