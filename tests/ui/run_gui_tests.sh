#!/usr/bin/env bash
# Runs the window framework's GUI tests on an X server of their own (Xvfb with a compositing
# manager, so per-pixel alpha is blended for real) and a Wine prefix of their own (a wineserver
# keeps the display its desktop started on), then shows the probe view, drives it with the real
# pointer and checks screenshots.
#   run_gui_tests.sh WINERUN TEST_EXE OUT_DIR [gtest args]
set -euo pipefail
winerun=$1 exe=$2 out=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/wine.sh"

mkdir -p "$out"
work=$(mktemp -d /tmp/talvo-ui.XXXXXX)
prefix=$out/wineprefix
show_pid="" comp_pid="" xvfb_pid=""
cleanup() {
  [ -n "$show_pid" ] && kill "$show_pid" 2>/dev/null
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  [ -n "$comp_pid" ] && kill "$comp_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 9>"$out/.prefix.lock"
flock 9
talvo_make_prefix "$prefix" # once per build tree; exports WINEPREFIX and the Wine settings
wineserver -k >/dev/null 2>&1 || true # a server left over would keep an older display

# 1920x1040 is the work area whose first window position is known: (655, 315).
Xvfb -displayfd 5 -screen 0 1920x1040x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$work/display")
xcompmgr >"$work/xcompmgr.log" 2>&1 &
comp_pid=$!
sleep 0.3

status=0
echo "== GUI tests on $DISPLAY"
"$winerun" "$exe" "$@" || status=1

echo "== screenshots"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$winerun" "$exe" --show >"$out/show.log" 2>"$out/show.err" &
show_pid=$!
for _ in $(seq 300); do grep -q '^ready' "$out/show.log" 2>/dev/null && break; sleep 0.1; done
if ! grep -q '^ready' "$out/show.log"; then
  echo "the probe view did not come up"; cat "$out/show.err"; exit 1
fi
read -r _ wx wy < <(grep '^ready' "$out/show.log" | tr -d '\r')
[ "$wx $wy" = "655 315" ] || fail "window at $wx,$wy instead of 655,315"

shot() { sleep 0.4; import -window root "$out/$1.png"; }
# Colour of one screen pixel as RRGGBB.
screen_pixel() {
  convert "$out/$1.png" -crop "1x1+$2+$3" +repage -depth 8 txt:- |
    sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | head -1
}
pixel() { screen_pixel "$1" $((wx + $2)) $((wy + $3)); }
# expect SHOT X Y RRGGBB WHAT: the pixel is within 8 of the colour on every channel.
expect() {
  local got; got=$(pixel "$1" "$2" "$3")
  local i e g
  for i in 0 2 4; do
    e=$((16#${4:i:2})) g=$((16#${got:i:2}))
    if [ $((e > g ? e - g : g - e)) -gt 8 ]; then fail "$1 ($2,$3) $5: #$got, expected #$4"; return; fi
  done
  echo "ok: $1 ($2,$3) $5: #$got"
}
seen() { tr -d '\r' <"$out/show.log" | grep -qx "$1"; }
point() { xdotool mousemove $((wx + $1)) $((wy + $2)); }

shot initial
# What lies under the window: the compositor's root, sampled far from the window.
root=$(screen_pixel initial 5 5)
# bg.png's bottom band is red at alpha 128 over that root.
half=$(printf '%02X%02X%02X' $(((255 * 128 + 16#${root:0:2} * 127) / 255)) $((16#${root:2:2} * 127 / 255)) \
  $((16#${root:4:2} * 127 / 255)))
expect initial 20 20 "$root" "uncovered window area shows what lies below"
expect initial 505 60 "$root" "right of the background"
expect initial 120 60 2040C0 "opaque background"
expect initial 120 320 "$half" "half-transparent red blended over what lies below"
expect initial 155 205 2040C0 "hidden image not drawn"
expect initial 190 115 E0E0E0 "button A normal"
expect initial 410 240 E0E0E0 "button F over E"
ink=$(convert "$out/initial.png" -crop "380x30+$((wx + 110))+$((wy + 140))" +repage -colorspace Gray \
  -format '%[fx:minima]' info:)
awk -v m="$ink" 'BEGIN { exit !(m < 0.1) }' && echo "ok: text line drawn" || fail "no text ink (darkest $ink)"

point 190 115
shot hover
expect hover 190 115 00C000 "button A hovered"
xdotool mousedown 1
shot pressed
expect pressed 190 115 FF8000 "button A pressed"
point 320 110
shot moved
expect moved 190 115 E0E0E0 "A back to normal"
expect moved 320 110 00C000 "B hovered while the button is held"
xdotool mouseup 1
shot released
seen "click 2" && echo "ok: release over B clicked B" || fail "no click on B"
seen "click 1" && fail "A was clicked"
expect released 320 110 E0E0E0 "B back to normal after its click"

# Uncovered pixels let the pointer through: the window sees no press there.
point 20 20
xdotool click 1
sleep 0.4
seen "press 20 20" && fail "a press on a transparent pixel reached the window" || echo "ok: transparent pixel let the press through"

point 400 240
xdotool click 1
for _ in $(seq 100); do seen closed && break; sleep 0.1; done
seen "click 6" && seen closed && echo "ok: F closed the view" || fail "F did not close the view"
wait "$show_pid" || true
show_pid=""

[ $failures -eq 0 ] || status=1
echo "screenshots in $out"
exit $status
