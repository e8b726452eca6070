#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a systemd host needs: the unit passes
# systemd-analyze verify, scores an exposure of at most 3.0 and allows no core dump, the sysusers.d
# file creates the service's user, the tmpfiles.d file creates /etc/kelpwarden for its group only,
# and the installed binaries carry no debug sections. Skipped (77) where systemd's tools are not installed.
# Usage: systemd_install_check.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in systemd-analyze systemd-sysusers systemd-tmpfiles readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
unit=$scratch/prefix/lib/systemd/system/kelpwarden.service
[ -f "$unit" ] || fail "no unit under lib/systemd/system"
# The unit names the programs where this install put them.
grep -q "^ExecStart=$scratch/prefix/bin/kelpwarden " "$unit" || fail "ExecStart does not name the prefix"
# No core dumps: one would hold every secret the daemon has read.
grep -qx 'LimitCORE=0' "$unit" || fail "the unit allows core dumps"
cp "$unit" "$scratch/kelpwarden.service"
# The man pages the unit's Documentation= names come with the package (checked there), not with
# a plain install.
systemd-analyze verify --man=no "$scratch/kelpwarden.service" || fail "systemd-analyze verify"
exposure=$(systemd-analyze security --offline=true "$scratch/kelpwarden.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for kelpwarden.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "exposure $exposure is above 3.0"
echo "exposure $exposure"

root=$scratch/root
mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$scratch/prefix/lib/sysusers.d/kelpwarden.conf" >/dev/null 2>&1 ||
  fail "systemd-sysusers"
gid=$(awk -F: '$1 == "kelpwarden" { print $3 }' "$root/etc/group")
[ -n "$gid" ] || fail "no group kelpwarden"
awk -F: '$1 == "kelpwarden" && $7 ~ /nologin$/ { found = 1 } END { exit !found }' "$root/etc/passwd" ||
  fail "no user kelpwarden without a login shell"
systemd-tmpfiles --root="$root" --create "$scratch/prefix/lib/tmpfiles.d/kelpwarden.conf" >/dev/null 2>&1 ||
  fail "systemd-tmpfiles"
[ "$(stat -c '%a %u %g' "$root/etc/kelpwarden")" = "750 0 $gid" ] || fail "/etc/kelpwarden is $(stat -c '%a %u %g' "$root/etc/kelpwarden")"

for binary in kelpwarden kelpctl; do
  sections=$(readelf -S "$scratch/prefix/bin/$binary")
  ! grep -q '\.debug_' <<<"$sections" || fail "$binary is not stripped"
done
[ -f "$scratch/prefix/share/doc/kelpwarden/examples/cpu.test.json" ] || fail "examples not installed"
echo "ok"
