#!/usr/bin/env bash
# Builds the Debian package from the test build, looks inside it (dpkg-deb -c and -I), runs lintian
# (no error allowed) and unpacks it into a throw-away folder where both programs run --version
# with the libraries the package depends on. Skipped (77) without dpkg-deb.
# Usage: package_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

deb=$("$source_dir/scripts/package" "$scratch/out" "$build" | tail -n 1)
[ -f "$deb" ] || fail "no package built"
case $(basename "$deb") in kelpwarden_*_"$(dpkg --print-architecture)".deb) ;; *) fail "named $deb" ;; esac

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/kelpwarden ./usr/bin/kelpctl ./lib/systemd/system/kelpwarden.service \
  ./usr/lib/sysusers.d/kelpwarden.conf ./usr/lib/tmpfiles.d/kelpwarden.conf \
  ./etc/kelpwarden/kelpwarden.conf ./usr/share/man/man8/kelpwarden.8.gz \
  ./usr/share/man/man1/kelpctl.1.gz ./usr/share/doc/kelpwarden/copyright \
  ./usr/share/doc/kelpwarden/README.md.gz ./usr/share/doc/kelpwarden/changelog.Debian.gz; do
  grep -qxF "$path" <<<"$contents" || fail "$path is not in the package"
done
info=$(dpkg-deb -I "$deb")
grep -q '^ Depends: .*libcurl4.*libhiredis' <<<"$info" || fail "dependencies: $(grep Depends <<<"$info")"
# The unit, sysusers and tmpfiles files need systemd on the machine.
grep -Eq '^ Depends: (.*, )?systemd(,|$| )' <<<"$info" || fail "Depends lacks systemd: $(grep Depends <<<"$info")"
[ "$(dpkg-deb -f "$deb" Package)" = kelpwarden ] || fail "package name"

mkdir "$scratch/control" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/kelpwarden/kelpwarden.conf "$scratch/control/conffiles" || fail "the configuration is no conffile"
grep -q 'systemd-sysusers' "$scratch/control/postinst" || fail "postinst makes no user"
! grep -qE 'systemctl .*(enable|start)|deb-systemd-invoke' "$scratch/control/postinst" ||
  fail "postinst enables or starts the service"

dpkg-deb -x "$deb" "$scratch/root"
grep -q '^ExecStart=/usr/bin/kelpwarden ' "$scratch/root/lib/systemd/system/kelpwarden.service" ||
  fail "the unit does not start /usr/bin/kelpwarden"
for program in kelpwarden kelpctl; do
  version=$("$scratch/root/usr/bin/$program" --version) || fail "$program --version"
  grep -q "^$program [0-9]" <<<"$version" || fail "$program --version said: $version"
  ! readelf -S "$scratch/root/usr/bin/$program" | grep -q '\.debug_' || fail "$program is not stripped"
done
grep -q 'kelpctl rules apply' <<<"$(zcat "$scratch/root/usr/share/man/man1/kelpctl.1.gz")" ||
  fail "the kelpctl page lacks the --help text"
# The daemon's page is a reference: sections and keys, rule and override fields, signals.
page=$(zcat "$scratch/root/usr/share/man/man8/kelpwarden.8.gz")
for needle in '^\.SH CONFIGURATION' 'worker_threads' 'alert_duration_secs' 'upper_warning'   '^\.SH SIGNALS' '^\.SH EXIT STATUS' '^\.SH FILES' '^\.SH ENVIRONMENT'; do
  grep -q -- "$needle" <<<"$page" || fail "the kelpwarden page lacks $needle"
done
# What the unit and the pages point at is installed.
grep -q '^Documentation=man:kelpwarden(8) man:kelpctl(1)$' \
  "$scratch/root/lib/systemd/system/kelpwarden.service" || fail "the unit's Documentation="
grep -q '/usr/share/doc/kelpwarden/ (README.md.gz in the package)' <<<"$page" ||
  fail "the page names a README the package does not install"
[ -f "$scratch/root/usr/share/bash-completion/completions/kelpctl" ] || fail "no bash completion"
grep -q '"listen": "127.0.0.1:' "$scratch/root/etc/kelpwarden/kelpwarden.conf" ||
  fail "the shipped configuration has no http section on loopback"

if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
  echo "$report"
  ! grep -q '^E: ' <<<"$report" || fail "lintian reports errors"
fi
echo "ok: $(basename "$deb")"
