#!/usr/bin/env bash
# Builds the amd64 package with scripts/package (lintian included) in this
# build tree's package-amd64/, once: later runs rebuild incrementally, and a
# fresh tree is mostly served by ccache. Writes the path of the .deb to
# WORK_DIR/deb for install_test.sh. LW_PACKAGE_DEB names a .deb built
# elsewhere instead.
#   build_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
src=$1 work=$2
rm -f "$work/deb" "$work/deb.skipped"
# install_test.sh skips too, for the same reason.
skip() {
  echo "$*" >"$work/deb.skipped"
  echo "SKIP: $*"
  exit 77
}
command -v dpkg-deb >/dev/null || skip "dpkg is not available"

if [[ -n ${LW_PACKAGE_DEB:-} ]]; then
  [[ -f $LW_PACKAGE_DEB ]] || fail "LW_PACKAGE_DEB=$LW_PACKAGE_DEB does not exist"
  deb=$(realpath "$LW_PACKAGE_DEB")
  echo "the package: $deb (LW_PACKAGE_DEB)"
else
  [[ $(dpkg --print-architecture) == amd64 ]] || skip "builds the amd64 package; this machine is $(dpkg --print-architecture)"
  # scripts/package installs what is missing: as root only.
  [[ $(id -u) == 0 ]] || command -v lintian >/dev/null || skip "lintian is missing and this is not root"
  log=$work/package.log
  if ! BUILD_DIR=$work/package-amd64 OUT_DIR=$work/package-out "$src/scripts/package" amd64 >"$log.out" 2>"$log"; then
    tail -n 60 "$log" >&2
    fail "scripts/package amd64 failed (whole output: $log)"
  fi
  deb=$(tail -n 1 "$log.out")
  grep -A30 'package: lintian' "$log" || true
fi
[[ -f $deb ]] || fail "no package at \"$deb\""
info=$(dpkg-deb --info "$deb") || fail "dpkg-deb cannot read $deb"
grep -q '^ Package: loadwarden$' <<<"$info" || fail "$deb is not the loadwarden package"
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/loadwarden ./usr/bin/mbprobe ./lib/systemd/system/loadwarden.service ./etc/default/loadwarden \
  ./usr/share/doc/loadwarden/copyright ./usr/share/doc/loadwarden/changelog.Debian.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$deb has no $path"
done
echo "$(du -k "$deb" | cut -f1) KiB: $deb"
echo "$deb" >"$work/deb"
