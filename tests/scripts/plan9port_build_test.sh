#!/bin/sh
# The real build of Plan 9 from User Space by scripts/plan9port.sh, from
# PLAN9PORT_SRC or the local ../shared/plan9port/plan9port.tar.gz, into a
# scratch directory. Skipped (status 77) when plan9port is installed, as
# the build takes minutes, and when there is no local source.
#
#   plan9port_build_test.sh SOURCE_DIR
set -u
source_dir=$1
if dir=$(sh "$source_dir/scripts/plan9port.sh" find 2>/dev/null); then
  echo "plan9port is installed in $dir: its build from source is not tried"
  exit 77
fi
src=${PLAN9PORT_SRC:-$source_dir/../shared/plan9port/plan9port.tar.gz}
if [ ! -e "$src" ]; then
  echo "no plan9port source at $src: its build is not tried"
  exit 77
fi
work=$(mktemp -d /tmp/tavelo-p9-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
dest=$work/plan9port
out=$(PLAN9PORT_DIR=$dest PLAN9PORT_SRC=$src \
  sh "$source_dir/scripts/plan9port.sh" ensure) || exit 1
[ "$out" = "$dest" ] || { echo "FAIL: built into '$out', not $dest"; exit 1; }
said=$(PLAN9=$dest "$dest/bin/9" rc -c 'echo built')
[ "$said" = built ] || { echo "FAIL: the built rc says '$said'"; exit 1; }
echo "plan9port built from $src"
