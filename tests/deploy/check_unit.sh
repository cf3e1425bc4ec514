#!/usr/bin/env bash
# check_unit.sh UNIT SERVER: the shipped systemd unit parses without a single complaint (a
# misspelt or unparsable setting is only warned about and then ignored by systemd, which would
# silently drop a protection) and keeps its hardening: systemd's own exposure rating at most 2.0
# of 10. The unit is checked as an instance (port 8081) with its program path pointing at SERVER,
# because systemd also checks that the program exists. Exit code 77 without systemd-analyze.
set -euo pipefail
unit=$1 server=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }
[ -x "$server" ] || { echo "SKIP: no server at $server"; exit 77; }
work=$(mktemp -d /tmp/deploy-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/usr/local/bin/talvo-server ' "$unit" || { echo "FAIL: ExecStart does not run /usr/local/bin/talvo-server"; exit 1; }
sed "s#^ExecStart=/usr/local/bin/talvo-server #ExecStart=$server #" "$unit" >"$work/talvo-server@8081.service"
cd "$work"
complaints=$(systemd-analyze verify --man=no ./talvo-server@8081.service 2>&1) || { echo "FAIL: $complaints"; exit 1; }
[ -z "$complaints" ] || { echo "FAIL: systemd complains about the unit:"; echo "$complaints"; exit 1; }
# The threshold is in tenths: 20 is an exposure of 2.0.
if ! rating=$(systemd-analyze security --offline=yes --threshold=20 --man=no ./talvo-server@8081.service 2>&1); then
  echo "FAIL: the unit's exposure rose above 2.0:"
  echo "$rating" | grep -E '^✗|Overall'
  exit 1
fi
echo "$rating" | grep Overall
echo "PASS: the unit parses cleanly and keeps its hardening"
