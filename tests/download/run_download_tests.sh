#!/usr/bin/env bash
# Starts nginx and the fault server on free loopback ports, makes the packages, and runs the
# downloader's integration tests under Wine against them.
#   run_download_tests.sh WINERUN TEST_EXE SETUP_EXE FAULT_SERVER_OR_EMPTY VERSION [gtest args]
set -euo pipefail
winerun=$1 test_exe=$2 setup_exe=$3 fault_server=$4 version=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/servers.sh"

work=$(mktemp -d /tmp/talvo-download.XXXXXX)
cleanup() {
  talvo_stop_nginx "$work/nginx"
  [ -n "${FAULT_PID:-}" ] && kill "$FAULT_PID" 2>/dev/null
  # The dying server may be gone already.
  [ -n "${DYING_PID:-}" ] && kill "$DYING_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
# The big package is the stand-in setup program grown to 64 MiB: still a valid exe carrying its
# version, so a later run can reuse it.
cp "$setup_exe" "$work/www/big.exe"
head -c $((64 * 1024 * 1024 - $(stat -c %s "$setup_exe"))) /dev/urandom >> "$work/www/big.exe"
head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom > "$work/www/small.bin"

nginx_port=$(talvo_free_port)
talvo_start_nginx "$work/nginx" "$work/www" "$nginx_port"
export TALVO_NGINX="http://127.0.0.1:$nginx_port"
export TALVO_NGINX_LOG="$work/nginx/access.log"
export TALVO_WWW="$work/www"
export TALVO_BIG_MD5=$(md5sum "$work/www/big.exe" | cut -d' ' -f1)
export TALVO_SMALL_MD5=$(md5sum "$work/www/small.bin" | cut -d' ' -f1)
export TALVO_BIG_VERSION=$version
export TALVO_FAULT=""
if [ -n "$fault_server" ] && [ -x "$fault_server" ]; then
  talvo_start_listener FAULT "$work/fault.log" "$fault_server" --listen 127.0.0.1:0 --file "$work/www/small.bin"
  export TALVO_FAULT="http://127.0.0.1:$FAULT"
  export TALVO_FAULT_LOG="$work/fault.log"
  # A mirror that dies once it has sent 30 % of small.bin.
  small=$(stat -c %s "$work/www/small.bin")
  talvo_start_listener DYING "$work/dying.log" "$fault_server" --listen 127.0.0.1:0 --file "$work/www/small.bin" \
    --die-after $((small * 3 / 10))
  export TALVO_DYING="http://127.0.0.1:$DYING"
fi
"$winerun" "$test_exe" "$@"
