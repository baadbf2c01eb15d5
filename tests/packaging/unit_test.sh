#!/usr/bin/env bash
# packaging/loadwarden.service passes systemd-analyze verify, and its offline
# security exposure is below 2.0.
#   unit_test.sh SOURCE_DIR LOADWARDEN_BINARY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
src=$1 binary=$2
unit=$src/packaging/loadwarden.service
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

# verify wants ExecStart's program where the unit says; the installed unit is
# verified as it is by install_test.sh. Here the build's daemon stands in.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s#^ExecStart=/usr/bin/loadwarden\$#ExecStart=$binary#" "$unit" >"$tmp/loadwarden.service"
grep -q "^ExecStart=$binary\$" "$tmp/loadwarden.service" || fail "the unit's ExecStart is not /usr/bin/loadwarden"
if ! out=$(systemd-analyze verify "$tmp/loadwarden.service" 2>&1) || [[ -n $out ]]; then
  fail "systemd-analyze verify:
$out"
fi
echo "systemd-analyze verify: clean"

report=$(systemd-analyze security --offline=true "$unit" 2>&1) || fail "systemd-analyze security:
$report"
exposure=$(sed -n 's/.*Overall exposure level for loadwarden.service: \([0-9.]*\).*/\1/p' <<<"$report")
[[ -n $exposure ]] || fail "no exposure level in:
$report"
echo "exposure: $exposure"
grep '✗' <<<"$report" || true
awk -v e="$exposure" 'BEGIN { exit !(e < 2.0) }' || fail "exposure $exposure is not below 2.0"
