#!/bin/sh
# Runs every benchmark program of a build directory, one after another;
# each prints its figures beside the floor it measured in the same run.
#
#   sh bench/run.sh [BUILD] [NAME...]   (make bench runs them all)
#
# NAME picks programs by name (bench_program, bench_memory...). The default
# sizes run in a few minutes on an idle machine. The larger runs are asked
# for through the environment:
#
#   TAVELO_BENCH_BIG=1            bench_program's scaling run adds 200,000
#                                 notes to its 2,000 and 20,000: about 600
#                                 MB of notes under TMPDIR, and two to five
#                                 minutes in all (writing the tree takes
#                                 15 to 35 s, removing it as long), e.g.
#     TAVELO_BENCH_BIG=1 TAVELO_BENCH_NOTES=2000 sh bench/run.sh build bench_program
#   TAVELO_BENCH_SIZES="..."      the scaling run's counts, "" to skip it
#   TAVELO_BENCH_NOTES=N          the count of bench_program's ratios
#                                 (default 10,000)
#   TAVELO_BENCH_BUDGET=S         seconds one measure takes rounds for
#                                 (default 10; one round is always taken)
#   TAVELO_BENCH_MEMORY_NOTES=N   bench_memory's note count (default
#                                 100,000)
#   TAVELO_BENCH_BIG_NOTE_MIB=M   bench_memory's big note (default 1024)
#   TAVELO_BENCH_CHILD_ENV=V=X    one more variable in the environment of
#                                 the program run against the test Acme
#   TAVELO_BENCH_REAL_SIZES="..." bench_realacme's counts (default
#                                 "10000 100000"); TAVELO_BENCH_MILLION=1
#                                 adds 1,000,000
#
# The machine's load is printed first: figures of a busy machine are
# noisy, but each ratio is taken between two measures that ran in turns.
build=${1:-build}
[ $# -gt 0 ] && shift
status=0
uptime
for b in "$build"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ $# -gt 0 ]; then
    wanted=0
    for n in "$@"; do [ "$n" = "$name" ] && wanted=1; done
    [ $wanted = 1 ] || continue
  fi
  echo "== $name"
  start=$(date +%s)
  "$b" || status=1
  echo "== $name took $(( $(date +%s) - start )) s"
done
uptime
exit $status
