#!/usr/bin/env bash
# A session that allows 1024 open files, as a user's does by default: the
# wineserver that a test run starts there (wine-server start, as the suite's
# fixture does) still serves a process that holds 1500 open files; it holds
# each of them, as it holds a suite's at its peak.
#
#   openfiles_test.sh TOOLS_DIR PROGRAM WORK_DIR
set -uo pipefail
tools=$1 program=$2 work=$3
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && ((hard < 4096)); then
  echo "skipped: the hard limit of open files here is $hard"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work" || exit 1
# A prefix and wineserver of the test's own, started under the limit.
export KESTLE_WINE_PREFIX=$work/prefix
finish() {
  "$tools/wine-server" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT
if ! prlimit --nofile=1024:"$hard" -- "$tools/wine-server" start; then
  echo "FAILED: no wineserver could be started"
  exit 1
fi
out=$("$tools/wine-run" "$program" --role openMany "Z:$work/file" 1500 2>&1)
status=$?
printf '%s\n' "$out"
if [[ $status != 0 || $out != *"opened 1500 of 1500"* ]]; then
  echo "FAILED: with 1024 open files allowed, a Wine process could not hold 1500 (status $status)"
  exit 1
fi
echo "passed"
