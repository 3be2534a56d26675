#!/bin/sh
# Builds the fuzzing harnesses for AFL++ in their own build directory,
# checks each on its seed corpus, then fuzzes each for a bounded time, all
# harnesses at once. The code is built by g++ with its trace-pc coverage
# and linked with AFL++'s runtime, so the harnesses run in persistent mode
# (Debian's afl-g++-fast plugin refuses this g++ build as another version).
# Prints the executions of each harness and fails when any crash or hang
# was found; the inputs that caused them are kept below the build directory
# for reproducing (pipe one into the harness program, or give it as an
# argument).
#
#   FUZZ_SECONDS   time per harness (default 60)
#   FUZZ_BUILD     build directory (default build-fuzz)
#   FUZZ_HARNESSES which harnesses (default all)
#   FUZZ_JOBS      build jobs (default 8)
#   FUZZ_FINDINGS_FATAL
#                  0 to report crashes and hangs the fuzzer finds (with
#                  their inputs) without failing; a harness that fails on
#                  its own corpus, or a fuzzer that did not run, still
#                  fails (default 1)
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
harnesses=${FUZZ_HARNESSES:-"fcall block results filter dispatch"}
jobs=${FUZZ_JOBS:-8}

rt=${AFL_PATH:-/usr/lib/afl}/afl-compiler-rt.o
if ! command -v afl-fuzz >/dev/null 2>&1 || [ ! -f "$rt" ]; then
  echo "fuzz: afl-fuzz or $rt not found (scripts/deps.sh installs afl++)" >&2
  exit 1
fi

cmake -S . -B "$build" -DTAVELO_FUZZ=ON -DTAVELO_FUZZ_AFL_RT="$rt" \
  -DTAVELO_TESTS=OFF -DTAVELO_BENCH=OFF >"$build.configure.log" 2>&1 || {
  cat "$build.configure.log" >&2
  exit 1
}
rm -f "$build.configure.log"
targets=""
for h in $harnesses; do targets="$targets fuzz_$h"; done
cmake --build "$build" -j "$jobs" --target $targets >/dev/null

findings="$build/fuzz-findings"
rm -rf "$findings"
mkdir -p "$findings"
# The harnesses make their note trees below TMPDIR; a short path keeps the
# service's socket path within its limit.
work=$(mktemp -d /tmp/tavelo-fuzz-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

for h in $harnesses; do
  if ! "$build/fuzz/fuzz_$h" "fuzz/corpus/$h" >/dev/null; then
    echo "fuzz: $h fails on its own corpus" >&2
    exit 1
  fi
done

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_FAST_CAL=1
export AFL_SKIP_CRASHES=1
for h in $harnesses; do
  # The service harness makes a tree and starts the service for each run.
  timeout=1000
  [ "$h" = dispatch ] && timeout=5000
  afl-fuzz -V "$seconds" -t "$timeout" -i "fuzz/corpus/$h" -o "$work/$h" \
    -- "$build/fuzz/fuzz_$h" >"$work/$h.log" 2>&1 &
done
wait

status=0
for h in $harnesses; do
  stats="$work/$h/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "fuzz: $h: the fuzzer did not run" >&2
    tail -20 "$work/$h.log" >&2
    status=1
    continue
  fi
  value() { sed -n "s/^$1 *: *//p" "$stats"; }
  execs=$(value execs_done)
  crashes=$(value saved_crashes)
  hangs=$(value saved_hangs)
  echo "fuzz: $h: $execs executions in ${seconds}s, $crashes crashes, $hangs hangs"
  if [ "$crashes" != 0 ] || [ "$hangs" != 0 ]; then
    mkdir -p "$findings/$h"
    cp -r "$work/$h/default/crashes" "$work/$h/default/hangs" "$findings/$h/"
    echo "fuzz: $h: inputs kept in $findings/$h" >&2
    for f in "$findings/$h"/crashes/id* "$findings/$h"/hangs/id*; do
      [ -f "$f" ] || continue
      echo "fuzz: $h: $f:" >&2
      "$build/fuzz/fuzz_$h" "$f" 2>&1 | tail -1 >&2
      od -c "$f" | head -8 >&2
    done
    if [ "${FUZZ_FINDINGS_FATAL:-1}" != 0 ]; then
      status=1
    else
      echo "fuzz: $h: FINDINGS ABOVE: reported, not failing this run" >&2
    fi
  fi
done
exit $status
