#!/bin/sh
# scripts/plan9port.sh against made-up trees: where it finds plan9port, and
# how it builds one from a local source. The sources here are small trees
# whose INSTALL lays out the three programs the finder looks for and counts
# its runs, so no real build runs. The scripts are copied into a scratch
# tree of their own, with a deps.sh that only records what it was asked
# for and no ../shared beside it unless a case makes one.
#
#   plan9port_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d /tmp/tavelo-p9-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# tree NAME: a scratch copy of the scripts; prints its root.
tree() {
  root=$work/$1
  mkdir -p "$root/scripts"
  cp "$source_dir/scripts/plan9port.sh" "$root/scripts/"
  printf '#!/bin/sh\necho "$@" >>"%s/deps-asked"\n' "$root" \
    >"$root/scripts/deps.sh"
  echo "$root"
}

# fake_plan9 DIR [PROGRAMS]: a built plan9port (PROGRAMS, default
# "acme plumber 9p 9", in DIR/bin).
fake_plan9() {
  mkdir -p "$1/bin"
  for p in ${2:-acme plumber 9p 9}; do
    printf '#!/bin/sh\n' >"$1/bin/$p"
    chmod +x "$1/bin/$p"
  done
}

# fake_source DIR [fails]: a plan9port source whose INSTALL builds the
# fake programs where it runs (which must be PLAN9) and counts its runs in
# DIR/../runs; with "fails", INSTALL fails instead.
fake_source() {
  mkdir -p "$1"
  cat >"$1/INSTALL" <<EOF
#!/bin/sh
echo run >>"$(dirname "$1")/runs"
echo "INSTALL in \$(pwd) with PLAN9=\$PLAN9"
[ "\$(pwd)" = "\$PLAN9" ] || { echo "not built in place"; exit 1; }
[ "${2:-}" = fails ] && { echo "mk: no rule to make acme"; exit 1; }
mkdir -p bin
for p in acme plumber 9p 9; do printf '#!/bin/sh\\n' >bin/\$p; chmod +x bin/\$p; done
EOF
  chmod +x "$1/INSTALL"
  echo "source of $1" >"$1/README.md"
}

runs() { cat "$1" 2>/dev/null | wc -l | tr -d ' '; }

# expect NAME WANT_STATUS WANT_OUTPUT ACTUAL_STATUS ACTUAL_OUTPUT
expect() {
  if [ "$2" != "$4" ] || [ "$3" != "$5" ]; then
    fail "$1: status $4 (want $2), output '$5' (want '$3')"
  fi
}

# The places, in order.
r=$(tree find)
fake_plan9 "$work/find/p9"
fake_plan9 "$work/find/partial" "plumber 9p 9"
fake_plan9 "$work/find/onpath"
ln -s "$work/find/onpath/bin/9" "$work/find/linked9"
mkdir -p "$work/find/linkdir"
ln -s "$work/find/onpath/bin/9" "$work/find/linkdir/9"
fake_plan9 "$work/find/deps"
none=$work/find/none

out=$(PLAN9=$work/find/p9 PLAN9PORT_DIR=$none sh "$r/scripts/plan9port.sh" find 2>/dev/null)
expect "PLAN9 holds one" 0 "$work/find/p9" $? "$out"

out=$(PLAN9=$work/find/partial PLAN9PORT_DIR=$none sh "$r/scripts/plan9port.sh" find 2>"$work/err")
expect "PLAN9 without acme" 1 "" $? "$out"
grep -q "not found in PLAN9=$work/find/partial" "$work/err" ||
  fail "PLAN9 without acme: the message names PLAN9: $(cat "$work/err")"

out=$(PLAN9=/nonexistent PLAN9PORT_DIR=$work/find/deps sh "$r/scripts/plan9port.sh" find 2>/dev/null)
expect "PLAN9 elsewhere, the tree's own build" 0 "$work/find/deps" $? "$out"

# With PLAN9 set, the 9 on PATH is not looked at.
out=$(PATH=$work/find/onpath/bin:$PATH PLAN9=/nonexistent PLAN9PORT_DIR=$none sh "$r/scripts/plan9port.sh" find 2>/dev/null)
expect "PLAN9 set, 9 on PATH" 1 "" $? "$out"

out=$(env -u PLAN9 PATH=$work/find/linkdir:$PATH PLAN9PORT_DIR=$none sh "$r/scripts/plan9port.sh" find 2>/dev/null)
expect "a link to 9 on PATH" 0 "$work/find/onpath" $? "$out"

out=$(PLAN9= PATH=$work/find/onpath/bin:$PATH PLAN9PORT_DIR=$none sh "$r/scripts/plan9port.sh" find 2>/dev/null)
expect "empty PLAN9, 9 on PATH" 0 "$work/find/onpath" $? "$out"

# Building from a tarball, then reusing the build.
r=$(tree tarball)
fake_source "$work/tarball/src/plan9port"
(cd "$work/tarball/src/plan9port" && tar -czf "$work/tarball/p9.tgz" .)
dest=$work/tarball/.deps/plan9port
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/tarball/p9.tgz sh "$r/scripts/plan9port.sh" ensure 2>"$work/err")
expect "ensure from a tarball" 0 "$dest" $? "$out"
[ -x "$dest/bin/acme" ] || fail "ensure from a tarball: no bin/acme in $dest"
[ "$(runs "$work/tarball/src/runs")" = 1 ] || fail "ensure from a tarball: INSTALL ran $(runs "$work/tarball/src/runs") times"
grep -q "building into $dest from $work/tarball/p9.tgz" "$work/err" ||
  fail "ensure from a tarball: does not say what it builds: $(cat "$work/err")"
