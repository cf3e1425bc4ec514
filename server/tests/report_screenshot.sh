#!/bin/sh
# Renders the funnel report of two busy fixture weeks in headless Chromium and checks that the
# picture shows it. report_screenshot.sh SERVER FIXTURE_TOOL OUTDIR (OUTDIR is emptied first).
set -eu
server=$1
fixture=$2
out=$3
here=$(dirname "$0")

rm -rf "$out"
mkdir -p "$out"
"$fixture" "$out/events.db" busy
"$server" report --db "$out/events.db" --format html --out "$out/report.html"

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# No sandbox: the tests run as root in a container. Nothing is fetched: the page is one file.
if ! HOME=$profile timeout -k 10 120 chromium --headless --no-sandbox --disable-gpu --disable-quic \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --screenshot="$out/report.png" --window-size=1200,1000 \
    "file://$out/report.html" >"$out/chromium.log" 2>&1; then
  echo "chromium failed:"
  tail -n 20 "$out/chromium.log"
  exit 1
fi
python3 -I "$here/report_png_check.py" "$out/report.png" 1200 1000
