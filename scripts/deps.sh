#!/bin/sh
# Makes sure the Debian packages that Tavelo builds with are installed.
# As root it installs what is missing with apt-get; otherwise it prints the
# apt-get line to run and fails.
set -e
packages="cmake make g++ pkg-config libre2-dev libicu-dev libfmt-dev
libgtest-dev libgmock-dev libbenchmark-dev
libtomlplusplus-dev libyaml-cpp-dev afl++ clang-format"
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
