# Driving the installer's window with xdotool and taking screenshots; sourced by scripts/demo and
# the end-to-end tests. Needs DISPLAY and WINEPREFIX set.

# Waits for a visible window of the installer's main class; sets talvo_wid, talvo_wx, talvo_wy.
talvo_wait_window() {
  local limit=${1:-60} i
  for i in $(seq $((limit * 10))); do
    talvo_wid=$(xdotool search --onlyvisible --classname 'talvowebinstaller.exe' 2>/dev/null | head -n 1 || true)
    if [ -n "$talvo_wid" ]; then
      talvo_window_origin
      return 0
    fi
    sleep 0.1
  done
  echo "no installer window after ${limit}s" >&2
  return 1
}

talvo_window_origin() {
  local geometry i
  for i in $(seq 50); do
    geometry=$(xdotool getwindowgeometry --shell "$talvo_wid" 2>/dev/null) && break
    # The window found earlier is gone (Wine recreates some); look again.
    talvo_wid=$(xdotool search --onlyvisible --classname 'talvowebinstaller.exe' 2>/dev/null | head -n 1 || true)
    sleep 0.1
  done
  local X=0 Y=0
  eval "$geometry"
  talvo_wx=$X
  talvo_wy=$Y
}

# talvo_click X Y: a left click at client coordinates of the installer window.
talvo_click() {
  talvo_window_origin
  xdotool mousemove $((talvo_wx + $1)) $((talvo_wy + $2))
  sleep 0.2
  xdotool mousedown 1
  sleep 0.1
  xdotool mouseup 1
  sleep 0.3
}

# talvo_hover X Y
talvo_hover() {
  talvo_window_origin
  xdotool mousemove $((talvo_wx + $1)) $((talvo_wy + $2))
  sleep 0.4
}

# talvo_shot FILE: the installer window's area of the screen (610 x 410 scaled by the DPI).
talvo_shot() {
  talvo_window_origin
  import -window root -crop "$(talvo_window_size)+$talvo_wx+$talvo_wy" +repage "$1"
}

# The usage events of the happy road, in the order the server must store them (as
# tests/e2e/events.py prints them).
talvo_happy_road_events=("active 1" "log 4 0001 0001" "log 4 0002 0001" "log 4 0002 0002" "action 0001 0002"
  "log 4 0003 0001" "log 4 0003 0002" "log 4 0003 0003" "log 4 0003 0004" "action 0004 0002" "log 4 0001 0002")

# talvo_uninstall_value NAME: a value of the product's uninstall entry in the prefix (empty if none).
talvo_uninstall_value() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{B68066D6-D1CB-4794-93E0-D7A4D3AC7FC1}_is1' \
    /v "$1" /reg:32 2>/dev/null | sed -n 's/.*REG_[A-Z]*[[:space:]]*//p' | tr -d '\r'
}

# Waits until the product's uninstall entry exists in the prefix (the setup has run).
talvo_wait_installed() {
  local limit=${1:-120} i
  for i in $(seq $((limit * 2))); do
    [ -n "$(talvo_uninstall_value DisplayIcon)" ] && return 0
    sleep 0.5
  done
  return 1
}

# The pages off the happy road, for their screenshots: begin page (and its install button under
# the pointer), custom page, back, close confirmation; the confirmation's yes ends the installer.
talvo_drive_tour() {
  local screens=$1
  talvo_wait_window 60
  sleep 1.5
  talvo_shot "$screens/01-begin.png"
  talvo_hover 240 265
  talvo_shot "$screens/02-begin-hover-install.png"
  talvo_click 505 372            # the custom-install link
  sleep 1
  talvo_shot "$screens/03-custom.png"
  talvo_click 30 30              # back
  sleep 1
  talvo_click 584 28             # close: the confirmation
  sleep 1
  talvo_shot "$screens/04-close-confirmation.png"
  talvo_click 215 290            # yes: end
}

# The happy road: install from the begin page, progress, finished page, start the product.
talvo_drive_happy_road() {
  local screens=$1
  talvo_wait_window 60
  sleep 1.5
  talvo_click 240 265            # install
  sleep 1
  talvo_shot "$screens/05-progress.png"
  talvo_wait_installed 180
  sleep 3
  talvo_shot "$screens/06-finished.png"
  talvo_click 240 270            # start the product
  local i product=""
  for i in $(seq 100); do
    product=$(xdotool search --onlyvisible --name 'TalvoPDF' 2>/dev/null | head -n 1 || true)
    [ -n "$product" ] && break
    sleep 0.2
  done
  sleep 1
  import -window root "$screens/07-product.png"
  [ -n "$product" ] || { echo "the product did not start" >&2; return 1; }
}

# talvo_keys KEY...: presses each key (xdotool names: Tab, shift+Tab, Return, space, Escape) in the
# window that has the keyboard, as a user would, with a pause after each for the window to act.
talvo_keys() {
  local key
  for key in "$@"; do
    xdotool key --clearmodifiers "$key"
    sleep 0.4
  done
}

# talvo_scale PERCENT: the factor the talvo_*_scaled helpers apply to layout positions.
talvo_scale_percent=100
talvo_scale() { talvo_scale_percent=$1; }
# talvo_click_scaled X Y: a click at a layout position (the 610 x 410 one) scaled to the screen.
talvo_click_scaled() {
  talvo_click $(($1 * talvo_scale_percent / 100)) $(($2 * talvo_scale_percent / 100))
}
# talvo_window_size: "WIDTHxHEIGHT" of the installer's window.
talvo_window_size() {
  local WIDTH=0 HEIGHT=0 geometry i
  for i in $(seq 50); do
    geometry=$(xdotool getwindowgeometry --shell "$talvo_wid" 2>/dev/null) && break
    # The window found earlier is gone (Wine recreates some); look again.
    talvo_wid=$(xdotool search --onlyvisible --classname 'talvowebinstaller.exe' 2>/dev/null | head -n 1 || true)
    sleep 0.1
  done
  eval "$geometry"
  echo "${WIDTH}x${HEIGHT}"
}
