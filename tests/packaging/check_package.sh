#!/usr/bin/env bash
# Builds the Debian package of this build folder with cpack and checks what it holds:
# the binary and the unit where systemd and the shell look, the documents lintian asks
# for, the maintainer scripts, and Depends computed from the binary's libraries. With
# lintian present, the package must have no errors.
# Usage: check_package.sh <build dir> <output dir>
set -euo pipefail
build=$1 out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
debs=("$out"/order-notifier_*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one .deb in $out, found ${#debs[@]}"
deb=${debs[0]}
echo "package: $deb"

dpkg-deb -c "$deb" >"$out/contents"
has() {  # mode-prefix path
  grep -Eq "^$1 .* \\./$2\$" "$out/contents" || { cat "$out/contents" >&2; fail "no $2 (mode $1) in the package"; }
}
has '-rwxr-xr-x' 'usr/bin/order-notifier'
has '-rw-r--r--' 'lib/systemd/system/order-notifier\.service'
has '-rw-r--r--' 'usr/share/doc/order-notifier/copyright'
has '-rw-r--r--' 'usr/share/doc/order-notifier/changelog\.gz'
has '-rw-r--r--' 'usr/share/man/man1/order-notifier\.1\.gz'
if grep -Eq ' \./(etc|var|home|tmp)/' "$out/contents"; then
  fail "the package ships files under /etc, /var, /home or /tmp"
fi

dpkg-deb -I "$deb" >"$out/info"
field() { sed -n "s/^ $1: //p" "$out/info"; }
[[ "$(field Package)" == order-notifier ]] || fail "Package is '$(field Package)'"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
echo "Depends: $depends"
# The libraries the binary links dynamically, named by dpkg-shlibdeps, and adduser for
# the maintainer scripts.
for dep in libc6 libstdc\\+\\+6 libssl3 libmariadb3 libyaml-cpp libfmt adduser; do
  grep -Eq "(^|, )$dep[^,]*" <<<"$depends" || fail "Depends lacks $dep"
done

dpkg-deb -e "$deb" "$out/control"
for script in postinst prerm postrm; do
  [[ -x "$out/control/$script" ]] || fail "no executable $script"
  sh -n "$out/control/$script" || fail "$script does not parse"
done
grep -q 'adduser --system' "$out/control/postinst" || fail "postinst creates no system user"
grep -q 'install -d -o order-notifier -g order-notifier -m 0700 /var/lib/order-notifier' \
  "$out/control/postinst" || fail "postinst does not create the state directory 0700"
grep -q "deb-systemd-helper enable 'order-notifier.service'" "$out/control/postinst" ||
  fail "postinst does not enable the unit"
grep -q "deb-systemd-invoke stop 'order-notifier.service'" "$out/control/prerm" || fail "prerm does not stop the unit"
[[ -f "$out/control/md5sums" ]] || fail "no md5sums"

# The packaged unit is the repository's.
dpkg-deb -x "$deb" "$out/root"
cmp "$out/root/lib/systemd/system/order-notifier.service" "$(dirname "$0")/../../packaging/order-notifier.service" ||
  fail "the packaged unit differs from packaging/order-notifier.service"
if readelf -S "$out/root/usr/bin/order-notifier" | grep -q '\.symtab'; then
  fail "the packaged binary is not stripped"
fi

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$out/lintian.out" 2>&1 || true
  cat "$out/lintian.out"
  if grep -q '^E: ' "$out/lintian.out"; then
    fail "lintian reports errors"
  fi
fi
echo "package OK"
