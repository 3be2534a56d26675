#!/bin/sh
# Makes sure the Debian packages of one set are installed:
#
#   sh scripts/deps.sh [run]    building and running tavelo and Trn
#   sh scripts/deps.sh deb      the run set and what make deb uses
#   sh scripts/deps.sh test     the deb set and what the tests, the
#                               benchmarks, the fuzzers and CI's checks use
#                               (Xvfb: the real-Acme tests' display)
#   sh scripts/deps.sh plan9port
#                               building Plan 9 from User Space from source
#                               (scripts/plan9port.sh)
#
# As root it installs what is missing with apt-get; otherwise it prints the
# apt-get line to run and fails.
set -e
run="cmake make g++ pkg-config libre2-dev libicu-dev libfmt-dev"
deb="$run dpkg-dev file"
# clang-19: the oldest Debian clang that builds the tree is 16.
test="$deb libgtest-dev libgmock-dev libbenchmark-dev
libtomlplusplus-dev libyaml-cpp-dev afl++ clang-format clang-19 xvfb"
plan9port="gcc make libx11-dev libxt-dev libxext-dev libfontconfig1-dev
libfreetype-dev"
case "${1:-run}" in
run) packages=$run ;;
deb) packages=$deb ;;
test) packages=$test ;;
plan9port) packages=$plan9port ;;
*)
  echo "usage: sh scripts/deps.sh [run|deb|test|plan9port]" >&2
  exit 2
  ;;
esac
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
else
  echo "missing Debian packages:$missing" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi
