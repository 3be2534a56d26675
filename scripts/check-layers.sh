#!/bin/sh
# Fails when a source file includes a header of a layer above its own.
# The layers, lowest first: base, note, store, 9p, service, acme, app; acme
# stands beside the note layers (it needs only 9p and base), and Trn is a
# program over the store and the service.
cd "$(dirname "$0")/.."
allowed() {
  case $1 in
  base) echo "base" ;;
  note) echo "base note" ;;
  store) echo "base note store" ;;
  9p) echo "base 9p" ;;
  service) echo "base note store 9p service" ;;
  acme) echo "base 9p acme" ;;
  app) echo "base note store 9p service acme app" ;;
  trn) echo "base note store 9p service" ;;
  esac
}
status=0
for file in src/*/*.h src/*/*.cc src/*/*.cpp tools/trn/*.cc; do
  [ -f "$file" ] || continue
  case $file in
  tools/trn/*) layer=trn ;;
  *) layer=$(echo "$file" | cut -d/ -f2) ;;
  esac
  ok=$(allowed "$layer")
  if [ -z "$ok" ]; then
    echo "$file: not in a known layer"
    status=1
    continue
  fi
  for dep in $(sed -n 's|^#include "\([^/"]*\)/.*|\1|p' "$file" | sort -u); do
    case " $ok " in
    *" $dep "*) ;;
    *)
      echo "$file: includes from $dep, above its layer $layer"
      status=1
      ;;
    esac
  done
done
[ $status = 0 ] && echo "layers: every include points to its own layer or one below"
exit $status
