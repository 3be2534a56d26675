#!/bin/sh
# The Debian package of a build directory, made with cpack: its files,
# its control fields, the paths written into the plumbing rules and the
# manual page, and an install and a purge with dpkg in a scratch root.
# Then two installs of the build with cmake --install and different
# prefixes: each writes its own prefix into the files. Skipped (status
# 77) without cpack or dpkg-deb.
#
#   deb_test.sh BINARY_DIR VERSION
set -u
build=$1
version=$2
for tool in cpack dpkg-deb dpkg; do
  command -v $tool >/dev/null 2>&1 || {
    echo "$tool not installed: package test skipped"
    exit 77
  }
done
work=$(mktemp -d /tmp/tavelo-deb-test.XXXXXX)
# The installs below write the build's install manifest: the one there
# before is put back.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$work/manifest"
restore() {
  if [ -f "$work/manifest" ]; then
    cp "$work/manifest" "$manifest"
  else
    rm -f "$manifest"
  fi
  rm -rf "$work"
}
trap restore EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
deb=$work/out/tavelo_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $deb"; exit 1; }

# Its files, exactly.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/files"
cat >"$work/want" <<LIST
./usr/bin/Trn
./usr/bin/tavelo
./usr/share/doc/tavelo/README.md
./usr/share/man/man1/Trn.1
./usr/share/man/man1/tavelo.1
./usr/share/tavelo/plumbing
LIST
diff "$work/want" "$work/files" >"$work/diff" ||
  fail "the package's files differ from the list: $(cat "$work/diff")"
dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/tavelo" || $6 == "./usr/bin/Trn" { print $1 }' |
  grep -qv '^-rwxr-xr-x$' && fail "a program is not mode 0755"

# Its control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tavelo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
field Description | head -1 | grep -q "note manager" ||
  fail "Description: $(field Description | head -1)"
depends=$(field Depends)
for lib in libre2 libicu libfmt libstdc++6 libc6; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done

# The paths written in at install time are the package's.
dpkg-deb -x "$deb" "$work/x"
grep -q "include /usr/share/tavelo/plumbing" "$work/x/usr/share/tavelo/plumbing" ||
  fail "the plumbing rules name another place: $(grep include "$work/x/usr/share/tavelo/plumbing")"
grep -q "^\.B /usr/share/tavelo/plumbing" "$work/x/usr/share/man/man1/tavelo.1" ||
  fail "the manual page names another place for the rules"

# Installed and purged in a scratch root. The root has none of the
# libraries the package depends on, so those are not checked here.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
if dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1; then
  for f in $(sed 's|^\./||' "$work/want"); do
    [ -f "$root/$f" ] || fail "dpkg -i did not install $f"
  done
  dpkg --root="$root" -s tavelo 2>/dev/null | grep -q "^Status: install ok installed" ||
    fail "dpkg does not have tavelo installed: $(dpkg --root="$root" -s tavelo 2>&1)"
  "$root/usr/bin/tavelo" --version | grep -qx "tavelo $version" ||
    fail "the installed tavelo --version: $("$root/usr/bin/tavelo" --version 2>&1)"
  if dpkg --root="$root" --force-not-root --purge tavelo >>"$work/dpkg.log" 2>&1; then
    left=$(find "$root" -path "$root/var" -prune -o ! -type d -print)
    [ -z "$left" ] || fail "files left after the purge: $left"
    [ -e "$root/usr" ] && fail "directories left after the purge: $(find "$root/usr")"
  else
    fail "dpkg --purge: $(cat "$work/dpkg.log")"
  fi
else
  fail "dpkg -i: $(cat "$work/dpkg.log")"
fi

# cmake --install takes the prefix when it installs.
for prefix in "$work/one" "$work/two"; do
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install --prefix $prefix: $(cat "$work/install.log")"
  grep -q "include $prefix/share/tavelo/plumbing" "$prefix/share/tavelo/plumbing" ||
    fail "the rules installed in $prefix name another place"
  grep -q "^\.B $prefix/share/tavelo/plumbing" "$prefix/share/man/man1/tavelo.1" ||
    fail "the manual page installed in $prefix names another place"
done

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "package and installs as expected"
