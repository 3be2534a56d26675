#!/bin/sh
# scripts/run.sh (make run) against stand-ins: a plan9port whose 9p,
# plumber and acme only keep, in a state directory, which services answer
# and what they were started with, and a build whose tavelo records its
# start. Checks what is started when, with which rules, and what is said.
#
#   run_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d /tmp/tavelo-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# setup NAME: a fresh plan9port, build and home for one case, in
# $work/NAME; the state of the stand-ins is in $work/NAME/state.
setup() {
  c=$work/$1
  mkdir -p "$c/p9/bin" "$c/p9/plumb" "$c/build/share" "$c/home" "$c/state"
  # 9p ls SERVICE answers when the service runs; 9p read plumb/rules
  # prints the running plumber's rules.
  cat >"$c/p9/bin/9p" <<EOF
#!/bin/sh
case "\$1 \$2" in
"ls acme"|"ls plumb"|"ls tavelo") [ -e "$c/state/\$2" ] ;;
"read plumb/rules") cat "$c/state/rules" ;;
*) exit 1 ;;
esac
EOF
  cat >"$c/p9/bin/plumber" <<EOF
#!/bin/sh
[ "\$1" = -p ] || exit 1
cp "\$2" "$c/state/rules"
echo "\$PATH" >"$c/state/plumber-path"
touch "$c/state/plumb"
EOF
  cat >"$c/p9/bin/acme" <<EOF
#!/bin/sh
echo "\$DISPLAY" >"$c/state/acme-display"
touch "$c/state/acme"
EOF
  printf '#!/bin/sh\n' >"$c/p9/bin/9"
  cat >"$c/build/tavelo" <<EOF
#!/bin/sh
touch "$c/state/tavelo"
[ -e "$c/state/plumb" ] && [ -e "$c/state/acme" ] || exit 3
exit 0
EOF
  chmod +x "$c/p9/bin/"* "$c/build/tavelo"
  echo "plumb start tavelo \$0" >"$c/build/share/plumbing"
  echo "# plan9port's initial rules" >"$c/p9/plumb/initial.plumbing"
}

# run NAME [ENV...]: scripts/run.sh on case NAME; its status, its
# messages in $work/NAME/said.
run() {
  c=$work/$1
  shift
  env -u DISPLAY HOME="$c/home" PLAN9="$c/p9" PLAN9PORT_DIR="$c/none" \
    PATH=/usr/bin:/bin "$@" \
    sh "$source_dir/scripts/run.sh" "$c/build" >"$c/said" 2>&1
}

# Nothing runs: a plumber with Tavelo's rules before plan9port's, an Acme
# on the display, then tavelo.
setup fresh
c=$work/fresh
run fresh DISPLAY=:7 || fail "fresh: status $? ($(cat "$c/said"))"
[ "$(cat "$c/state/rules" 2>/dev/null)" = "$(printf 'plumb start tavelo $0\n# plan9port'"'"'s initial rules')" ] ||
  fail "fresh: the plumber's rules: $(cat "$c/state/rules" 2>/dev/null)"
case "$(cat "$c/state/plumber-path" 2>/dev/null)" in
"$c/build:"*) ;;
*) fail "fresh: the plumber does not find tavelo first: $(cat "$c/state/plumber-path" 2>/dev/null)" ;;
esac
[ "$(cat "$c/state/acme-display" 2>/dev/null)" = :7 ] || fail "fresh: acme not started on the display"
[ -e "$c/state/tavelo" ] || fail "fresh: tavelo not started"
grep -q "started the plumber with Tavelo's rules and $c/p9/plumb/initial.plumbing" "$c/said" ||
  fail "fresh: does not say it started the plumber: $(cat "$c/said")"
grep -q "started acme on display :7" "$c/said" || fail "fresh: does not say it started acme: $(cat "$c/said")"

# The user's own rules come after Tavelo's.
setup own
c=$work/own
mkdir -p "$c/home/lib"
echo "# my rules" >"$c/home/lib/plumbing"
run own DISPLAY=:7 || fail "own rules: status $? ($(cat "$c/said"))"
[ "$(cat "$c/state/rules" 2>/dev/null)" = "$(printf 'plumb start tavelo $0\n# my rules')" ] ||
  fail "own rules: the plumber's rules: $(cat "$c/state/rules" 2>/dev/null)"

# What runs is kept; a plumber without Tavelo's rules is reported.
setup running
c=$work/running
touch "$c/state/acme" "$c/state/plumb"
echo "# someone else's rules" >"$c/state/rules"
run running || fail "running: status $? ($(cat "$c/said"))"
[ "$(cat "$c/state/rules")" = "# someone else's rules" ] || fail "running: the plumber was restarted"
[ -e "$c/state/acme-display" ] && fail "running: a second acme was started"
[ -e "$c/state/tavelo" ] || fail "running: tavelo not started"
grep -q "the running plumber has no rule for tavelo" "$c/said" ||
  fail "running: the missing rules are not reported: $(cat "$c/said")"
grep -q "started" "$c/said" && fail "running: says it started something: $(cat "$c/said")"
grep -q "tavelo is up in the Acme window /Tavelo/, [0-9]* s after make run began" "$c/said" ||
  fail "running: does not say when tavelo is up: $(cat "$c/said")"

# No display and no Acme: one line, nothing started.
setup nodisplay
c=$work/nodisplay
if run nodisplay; then fail "no display: status 0"; fi
[ "$(grep -c . "$c/said")" = 1 ] || fail "no display: not one line: $(cat "$c/said")"
grep -q "no display (DISPLAY is not set)" "$c/said" || fail "no display: $(cat "$c/said")"
grep -q "Xvfb :1 & export DISPLAY=:1" "$c/said" || fail "no display: does not say how to start one"
[ -e "$c/state/plumb" ] || [ -e "$c/state/tavelo" ] && fail "no display: something was started"

# An Acme that runs needs no display.
setup acmeonly
c=$work/acmeonly
touch "$c/state/acme"
run acmeonly || fail "acme only: status $? ($(cat "$c/said"))"
[ -e "$c/state/plumb" ] || fail "acme only: no plumber started"

# tavelo's status is make run's.
setup tavelofails
c=$work/tavelofails
printf '#!/bin/sh\nexit 5\n' >"$c/build/tavelo"
run tavelofails DISPLAY=:7
status=$?
[ $status = 5 ] || fail "failing tavelo: status $status"

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "run.sh: every case as expected"
