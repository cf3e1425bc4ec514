#!/usr/bin/env bash
# One end-to-end scenario of the real installer under Wine on a private Xvfb, against our server
# and nginx on loopback, driven with xdotool. Each run lives in a network namespace of its own, so
# the installer's fixed local ports are always free, and in a fresh copy of a Wine prefix.
#   run_e2e.sh ROOT WIN_BUILD NATIVE_BUILD SCENARIO
set -euo pipefail
root=$1 win=$2 native=$3 scenario=$4

if [ -z "${TALVO_E2E_NETNS:-}" ]; then
  ns=talvo-e2e-$$
  ip netns add "$ns"
  trap 'ip netns del "$ns" 2>/dev/null' EXIT
  ip netns exec "$ns" ip link set lo up
  set +e
  TALVO_E2E_NETNS=$ns ip netns exec "$ns" "$0" "$@"
  rc=$?
  set -e
  exit $rc
fi

source "$root/scripts/lib/wine.sh"
source "$root/scripts/lib/servers.sh"
source "$root/scripts/lib/drive.sh"

# Every Wine command of a scenario is bounded (the installer itself, started in the background,
# is not: the scenarios wait for it with bounds of their own). A stuck one would otherwise hold
# the run until CTest's limit, and CTest would show nothing of where.
wine_binary=$(type -P wine)
wine() { timeout 90 "$wine_binary" "$@"; }
# Before CTest's limit: say where the run is, then end it so that its cleanup still runs.
# (The sleep holds no pipe of CTest's, so a finished run is not kept waiting for it.)
( sleep 240 </dev/null >/dev/null 2>&1
  echo "e2e watchdog [$scenario]: still running after 240 s:"
  pstree -pa $$ 2>/dev/null | head -40
  kill -TERM $$ 2>/dev/null ) &
watchdog=$!

