#!/bin/sh
# Runs every benchmark program of a build directory, one after another;
# each prints its figures beside the baseline it measured in the same run.
build=${1:-build}
status=0
for b in "$build"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
