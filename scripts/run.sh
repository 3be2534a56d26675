#!/bin/sh
# make run: starts build/tavelo in the Acme of this session. When no Acme
# answers and Plan 9 from User Space is installed, starts one on the current
# display first; when it is not installed, says how to get it or how to try
# tavelo with the bundled Acme-compatible test server.
build=${1:-build}
PLAN9=${PLAN9:-/opt/plan9}
if [ -x "$PLAN9/bin/9p" ]; then
  PATH=$PATH:$PLAN9/bin
  export PLAN9 PATH
fi
if command -v 9p >/dev/null 2>&1 && 9p ls acme >/dev/null 2>&1; then
  exec "$build/tavelo"
fi
if command -v acme >/dev/null 2>&1; then
  if [ -z "$DISPLAY" ]; then
    echo "make run: no Acme is running and DISPLAY is not set: start Acme, then make run" >&2
    exit 1
  fi
  acme </dev/null >/dev/null 2>&1 &
  tries=0
  until 9p ls acme >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
      echo "make run: started acme, but it did not answer within 10 seconds" >&2
      exit 1
    fi
    sleep 0.1
  done
  exec "$build/tavelo"
fi
echo "make run: Plan 9 from User Space is not installed: build it with 'sh ../shared/plan9port/install.sh' or get it from your system's packages, then make run again." >&2
echo "make run: or try it with the bundled Acme-compatible test server: make build; export NAMESPACE=\$(mktemp -d); $build/tests/support/acme/tavelo-test-acme & $build/tavelo" >&2
exit 1
