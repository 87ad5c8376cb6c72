#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, in build-fuzz/) and runs each for a bounded time,
# starting from its seed corpus in fuzz/corpus/<name>/. The runs work on a temporary copy, so
# the repository's corpus does not grow. Fails when a target crashes, times out on one input,
# leaks, runs out of memory or a sanitizer reports; the input that did it is kept in
# build-fuzz/findings/<name>/.
#   scripts/fuzz.sh                    every target, 20 s each
#   scripts/fuzz.sh 120                every target, 120 s each
#   scripts/fuzz.sh 60 settings amount these targets only
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(update_json amount payload settings webhook_request emulator_request)
fi

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Leaks count as findings; a sanitizer report stops the run (the build sets no recovery).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer

# One target's run; its exit status is left in $work/NAME.status.
fuzz_one() {
  local name=$1
  local corpus=$work/corpus/$name findings=build-fuzz/findings/$name
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/"$name"/* "$corpus"/
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$findings"/)
  [[ -f fuzz/$name.dict ]] && options+=(-dict=fuzz/"$name".dict)
  local status=0
  build-fuzz/bin/"${name}"_fuzzer "${options[@]}" "$corpus" >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}

# Each target runs on one core for its whole time: as many at once as there are cores.
running=0
for name in "${targets[@]}"; do
  if ((running >= $(nproc))); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "${targets[@]}"; do
  log=$work/$name.log
  status=$(cat "$work/$name.status" 2>/dev/null || echo "?")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [[ $status != 0 ]]; then
    failed+=("$name")
    echo "---- $name failed (exit $status); the end of its output:" >&2
    tail -n 60 "$log" >&2
  fi
  printf '%-18s %12s executions in %s s%s\n' "$name" "${executions:-?}" "$seconds" \
    "$([[ $status != 0 ]] && echo ", FAILED: see build-fuzz/findings/$name/" || true)"
done

if ((${#failed[@]} > 0)); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
