#!/bin/sh
# make run: starts BUILD/tavelo with what it needs around it, using what
# already runs and starting only what is missing:
#
#   1. Plan 9 from User Space, found or built once (scripts/plan9port.sh);
#   2. a plumber loaded with Tavelo's rules and the user's own
#      ($HOME/lib/plumbing, else plan9port's initial rules), so that a
#      look at an identifier or a tavelo: link opens the note;
#   3. an Acme on the current display;
#   4. tavelo, which shows the notes in the Acme window /Tavelo/ and runs
#      until that window is deleted.
#
# Without a display and no Acme running it says so in one line and stops.
# TAVELO_RUN_START (seconds since the epoch) is when make run began, for
# saying how long it took.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
start=${TAVELO_RUN_START:-$(date +%s)}
run=$build/run
mkdir -p "$run"

say() { echo "make run: $*" >&2; }

plan9=$(sh "$here/scripts/plan9port.sh" ensure)
PLAN9=$plan9
# The plumber runs tavelo for links, and tavelo runs Trn: both from here.
PATH=$build:$build/tools/trn:$PATH:$plan9/bin
export PLAN9 PATH

# up SERVICE: whether SERVICE answers in the namespace.
up() { 9p ls "$1" >/dev/null 2>&1; }

# wait_up SERVICE [PID]: waits up to 10 seconds for SERVICE to answer,
# while PID runs when one is given.
wait_up() {
  tries=0
  until up "$1"; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then return 1; fi
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then
      up "$1"
      return
    fi
    sleep 0.1
  done
}

if ! up acme && [ -z "${DISPLAY:-}" ]; then
  say "no display (DISPLAY is not set) and no Acme running: run make run in a graphical session, or start a display first (Xvfb :1 & export DISPLAY=:1)"
  exit 1
fi

if up plumb; then
  if ! 9p read plumb/rules 2>/dev/null | grep -q 'plumb start tavelo'; then
    say "the running plumber has no rule for tavelo: links will not open notes; add 'include $build/share/plumbing' to $HOME/lib/plumbing, then: cat $HOME/lib/plumbing | 9p write plumb/rules"
  fi
else
  rules=$run/plumbing
  user_rules=$HOME/lib/plumbing
  [ -f "$user_rules" ] || user_rules=$plan9/plumb/initial.plumbing
  cat "$build/share/plumbing" "$user_rules" >"$rules"
  # The plumber puts itself in the background.
  plumber -p "$rules" </dev/null >"$run/plumber.log" 2>&1
  if wait_up plumb; then
    say "started the plumber with Tavelo's rules and $user_rules"
  else
    say "the plumber did not start; see $run/plumber.log"
    exit 1
  fi
fi

if ! up acme; then
  acme </dev/null >"$run/acme.log" 2>&1 &
  if ! wait_up acme $!; then
    say "acme did not answer within 10 seconds; see $run/acme.log"
    exit 1
  fi
  say "started acme on display $DISPLAY"
fi

"$build/tavelo" &
tavelo=$!
if wait_up tavelo $tavelo; then
  say "tavelo is up in the Acme window /Tavelo/, $(($(date +%s) - start)) s after make run began; delete the window to end it"
fi
status=0
wait $tavelo || status=$?
exit $status