fail() { echo "FAIL [$scenario]: $*"; exit 1; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$win/CMakeCache.txt"; }
pkg_port=$(cache_value TALVO_PKG_PORT)
dl_port=$(cache_value TALVO_DOWNLOAD_PORT)
version=$(cache_value TALVO_PAYLOAD_VERSION)
key_dir=$(cache_value TALVO_KEY_FOLDER)
installer=$win/installer/TalvoWebInstaller.exe
poke=$win/tests/e2e/poke.exe

work=$(mktemp -d /tmp/talvo-e2e.XXXXXX)
pids=()
cleanup() {
  set +e
  kill "$watchdog" 2>/dev/null
  # End a still running installer through its own message loop, so that it removes its work
  # folder (which may lie on Z:, the host's root) before the prefix is torn down.
  if [ -n "${installer_pid:-}" ] && kill -0 "$installer_pid" 2>/dev/null; then
    wine "$poke" 0x12 >/dev/null 2>&1
    for _ in $(seq 50); do kill -0 "$installer_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1
  talvo_stop_nginx "$work/nginx"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${TALVO_E2E_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# --- servers and the package ------------------------------------------------------------------
mkdir -p "$work/www/pkg" "$work/www/software/default/dududozire" "$work/screens"
# package FILE [MD5]: what the catalog names (and its md5, or the file's own)
package() {
  local file=$1 md5=${2:-}
  cp "$file" "$work/www/pkg/TalvoSetup.exe"
  [ -n "$md5" ] || md5=$(md5sum "$file" | cut -d' ' -f1)
  catalog "$(stat -c %s "$file")" "$md5" "[{\"id\":1,\"url\":\"http://127.0.0.1:$dl_port/pkg/TalvoSetup.exe\",\"rank\":5}]"
}
catalog() {
  printf '{"info":{"package_name":"TalvoPDF","version":"%s","size":"%s","origin_size":"62914560","md5":"%s"},"urls":%s}\n' \
    "$version" "$1" "$2" "$3" > "$work/catalog.json"
}
start_servers() {
  local rate=${1:-0}
  talvo_start_listener PKG "$work/server.log" "$native/server/server" --listen "127.0.0.1:$pkg_port" \
    --db "$work/server.db" --catalog "$work/catalog.json" --keys "$key_dir"
  pids+=("$PKG_PID")
  talvo_start_nginx "$work/nginx" "$work/www" "$dl_port" "$rate"
}

# --- display, prefix, installer --------------------------------------------------------------
start_display() {
  # A display number of this run's own (see talvo_start_xvfb): an installer in another namespace
  # reaches the display through its socket file only.
  TALVO_XVFB_DISPLAY=$((100 + $$ % 20000)) talvo_start_xvfb || fail "no display"
  pids+=("${talvo_xvfb_pids[@]}")
}
start_prefix() {
  # Wine's system folders (1.2 GB of DLLs that no run writes) are hard links into the prepared
  # prefix; the rest is a real copy. Copying everything for each run made every fsync of the
  # installer's event spool wait for gigabytes of writes when runs overlapped.
  local system=(drive_c/windows/system32 drive_c/windows/syswow64 drive_c/windows/winsxs) d
  mkdir -p "$work/prefix"
  tar -C "$win/e2e-prefix" "${system[@]/#/--exclude=./}" -cf - . | tar -C "$work/prefix" -xf -
  for d in "${system[@]}"; do cp -al "$win/e2e-prefix/$d" "$work/prefix/$d"; done
  talvo_wine_env "$work/prefix"
  talvo_warm_wineserver "$work/prefix"
}
start_installer() {
  command wine "$installer" >>"$work/installer.log" 2>&1 &
  installer_pid=$!
  pids+=("$installer_pid")
  talvo_wait_window 60 || fail "no window"
  sleep 1.5
  # The first window found can be one Wine replaces when the window turns layered at its first
  # paint (seen under load): the one visible now is the one the rows look at.
  talvo_wait_window 10 || fail "no window"
}
installer_running() { kill -0 "$installer_pid" 2>/dev/null; }
wait_installer_exit() {
  local i
  for i in $(seq $((${1:-30} * 10))); do installer_running || return 0; sleep 0.1; done
  fail "the installer is still running"
}
# The main window itself (the process may own other windows, such as a stand-in tray icon).
window_visible() { xwininfo -id "$talvo_wid" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# Any visible window of the installer's (Wine may make a new X window when one is shown again).
main_visible() { [ -n "$(xdotool search --onlyvisible --classname 'talvowebinstaller.exe' 2>/dev/null)" ]; }
shot() { talvo_shot "$work/screens/$1.png"; cp "$work/screens/$1.png" "$root/out/screens/e2e-$scenario-$1.png" 2>/dev/null || true; }

events() { "$native/server/server" events --db "$work/server.db" | python3 "$root/tests/e2e/events.py"; }
# expect_events LINE...: the stored events are exactly these, in this order (waits for late ones).
expect_events() {
  local expected got i
  expected=$(printf '%s\n' "$@")
  # Up to a minute: after failed sends the service library pauses up to 30 s between attempts.
  for i in $(seq 120); do
    got=$(events)
    [ "$got" = "$expected" ] && return 0
    sleep 0.5
  done
  echo "expected events:"; echo "$expected"; echo "stored events:"; echo "$got"
  fail "events differ"
}
# has_events LINE...: these events are stored (in this order, others may lie between).
has_events() {
  local i
  for i in $(seq 120); do
    "$native/server/server" events --db "$work/server.db" | python3 "$root/tests/e2e/events.py" --has "$@" && return 0
    sleep 0.5
  done
  echo "stored events:"; events
  fail "missing events: $*"
}
installed_version() { talvo_uninstall_value DisplayVersion; }
product_exe() {
  printf '%s' "$work/prefix/drive_c/Program Files (x86)/Velmor/TalvoPDF转换器/TalvoPDF转换器.exe"
}
preinstall() {
  local setup
  setup=$(winepath -w "$win/payload/TalvoSetup.exe")
  wine "$poke" --run "\"$setup\" /SILENT /VERYSILENT /SP- /noicons /DIR=\"C:\\Program Files (x86)\\Velmor\\TalvoPDF转换器\"" \
    >/dev/null 2>&1 || true
  [ "$(installed_version)" = "$version" ] || fail "pre-installation failed"
}

# Element positions (client pixels) of the pages and dialogs.
BEGIN_INSTALL="240 265"; BEGIN_CLOSE="584 28"; BEGIN_CUSTOM="505 372"
DIALOG_LEFT="215 290"; DIALOG_RIGHT="355 290"
CUSTOM_BACK="30 30"; CUSTOM_INSTALL="240 285"; CUSTOM_EXPERIENCE="127 224"
FINISHED_START="240 270"; PROGRESS_HIDE="535 366"
REMINDER_OPEN="215 290"; REMINDER_AGAIN="355 290"; BEGIN_LICENCE="35 369"


# --- the keyboard -------------------------------------------------------------------------------
# key_table: rows of "KEYS | CHECK ARGS" from stdin; each row's keys go to the window that has the
# keyboard, then its check must hold. Checks: dialog CLASS (that dialog is up), no-dialog CLASS,
# running (the installer and its window are there), installed, exits, shot NAME (a screenshot),
# none.
key_table() {
  local row keys check n=0
  while IFS= read -r row; do
    case $row in ''|'#'*) continue ;; esac
    n=$((n + 1))
    keys=${row%%|*}
    check=${row#*|}
    # shellcheck disable=SC2086
    talvo_keys $keys
    sleep 0.6
    # shellcheck disable=SC2086
    key_check $check || fail "key row $n ($keys): $check does not hold"
  done
}
key_check() {
  case $1 in
    dialog) xdotool search --onlyvisible --name "^$2\$" >/dev/null ;;
    no-dialog) ! xdotool search --onlyvisible --name "^$2\$" >/dev/null ;;
    running)
      installer_running || { echo "the installer process ended" >&2; return 1; }
      window_visible || { echo "window $talvo_wid is not viewable; visible: $(xdotool search --onlyvisible --classname 'talvowebinstaller.exe' 2>/dev/null | tr '\n' ' ')" >&2; return 1; }
      ;;
    installed) talvo_wait_installed 120 && sleep 3 && window_visible ;;
    exits) wait_installer_exit 20 ;;
    shot) shot "$2" ;;
    none) true ;;
  esac
}


# --- the system proxy: the installer runs in a namespace of its own that reaches only the proxy
# (tinyproxy here, on 10.213.0.1), which reaches the servers on this namespace's loopback. -------
PROXY_IP=10.213.0.1
proxy_net() {
  px_ns=talvo-px-$$
  ip netns add "$px_ns"
  trap 'cleanup; ip netns del "$px_ns" 2>/dev/null' EXIT
  ip link add tpx0 type veth peer name tpx1
  ip link set tpx1 netns "$px_ns"
  ip addr add $PROXY_IP/24 dev tpx0
  ip link set tpx0 up
  ip netns exec "$px_ns" ip addr add 10.213.0.2/24 dev tpx1
  ip netns exec "$px_ns" ip link set tpx1 up
  ip netns exec "$px_ns" ip link set lo up
}
# start_proxy PORT [EXTRA CONFIG LINE]: a tinyproxy on PROXY_IP:PORT, its log in $work/proxy-PORT.log
start_proxy() {
  local port=$1 conf=$work/proxy-$1.conf
  printf '%s\n' "User root" "Group root" "Port $port" "Listen $PROXY_IP" "Timeout 30" "MaxClients 50" \
    "Allow 10.213.0.0/24" "LogFile \"$work/proxy-$port.log\"" "LogLevel Connect" "DisableViaHeader Yes" \
    "${2:-}" > "$conf"
  tinyproxy -d -c "$conf" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/$PROXY_IP/$port") 2>/dev/null && return 0; sleep 0.1; done
  fail "tinyproxy on $port did not start"
}
# serve_pac TEXT: the PAC script at http://PROXY_IP:18490/proxy.pac (outside the proxy, as the
# system fetches it directly)
serve_pac() {
  mkdir -p "$work/pac"
  printf '%s\n' "$1" > "$work/pac/proxy.pac"
  python3 -m http.server 18490 --bind $PROXY_IP --directory "$work/pac" >"$work/pac.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/$PROXY_IP/18490") 2>/dev/null && return 0; sleep 0.1; done
  fail "no PAC server"
}
# system_proxy FLAGS PROXY BYPASS PACURL: the current user's connection settings, as the system's
# Internet options write them (flags: 2 fixed proxy, 4 script URL, 8 detection; 1 direct always set)
system_proxy() {
  local blob
  blob=$(python3 -c 'import struct,sys
f,p,b,u=int(sys.argv[1]),*sys.argv[2:5]
s=lambda x: struct.pack("<I",len(x))+x.encode()
print((struct.pack("<III",0x46,1,f|1)+s(p)+s(b)+s(u)+bytes(32)).hex())' "$@")
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
    /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null 2>&1 || fail "could not set the proxy"
}
start_installer_behind_proxy() {
  ip netns exec "$px_ns" wine "$installer" >>"$work/installer.log" 2>&1 &
  installer_pid=$!
  pids+=("$installer_pid")
  talvo_wait_window 60 || fail "no window"
  sleep 1.5
  # The first window found can be one Wine replaces when the window turns layered at its first
  # paint (seen under load): the one visible now is the one the rows look at.
  talvo_wait_window 10 || fail "no window"
}
# proxied PORT WHAT: the proxy's log names WHAT (a request it passed on)
proxied() { grep -q "$2" "$work/proxy-$1.log" || { cat "$work/proxy-$1.log"; fail "the proxy on $1 did not pass $2"; }; }

start_display
start_prefix
mkdir -p "$root/out/screens"

case "$scenario" in
  happy)
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    shot begin
    talvo_click $BEGIN_INSTALL
    talvo_wait_installed 120 || fail "nothing was installed"
    sleep 2
    shot finished
    talvo_click $FINISHED_START
    for _ in $(seq 100); do xdotool search --onlyvisible --name 'TalvoPDF' >/dev/null 2>&1 && break; sleep 0.2; done
    xdotool search --onlyvisible --name 'TalvoPDF' >/dev/null 2>&1 || fail "the product did not start"
    wait_installer_exit 30
    [ "$(installed_version)" = "$version" ] || fail "uninstall entry not at $version"
    [ -f "$(product_exe)" ] || fail "no product exe"
    expect_events "${talvo_happy_road_events[@]}"
    # Events committed close together share an upload: the start, the install, the end make
    # three on a quiet machine (LibraryUploads pins that timing); a loaded one splits a burst or
    # two, but never comes near one upload per event.
    uploads=$("$native/server/server" batches --db "$work/server.db" | wc -l)
    echo "the happy road's 11 events took $uploads uploads"
    [ "$uploads" -le 6 ] || fail "the happy road took $uploads uploads"
    ;;
  close)
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    talvo_click $BEGIN_CLOSE
    sleep 1
    shot confirmation
    # A close from outside (as Alt+F4 sends) is refused: the dialog stays and its buttons work.
    wine "$poke" --to BeginChildCloseWnd 0x10 >/dev/null 2>&1 || fail "no confirmation window"
    sleep 1
    xdotool search --onlyvisible --name BeginChildCloseWnd >/dev/null || fail "WM_CLOSE closed the confirmation"
    talvo_click $DIALOG_RIGHT
    sleep 1
    installer_running && window_visible || fail "cancel ended the installer"
    talvo_click $BEGIN_CLOSE
    sleep 1
    talvo_click $DIALOG_LEFT
    wait_installer_exit 20
    has_events "action 0001 0001" "action 0005 0002" "action 0001 0001" "action 0005 0001" "log 4 0001 0002"
    ;;
  custom)
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    talvo_click $BEGIN_CUSTOM
    sleep 1
    shot custom
    talvo_click $CUSTOM_BACK
    sleep 1
    talvo_click $BEGIN_CUSTOM
    sleep 1
    talvo_click $CUSTOM_INSTALL
    talvo_wait_installed 120 || fail "nothing was installed from the custom page"
    has_events "action 0001 0005" "action 0002 0002" "action 0001 0005" "action 0002 0005" "log 4 0003 0004"
    ;;
  no-experience)
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    talvo_click $BEGIN_CUSTOM
    sleep 1
    talvo_click $CUSTOM_EXPERIENCE       # untick: the event goes out, then the library stops
    sleep 0.5
    talvo_click $CUSTOM_INSTALL
    talvo_wait_installed 120 || fail "nothing was installed"
    experience=$(talvo_uninstall_value Experience)
    [ "$experience" = "0x0" ] || fail "the setup did not get -noexperience (Experience=$experience)"
    sleep 2
    # Nothing is reported once the user left the programme.
    expect_events "active 1" "log 4 0001 0001" "log 4 0002 0001" "log 4 0002 0002" "action 0001 0005" \
      "action 0002 0006"
    ;;
  all-urls-fail)
    catalog 1000 "" "[{\"id\":1,\"url\":\"http://127.0.0.1:$dl_port/missing/a.exe\",\"rank\":5}]"
    start_servers  # and no default package either
    start_installer
    talvo_click $BEGIN_INSTALL
    sleep 4
    shot error
    talvo_click $DIALOG_RIGHT          # later: back to the begin page
    sleep 1.5
    talvo_click $BEGIN_INSTALL
    sleep 4
    talvo_click $DIALOG_LEFT           # retry at once: the second failure
    sleep 4
    shot reminder
    installer_running || fail "ended before the reminder"
    talvo_click $DIALOG_RIGHT          # the download reminder ends the installer
    wait_installer_exit 20
    has_events "action 0007 0002" "action 0007 0001" "action 0010 0002" "log 4 0001 0002"
    ;;
  md5-mismatch)
    package "$win/payload/TalvoSetup.exe" "0123456789abcdef0123456789abcdef"
    start_servers
    start_installer
    talvo_click $BEGIN_INSTALL
    sleep 4
    shot error
    talvo_click $DIALOG_RIGHT
    sleep 1
    [ -z "$(installed_version)" ] || fail "a package with the wrong md5 was installed"
    has_events "action 0001 0002" "log 4 0003 0001" "action 0007 0002"
    ;;
  setup-fails | setup-crashes | setup-cannot-start)
    # The step name is the setup's exit code as the system gives it (a DWORD), or -1 when the
    # downloaded file could not be started at all; the launch is reported either way.
    case $scenario in
      setup-fails) package "$win/payload/TalvoSetupFail.exe"; step=3 ;;
      setup-crashes) package "$win/payload/TalvoSetupCrash.exe"; step=3221225477 ;;
      setup-cannot-start)
        head -c 300000 /dev/urandom >"$work/junk.exe"
        package "$work/junk.exe"; step=-1 ;;
    esac
    start_servers
    start_installer
    talvo_click $BEGIN_INSTALL
    sleep 5
    shot error
    talvo_click $DIALOG_RIGHT
    sleep 1
    expect_events "active 1" "log 4 0001 0001" "log 4 0002 0001" "log 4 0002 0002" "action 0001 0002" \
      "log 4 0003 0001" "log 4 0003 0002" "log 4 0003 0003" "log 2 0004 0001 $step" "action 0008 0002"
    ;;
  no-disk-space)
    # No drive can hold the product: the start-up error box, then the program ends and leaves its
    # per-run work folder (which may lie on C: or on Z:, the host's root) behind on neither.
    package "$win/payload/TalvoSetup.exe"
    sed -i 's/"origin_size":"[0-9]*"/"origin_size":"1000000000000000"/' "$work/catalog.json"
    start_servers
    before=$(ls -d /VelmorPkg_* "$work/prefix/drive_c"/VelmorPkg_* 2>/dev/null | sort || true)
    command wine "$installer" >>"$work/installer.log" 2>&1 &
    installer_pid=$!
    pids+=("$installer_pid")
    box=""
    for _ in $(seq 300); do
      box=$(xdotool search --onlyvisible --name '^错误$' 2>/dev/null | head -n 1 || true)
      [ -n "$box" ] && break
      sleep 0.1
    done
    [ -n "$box" ] || fail "no error box"
    sleep 0.5
    talvo_wid=$box
    shot error-box
    wine "$poke" --to '#32770' 0x111 1 >/dev/null 2>&1 || fail "could not press OK"
    wait_installer_exit 20
    after=$(ls -d /VelmorPkg_* "$work/prefix/drive_c"/VelmorPkg_* 2>/dev/null | sort || true)
    [ "$after" = "$before" ] || fail "work folder left behind: $(comm -13 <(echo "$before") <(echo "$after"))"
    expect_events "active 1" "log 4 0001 0001" "log 4 0002 0001" "log 4 0002 0002" "log 2 0002 0001 C:\\" \
      "log 4 0001 0002"
    ;;
  already-installed)
    package "$win/payload/TalvoSetup.exe"
    preinstall
    start_servers
    start_installer
    shot reminder
    talvo_click $REMINDER_AGAIN
    sleep 1
    shot begin
    installer_running && window_visible || fail "install again ended the installer"
    has_events "log 4 0004 0001" "action 0009 0003"
    ;;
  second-start)
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    # The first window hidden, and windows whose class names only nearly match its own lying above
    # it: the second start must find the first window by its exact class name and raise it.
    wine "$poke" --show 0 >/dev/null 2>&1 || fail "no window to hide"
    for _ in $(seq 50); do main_visible || break; sleep 0.1; done
    main_visible && fail "the first window did not hide"
    wine "$poke" --decoys 120 >"$work/decoys.log" 2>&1 &
    decoys_pid=$!
    pids+=("$decoys_pid")
    for _ in $(seq 300); do grep -q '^ready' "$work/decoys.log" 2>/dev/null && break; sleep 0.1; done
    grep -q '^order ok' "$work/decoys.log" || fail "the near-miss windows do not lie above the first one: $(cat "$work/decoys.log")"
    timeout 60 wine "$installer" >>"$work/installer.log" 2>&1 || fail "the second start did not exit 0"
    for _ in $(seq 100); do main_visible && break; sleep 0.1; done
    main_visible || fail "the second start did not raise the first window"
    grep '^got' "$work/decoys.log" && fail "the second start asked a near-miss window to come forward"
    kill "$decoys_pid" 2>/dev/null; wait "$decoys_pid" 2>/dev/null || true
    [ "$(xdotool search --onlyvisible --classname 'talvowebinstaller.exe' | wc -l)" = 1 ] || fail "two windows"
    installer_running || fail "the first installer ended"
    ;;
  tray-and-close)
    big=$work/big.exe
    cp "$win/payload/TalvoSetup.exe" "$big"
    head -c $((48 * 1024 * 1024)) /dev/urandom >> "$big"
    package "$big"
    start_servers 2m   # slow enough to hide and restore while it downloads
    start_installer
    talvo_click $BEGIN_INSTALL
    sleep 0.5
    shot progress
    wine "$poke" 0x10 >/dev/null 2>&1 || fail "no window to close"   # WM_CLOSE: refused here
    sleep 0.5
    installer_running && window_visible || fail "WM_CLOSE closed the progress page"
    talvo_click $PROGRESS_HIDE
    sleep 0.5
    shot hidden
    window_visible && fail "the window did not hide"
    wine "$poke" 0x806E 0 0x202 >/dev/null 2>&1 || fail "no window for the tray click"
    sleep 0.5
    window_visible || fail "the tray click did not restore the window"
    talvo_wait_installed 120 || fail "nothing was installed"
    has_events "action 0003 0001" "action 0003 0002" "log 4 0003 0004"
    ;;
  keys)
    # The whole road by keyboard. Tab order, in reading order: begin page close, install,
    # licence box, agreement link, custom link; custom page back, close, path field, browse,
    # experience box, install; finished page close, start. Dialogs start on their left button.
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    key_table <<'ROWS'
Tab Tab Tab                | shot focus-licence
space                      | running
space                      | running
Escape                     | dialog BeginChildCloseWnd
Escape                     | no-dialog BeginChildCloseWnd
Tab Tab Return             | running
Escape                     | dialog CustomeChildCloseWnd
Tab Return                 | no-dialog CustomeChildCloseWnd
Tab                        | running
Return                     | running
shift+Tab shift+Tab shift+Tab Return | installed
Tab Tab space              | exits
ROWS
    expect_events "active 1" "log 4 0001 0001" "log 4 0002 0001" "log 4 0002 0002" \
      "action 0001 0003" "action 0001 0003" "action 0001 0001" "action 0005 0002" "action 0001 0005" \
      "action 0002 0001" "action 0006 0002" "action 0002 0002" "action 0001 0002" \
      "log 4 0003 0001" "log 4 0003 0002" "log 4 0003 0003" "log 4 0003 0004" "action 0004 0002" "log 4 0001 0002"
    ;;
  keys-dialogs)
    # Escape is the dialog's cancel (later, cancel), Enter its left button (retry); Space works
    # on a page with nothing focused as nothing at all.
    catalog 1000 "" "[{\"id\":1,\"url\":\"http://127.0.0.1:$dl_port/missing/a.exe\",\"rank\":5}]"
    start_servers
    start_installer
    key_table <<'ROWS'
