#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang-16, ASan+UBSan) and runs
# each for FUZZ_SECONDS (default 60), starting from its seed corpus in the
# tree. New inputs go to build/fuzz/corpus/<target>, never into the tree.
# Prints executions per second and in total per target; fails on the first
# crash, leak, sanitizer report or broken property (the input that did it is
# left in build/fuzz/crashes/). Optional arguments: target names to run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p "$build/corpus" "$build/crashes" "$build/logs"
printf '%-22s %10s %14s %8s\n' target seconds executions exec/s
status=0
while read -r name exe seeds; do
  [[ -z $name ]] && continue
  if (($# > 0)) && [[ " $* " != *" $name "* ]]; then continue; fi
  corpus=$build/corpus/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus"
  # -rss_limit_mb bounds a single input's memory; -timeout one input's time.
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=1024 -timeout=10 \
      -artifact_prefix="$build/crashes/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name failed; see $log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 >&2 || true
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  printf '%-22s %10s %14s %8s\n' "$name" "$seconds" "$runs" "$rate"
done <"$build/fuzz_targets.txt"
exit $status
