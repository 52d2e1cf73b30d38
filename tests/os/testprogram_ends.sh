#!/usr/bin/env bash
# testprogram_ends.sh WINE-RUN PROGRAM FILTER RUNS AT-ONCE
# Runs the test program's FILTER (one test that is over at once) RUNS times
# under the build's Wine, AT-ONCE of them at a time, as CTest runs test
# programs beside each other. Fails naming each run that did not end with
# status 0 after its test passed (at most 3 are named).
set -u
wine_run=$1 program=$2 filter=$3 runs=$4 at_once=$5
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

failed=0
run=0
while ((run < runs && failed < 3)); do
  pids=()
  for ((i = 0; i < at_once && run + i < runs; ++i)); do
    "$wine_run" "$program" --gtest_filter="$filter" > "$work/$i.out" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    status=$?
    if ((status == 0)) && grep -q '^\[  PASSED  \] 1 test\.' "$work/$i.out"; then
      continue
    fi
    failed=$((failed + 1))
    how="with status $status"
    ((status > 128)) && how="by signal $((status - 128)) ($(kill -l $((status - 128)) 2>/dev/null))"
    grep -q '^\[  PASSED  \] 1 test\.' "$work/$i.out" && how="$how after its test passed"
    echo "run $((run + i + 1)) of $runs ended $how; it printed:"
    sed 's/^/  /' "$work/$i.out"
  done
  run=$((run + ${#pids[@]}))
done
if ((failed > 0)); then
  echo "FAILED: $failed of $run runs did not end cleanly"
  exit 1
fi
echo "all $run runs ended with status 0 after their test passed"