grep -q "built in [0-9]* s" "$work/err" ||
  fail "ensure from a tarball: does not say how long it took: $(cat "$work/err")"
grep -qx plan9port "$r/deps-asked" || fail "ensure from a tarball: build dependencies not asked for"
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/tarball/p9.tgz sh "$r/scripts/plan9port.sh" ensure 2>/dev/null)
expect "second ensure" 0 "$dest" $? "$out"
[ "$(runs "$work/tarball/src/runs")" = 1 ] || fail "second ensure built again"

# A tarball whose tree is in one top directory; a checkout (its .git is
# not copied).
r=$(tree topdir)
fake_source "$work/topdir/src/plan9port-1"
(cd "$work/topdir/src" && tar -czf "$work/topdir/p9.tgz" plan9port-1)
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/topdir/p9.tgz sh "$r/scripts/plan9port.sh" ensure 2>/dev/null)
expect "tarball with a top directory" 0 "$work/topdir/.deps/plan9port" $? "$out"
[ -f "$work/topdir/.deps/plan9port/README.md" ] || fail "tarball with a top directory: the tree is not at the top of the build"

r=$(tree checkout)
fake_source "$work/checkout/src/plan9port"
mkdir -p "$work/checkout/src/plan9port/.git"
echo x >"$work/checkout/src/plan9port/.git/HEAD"
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/checkout/src/plan9port sh "$r/scripts/plan9port.sh" ensure 2>/dev/null)
expect "checkout" 0 "$work/checkout/.deps/plan9port" $? "$out"
[ -x "$work/checkout/.deps/plan9port/bin/9p" ] || fail "checkout: not built"
[ -e "$work/checkout/.deps/plan9port/.git" ] && fail "checkout: .git copied"
[ -x "$work/checkout/src/plan9port/bin/9p" ] && fail "checkout: built in the source"

# Sources that are not plan9port, and a build that fails.
r=$(tree bad)
mkdir -p "$work/bad/empty"
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/bad/empty sh "$r/scripts/plan9port.sh" ensure 2>"$work/err")
expect "directory without INSTALL" 1 "" $? "$out"
grep -q "holds no plan9port source" "$work/err" || fail "directory without INSTALL: $(cat "$work/err")"
echo "not a tarball" >"$work/bad/junk.tgz"
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/bad/junk.tgz sh "$r/scripts/plan9port.sh" ensure 2>"$work/err")
expect "not a tarball" 1 "" $? "$out"
grep -q "cannot unpack" "$work/err" || fail "not a tarball: $(cat "$work/err")"
fake_source "$work/bad/failing" fails
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/bad/failing sh "$r/scripts/plan9port.sh" ensure 2>"$work/err")
expect "failing INSTALL" 1 "" $? "$out"
grep -q "mk: no rule to make acme" "$work/err" || fail "failing INSTALL: the log's end is not shown: $(cat "$work/err")"
out=$(PLAN9=/nonexistent PLAN9PORT_DIR=$work/bad/.deps/plan9port sh "$r/scripts/plan9port.sh" find 2>/dev/null)
expect "after a failing INSTALL" 1 "" $? "$out"
fake_source "$work/bad/good"
out=$(PLAN9=/nonexistent PLAN9PORT_SRC=$work/bad/good sh "$r/scripts/plan9port.sh" ensure 2>/dev/null)
expect "good source after a failed build" 0 "$work/bad/.deps/plan9port" $? "$out"

# A directory of someone else's is never emptied for a build.
mkdir -p "$work/bad/mine"
echo keep >"$work/bad/mine/notes.txt"
out=$(PLAN9=/nonexistent PLAN9PORT_DIR=$work/bad/mine PLAN9PORT_SRC=$work/bad/good sh "$r/scripts/plan9port.sh" ensure 2>"$work/err")
expect "foreign PLAN9PORT_DIR" 1 "" $? "$out"
[ "$(cat "$work/bad/mine/notes.txt" 2>/dev/null)" = keep ] || fail "foreign PLAN9PORT_DIR: its file is gone"
grep -q "is not a build of this script" "$work/err" || fail "foreign PLAN9PORT_DIR: $(cat "$work/err")"

# For the tests: nothing to build from, then the local tarball.
r=$(tree fortests)
out=$(PLAN9=/nonexistent sh "$r/scripts/plan9port.sh" tests 2>"$work/err")
expect "tests, no source" 0 "" $? "$out"
grep -q "real-Acme tests will be skipped" "$work/err" || fail "tests, no source: $(cat "$work/err")"
fake_source "$work/shared-src"
mkdir -p "$work/shared/plan9port"
(cd "$work/shared-src" && tar -czf "$work/shared/plan9port/plan9port.tar.gz" .)
out=$(PLAN9=/nonexistent sh "$r/scripts/plan9port.sh" tests 2>/dev/null)
expect "tests, local tarball" 0 "$work/fortests/.deps/plan9port" $? "$out"
out=$(PLAN9=/nonexistent sh "$r/scripts/plan9port.sh" tests 2>"$work/err")
expect "tests, built before" 0 "$work/fortests/.deps/plan9port" $? "$out"
grep -q "not building it" "$work/err" || fail "tests, built before: does not say it skips the build: $(cat "$work/err")"
[ "$(runs "$work/runs")" = 1 ] || fail "tests: INSTALL ran $(runs "$work/runs") times"

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "plan9port.sh: every case as expected"