space Return               | running
Tab Tab                    | none
Return                     | dialog ProgressChildCloseWnd
Escape                     | no-dialog ProgressChildCloseWnd
Return                     | dialog ProgressChildCloseWnd
Return                     | dialog ProgressDReminderWnd
Escape                     | exits
ROWS
    has_events "action 0001 0002" "action 0007 0002" "action 0001 0002" "action 0007 0001" "action 0010 0002" \
      "log 4 0001 0002"
    ;;
  keys-reminder)
    # The already-installed page (close, open, install again), then Enter on the close
    # confirmation is yes.
    package "$win/payload/TalvoSetup.exe"
    preinstall
    start_servers
    start_installer
    key_table <<'ROWS'
Tab Tab Tab                | running
Return                     | running
Escape                     | dialog BeginChildCloseWnd
Tab shift+Tab Return       | exits
ROWS
    has_events "log 4 0004 0001" "action 0009 0003" "action 0001 0001" "action 0005 0001" "log 4 0001 0002"
    ;;
  dpi-144 | dpi-192)
    # A screen of 144 or 192 DPI (150 %, 200 %): the window and the dialogs take the layout's
    # size at that scale and every button answers at its scaled position.
    dpi=${scenario#dpi-}
    percent=$((dpi * 100 / 96))
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    wine reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    # The DPI is read when the session starts: a new wineserver for the prefix.
    wineserver -k >/dev/null 2>&1 || true
    talvo_warm_wineserver "$work/prefix"
    want="$((610 * percent / 100))x$((410 * percent / 100))"
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_installer
    talvo_scale "$percent"
    for _ in $(seq 50); do [ "$(talvo_window_size)" = "$want" ] && break; sleep 0.1; done
    [ "$(talvo_window_size)" = "$want" ] || fail "the window is $(talvo_window_size), not $want"
    shot begin
    talvo_click_scaled $BEGIN_CUSTOM
    sleep 1
    shot custom
    talvo_click_scaled $CUSTOM_BACK
    sleep 1
    talvo_click_scaled $BEGIN_CLOSE
    sleep 1
    dialog=$(xdotool search --onlyvisible --name '^BeginChildCloseWnd$' | head -n 1)
    [ -n "$dialog" ] || fail "no close confirmation"
    size=$(xdotool getwindowgeometry --shell "$dialog" | sed -n 's/^WIDTH=//p;s/^HEIGHT=//p' | paste -sd x)
    [ "$size" = "$want" ] || fail "the confirmation is $size, not $want"
    shot confirmation
    talvo_click_scaled $DIALOG_RIGHT
    sleep 1
    talvo_click_scaled $BEGIN_LICENCE
    sleep 0.5
    shot licence-off
    talvo_click_scaled $BEGIN_LICENCE
    sleep 0.5
    talvo_click_scaled $BEGIN_INSTALL
    sleep 1
    shot progress
    talvo_wait_installed 120 || fail "nothing was installed"
    sleep 3
    shot finished
    talvo_click_scaled $FINISHED_START
    wait_installer_exit 30
    expect_events "active 1" "log 4 0001 0001" "log 4 0002 0001" "log 4 0002 0002" "action 0001 0005" \
      "action 0002 0002" "action 0001 0001" "action 0005 0002" "action 0001 0003" "action 0001 0003" \
      "action 0001 0002" "log 4 0003 0001" "log 4 0003 0002" "log 4 0003 0003" "log 4 0003 0004" \
      "action 0004 0002" "log 4 0001 0002"
    ;;
  proxy-fixed | proxy-pac)
    # Nothing but the proxy is reachable: the package query, the download, the network check and
    # the events all go through it.
    proxy_net
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_proxy 8888
    if [ "$scenario" = proxy-fixed ]; then
      system_proxy 2 "$PROXY_IP:8888" "*.invalid;<-loopback>" ""
    else
      serve_pac 'function FindProxyForURL(url, host) { return "PROXY '$PROXY_IP':8888; DIRECT"; }'
      system_proxy 4 "" "" "http://$PROXY_IP:18490/proxy.pac"
    fi
    start_installer_behind_proxy
    talvo_click $BEGIN_INSTALL
    talvo_wait_installed 180 || fail "nothing was installed through the proxy"
    has_events "log 4 0003 0002" "log 4 0003 0004"
    proxied 8888 "/installer/package/index"
    proxied 8888 "/pkg/TalvoSetup.exe"
    proxied 8888 "/snq/v1/events"
    [ "$scenario" = proxy-fixed ] || grep -q 'proxy.pac' "$work/pac.log" || fail "the PAC script was not fetched"
    ;;
  proxy-407)
    # The script sends the download host to a proxy that wants credentials, the rest to a good one.
    proxy_net
    package "$win/payload/TalvoSetup.exe"
    start_servers
    start_proxy 8888
    start_proxy 8889 'BasicAuth someone secret'
    serve_pac 'function FindProxyForURL(url, host) { if (url.indexOf(":'$dl_port'/") >= 0) return "PROXY '$PROXY_IP':8889"; return "PROXY '$PROXY_IP':8888"; }'
    system_proxy 4 "" "" "http://$PROXY_IP:18490/proxy.pac"
    start_installer_behind_proxy
    talvo_click $BEGIN_INSTALL
    sleep 6
    shot error
    installer_running || fail "the installer ended"
    talvo_click $DIALOG_RIGHT
    sleep 1
    [ -z "$(installed_version)" ] || fail "installed through a proxy that refuses"
    has_events "action 0001 0002" "log 2 0003 0002 Proxy407" "action 0007 0002"
    ;;
  resume-kill)
    # Killed half-way through a slow download of 64 MiB: the next run goes on from the bytes on
    # disk. nginx logs the body bytes of every request, those of the cut ones too.
    big=$work/big.exe
    cp "$win/payload/TalvoSetup.exe" "$big"
    head -c $((64 * 1024 * 1024 - $(stat -c %s "$big"))) /dev/urandom >> "$big"
    package "$big"
    size=$(stat -c %s "$big")
    start_servers 4m
    start_installer
    talvo_click $BEGIN_INSTALL
    done_bytes=0
    for _ in $(seq 600); do
      rec=$(find "$work/prefix" -name 'TalvoSetup.exe.resume' 2>/dev/null | head -n 1)
      if [ -n "$rec" ]; then
        # each piece's next byte minus its first
        done_bytes=$(awk -v size="$size" '/^piece=/ { split(substr($0, 7), a, " "); first = n++ * int(size / 2); sum += a[1] - first }
                                          END { print sum + 0 }' "$rec")
        [ "$done_bytes" -ge $((size / 2)) ] && break
      fi
      sleep 0.1
    done
    [ "$done_bytes" -ge $((size / 2)) ] || fail "the download never got half-way"
    kill -9 "$installer_pid"
    wait "$installer_pid" 2>/dev/null || true
    sleep 1
    start_installer
    talvo_click $BEGIN_INSTALL
    talvo_wait_installed 180 || fail "nothing was installed after the restart"
    served=$(awk '/TalvoSetup.exe/ { s += $10 } END { print s + 0 }' "$work/nginx/access.log")
    echo "resume: served $served bytes for $size ($(awk -v a="$served" -v b="$size" 'BEGIN { printf "%.3f", a / b }') x)"
    [ "$served" -le $((size + size / 20)) ] || fail "served $served bytes for a file of $size"
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
echo "PASS [$scenario]"
