# Creates and configures a Wine prefix for one build tree, and keeps a warm wineserver for it.
# Sourced by scripts/test and scripts/demo.

talvo_wine_env() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

talvo_make_prefix() {
  local prefix=$1
  talvo_wine_env "$prefix"
  [ -f "$prefix/.talvo-ready" ] && return 0
  echo "== creating the Wine prefix $prefix"
  rm -rf "$prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  mkdir -p "$prefix/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/" 2>/dev/null || true
  local zen=/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc
  [ -f "$zen" ] && cp "$zen" "$prefix/drive_c/windows/Fonts/"
  local reg; reg=$(mktemp --suffix=.reg)
  cat >"$reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"宋体"="WenQuanYi Zen Hei"
"SimSun"="WenQuanYi Zen Hei"
"NSimSun"="WenQuanYi Zen Hei"

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]
"Tahoma"=hex(7):77,00,71,00,79,00,2d,00,7a,00,65,00,6e,00,68,00,65,00,69,00,2e,00,74,00,74,00,63,00,00,00,00,00
"MS Shell Dlg"=hex(7):77,00,71,00,79,00,2d,00,7a,00,65,00,6e,00,68,00,65,00,69,00,2e,00,74,00,74,00,63,00,00,00,00,00

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"mscoree"=""
"mshtml"=""
REG
  # regedit reads .reg files as UTF-16 or ANSI; give it UTF-16 so the Chinese name survives.
  iconv -f UTF-8 -t UTF-16 "$reg" > "$reg.u16"
  wine regedit /S "$(winepath -w "$reg.u16")" >/dev/null 2>&1
  wineserver -w
  rm -f "$reg" "$reg.u16"
  touch "$prefix/.talvo-ready"
}

# A persistent wineserver makes every later exe start cost milliseconds instead of seconds.
talvo_warm_wineserver() {
  talvo_wine_env "$1"
  wineserver -p >/dev/null 2>&1 || true
  wine cmd /c exit >/dev/null 2>&1 || true
}

# talvo_prefix_pids PATTERN: pids of the processes matching PATTERN (pgrep -f) that run in the
# current WINEPREFIX; other prefixes' Wine processes may be running beside ours.
talvo_prefix_pids() {
  local p
  for p in $(pgrep -f "$1"); do
    tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
  return 0
}

# Starts KEEPER_EXE (a hidden window) in the current prefix with its output going nowhere and waits
# for the prefix's desktop process; adds the keeper's pid to talvo_xvfb_pids. Needs DISPLAY.
talvo_keep_desktop() {
  wine "$1" >/dev/null 2>&1 </dev/null &
  talvo_xvfb_pids+=($!)
  local _
  for _ in $(seq 300); do
    [ -n "$(talvo_prefix_pids 'explorer\.exe /desktop')" ] && return 0
    sleep 0.1
  done
  # Not fatal: the first test with a window starts the desktop then, only slower to finish.
  echo "warning: Wine's desktop did not start within 30 s" >&2
}

# Starts a private Xvfb (with xcompmgr for true alpha) on a free display and exports DISPLAY;
# sets talvo_xvfb_pids for the caller to stop.
talvo_start_xvfb() {
  # Xvfb picks a free display itself and says which (-displayfd); choosing one beforehand raced
  # with runs starting at the same moment, which then shared a display and each other's clicks.
  local fifo
  fifo=$(mktemp -u /tmp/talvo-xvfb.XXXXXX)
  mkfifo "$fifo"
  # TALVO_XVFB_DISPLAY names the display instead: a server in a network namespace of its own
  # finds every number free (its abstract sockets are its own), so runs in several namespaces must
  # not all take :0, whose socket file in /tmp they would share.
  Xvfb ${TALVO_XVFB_DISPLAY:+":$TALVO_XVFB_DISPLAY"} -displayfd 5 -screen 0 "${TALVO_XVFB_SCREEN:-1280x800x24}" \
    -nolisten tcp 5>"$fifo" >/dev/null 2>&1 &
  talvo_xvfb_pids=($!)
  local n=""
  read -r -t 20 n <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$n"
  xcompmgr >/dev/null 2>&1 &
  talvo_xvfb_pids+=($!)
}
