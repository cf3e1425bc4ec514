#!/usr/bin/env bash
# Starts the real server with a catalog (and a second one a few seconds late) and runs the
# package request tests under Wine against them.
#   run_pkg_tests.sh WINERUN TEST_EXE SERVER KEY_FOLDER
set -euo pipefail
winerun=$1 test_exe=$2 server=$3 keys=$4
source "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/servers.sh"
[ -x "$server" ] || { echo "SKIP: no server at $server"; exit 77; }
work=$(mktemp -d /tmp/talvo-pkg.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT

cat > "$work/catalog.json" <<'JSON'
{"info":{"package_name":"TalvoPDF","version":"3.2.1.9","size":"67108864","origin_size":125829120,
         "md5":"0123456789abcdef0123456789abcdef"},
 "urls":[{"id":1,"url":"http://127.0.0.1:1/a.exe","rank":5},{"id":2,"url":"http://127.0.0.1:1/b.exe","rank":9},
         {"id":3,"url":"http://127.0.0.1:1/c.exe","rank":5}]}
JSON
talvo_start_listener PKG "$work/server.log" "$server" --listen 127.0.0.1:0 --db "$work/db" \
  --catalog "$work/catalog.json" --keys "$keys"
pids+=("$PKG_PID")
late=$(talvo_free_port)
( sleep 4; exec "$server" --listen "127.0.0.1:$late" --db "$work/late.db" --catalog "$work/catalog.json" \
    --keys "$keys" >"$work/late.log" 2>&1 ) &
pids+=($!)
export TALVO_PKG_PORT=$PKG TALVO_PKG_LATE_PORT=$late
"$winerun" "$test_exe"
