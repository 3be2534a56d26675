#!/bin/sh
# Finds Plan 9 from User Space, or builds one for this tree.
#
#   sh scripts/plan9port.sh find     prints the plan9port directory, or fails
#   sh scripts/plan9port.sh ensure   the same, building one first when none
#                                    is found
#   sh scripts/plan9port.sh tests    for the test suite: the directory found;
#                                    when none is, builds one only from a
#                                    source given by PLAN9PORT_SRC or the
#                                    local ../shared/plan9port/plan9port.tar.gz,
#                                    else prints nothing (the real-Acme tests
#                                    then report themselves skipped)
#
# A directory is a plan9port when its bin/ holds acme, plumber and 9p. When
# PLAN9 is set, it alone is looked at; otherwise the directory of the `9`
# on PATH, /usr/local/plan9 and /opt/plan9. Last comes this tree's own
# build, PLAN9PORT_DIR (default .deps/plan9port, which git ignores), which
# a second run finds and reuses.
#
# The build takes PLAN9PORT_SRC, a source tarball or a directory (such as
# a git checkout), and clones plan9port's public git repository when it is
# not set. It installs plan9port's build dependencies first (scripts/deps.sh
# plan9port), builds in place with plan9port's own INSTALL, and says what
# it does and how long it took. Messages go to standard error, the
# directory found or built to standard output.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
repository=https://github.com/9fans/plan9port
dest=${PLAN9PORT_DIR:-$here/.deps/plan9port}
shared_tarball=$here/../shared/plan9port/plan9port.tar.gz

say() { echo "plan9port: $*" >&2; }

# is_plan9port DIR: whether DIR holds a built plan9port.
is_plan9port() {
  [ -n "$1" ] && [ -x "$1/bin/acme" ] && [ -x "$1/bin/plumber" ] &&
    [ -x "$1/bin/9p" ]
}

# find_plan9port: prints the first plan9port of the places above.
find_plan9port() {
  if [ -n "${PLAN9:-}" ]; then
    places=$PLAN9
  else
    places=""
    if nine=$(command -v 9 2>/dev/null) && [ -n "$nine" ]; then
      nine=$(readlink -f "$nine" 2>/dev/null || echo "$nine")
      places=$(dirname "$(dirname "$nine")")
    fi
    places="$places /usr/local/plan9 /opt/plan9"
  fi
  for dir in $places "$dest"; do
    if is_plan9port "$dir"; then
      echo "$dir"
      return 0
    fi
  done
  return 1
}

# places_said: where find_plan9port looks, in words.
places_said() {
  if [ -n "${PLAN9:-}" ]; then
    echo "PLAN9=$PLAN9 or $dest"
  else
    echo "the 9 on PATH, /usr/local/plan9, /opt/plan9 or $dest"
  fi
}

# clear_dest: removes $dest when it is empty or a build of this script's
# (which leaves a marker in it); refuses to touch any other directory.
clear_dest() {
  if [ -e "$dest" ] && [ ! -f "$dest/.tavelo-plan9port" ] &&
    [ -n "$(ls -A "$dest" 2>/dev/null || echo x)" ]; then
    say "$dest exists and is not a build of this script: remove it or set PLAN9PORT_DIR to another directory"
    exit 1
  fi
  rm -rf "$dest"
}

# unpack SRC: lays the source of SRC out in $dest, marked as this script's.
unpack() {
  src=$1
  parent=$(dirname "$dest")
  mkdir -p "$parent"
  clear_dest
  unpack_source "$src"
  : >"$dest/.tavelo-plan9port"
}

unpack_source() {
  if [ -z "$src" ]; then
    command -v git >/dev/null 2>&1 || {
      say "git is needed to fetch the source: apt-get install git, or set PLAN9PORT_SRC to a tarball or a checkout"
      exit 1
    }
    say "cloning $repository into $dest"
    git clone --quiet --depth 1 "$repository" "$dest" || {
      say "cannot clone $repository: set PLAN9PORT_SRC to a plan9port tarball or checkout"
      exit 1
    }
    return 0
  fi
  if [ -d "$src" ]; then
    [ -f "$src/INSTALL" ] || {
      say "$src holds no plan9port source (no INSTALL file)"
      exit 1
    }
    mkdir -p "$dest"
    (cd "$src" && tar -cf - --exclude=./.git .) | (cd "$dest" && tar -xf -)
    return 0
  fi
  [ -f "$src" ] || {
    say "PLAN9PORT_SRC=$src is neither a file nor a directory"
    exit 1
  }
  unpacked=$(mktemp -d "$parent/plan9port-unpack.XXXXXX")
  tar -xf "$src" -C "$unpacked" || {
    rm -rf "$unpacked"
    say "cannot unpack $src"
    exit 1
  }
  # A tarball holds the tree itself or one directory with it.
  top=$unpacked
  if [ ! -f "$top/INSTALL" ]; then
    set -- "$top"/*
    if [ $# -eq 1 ] && [ -f "$1/INSTALL" ]; then top=$1; fi
  fi
  if [ ! -f "$top/INSTALL" ]; then
    rm -rf "$unpacked"
    say "$src holds no plan9port source (no INSTALL file)"
    exit 1
  fi
  mv "$top" "$dest"
  chmod 755 "$dest"
  rm -rf "$unpacked"
}

# build SRC: builds plan9port from SRC into $dest.
build() {
  src=$1
  sh "$here/scripts/deps.sh" plan9port >&2
  start=$(date +%s)
  unpack "$src"
  log=$dest.log
  say "building into $dest from ${src:-$repository}; this takes some minutes (log: $log)"
  # mk runs NPROC jobs at once.
  jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
  if ! (cd "$dest" && NPROC=$jobs PLAN9=$dest ./INSTALL) >"$log" 2>&1; then
    tail -20 "$log" >&2
    say "the build failed; see $log"
    exit 1
  fi
  if ! is_plan9port "$dest"; then
    say "the build finished without acme, plumber or 9p; see $log"
    exit 1
  fi
  say "built in $(($(date +%s) - start)) s in $dest"
}

case "${1:-}" in
find)
  find_plan9port || {
    say "not found in $(places_said)"
    exit 1
  }
  ;;
ensure)
  if dir=$(find_plan9port); then
    echo "$dir"
    exit 0
  fi
  say "not found in $(places_said)"
  build "${PLAN9PORT_SRC:-}"
  echo "$dest"
  ;;
tests)
  if dir=$(find_plan9port); then
    say "found in $dir; not building it"
    echo "$dir"
    exit 0
  fi
  src=${PLAN9PORT_SRC:-}
  if [ -z "$src" ] && [ -f "$shared_tarball" ]; then src=$shared_tarball; fi
  if [ -z "$src" ]; then
    say "not installed and no source given (PLAN9PORT_SRC): the real-Acme tests will be skipped"
    exit 0
  fi
  build "$src"
  echo "$dest"
  ;;
*)
  echo "usage: sh scripts/plan9port.sh find|ensure|tests" >&2
  exit 2
  ;;
esac
