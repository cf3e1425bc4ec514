#!/usr/bin/env bash
# scenario.sh NAME: one end-to-end scenario of Snq.dll and Snq.exe with the real event server.
# Each run works in a folder of its own (so its spool is its own) with its own server and database.
# Environment: WINERUN, SNQ_SERVER, SNQ_COMPANION (folder of the built DLLs), SNQ_PROBE, SNQ_CHECK,
# SNQ_PACKAGE_PROBE, SNQ_KEYS (the key folder).
# Exit code 77 (skipped) when the server has not been built.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?"' ERR
name=$1

work=$(mktemp -d /tmp/snq-scenario.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
win() { printf 'Z:%s' "$1" | tr / '\\'; }
now_ms() { date +%s%3N; }

cp "$SNQ_COMPANION"/Snq.dll "$SNQ_COMPANION"/Snq.exe "$SNQ_COMPANION"/Lorvex.dll "$work/"
dll=$(win "$work/Snq.dll")
spool=$work/snq_events.spool
db=$work/events.db
port=""
server_pid=""
server_args=()  # more options for the next start_server

need_server() { [ -x "$SNQ_SERVER" ] || { echo "SKIP: no server at $SNQ_SERVER"; exit 77; }; }

# start_server [PORT]: on a free port unless one is given; sets port and server_pid.
start_server() {
  local out=$work/server.$RANDOM.out
  : >"$out"  # the background redirection may not have made it yet when it is first read
  "$SNQ_SERVER" --listen "127.0.0.1:${1:-0}" --db "$db" "${server_args[@]}" >"$out" 2>&1 &
  server_pid=$!
  started+=("$server_pid")
  local i
  for i in $(seq 100); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$out")
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out"
  fail "the server did not start"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

# A port nobody listens on right now, known before the server that will use it starts.
reserve_port() {
  start_server
  stop_server
}

events() { "$SNQ_SERVER" events --db "$db"; }

# wait_for_events N SECONDS
wait_for_events() {
  local deadline=$((SECONDS + $2)) count=0
  while [ $SECONDS -lt "$deadline" ]; do
    count=$( (events 2>/dev/null || true) | grep -c '"id"' || true)
    [ "$count" -ge "$1" ] && return 0
    sleep 0.25
  done
  fail "$count of $1 records reached the server within $2 s"
}

# wait_for_empty_spool SECONDS: everything acknowledged has been removed.
wait_for_empty_spool() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt "$deadline" ]; do
    [ -f "$spool" ] && [ ! -s "$spool" ] && return 0
    sleep 0.25
  done
  fail "the spool still holds $(stat -c %s "$spool" 2>/dev/null || echo '?') bytes"
}

check() {
  events >"$work/events.jsonl"
  "$WINERUN" "$SNQ_CHECK" "$1" "$(win "$work/events.jsonl")" "${@:2}"
}

probe() { "$WINERUN" "$SNQ_PROBE" "$@"; }
send_with_helper() { "$WINERUN" "$work/Snq.exe" --send --host 127.0.0.1 --port "$port"; }

case $name in
  records)
    # A caller that knows only the exports commits kinds 1, 2 and 4; every key and value arrives.
    need_server
    start_server
    head -c 3000 /dev/urandom >"$work/crash.dmp"
    head -c $((1536 * 1024)) /dev/urandom >"$work/big.log"
    probe records "$dll" 127.0.0.1 "$port" "$(win "$work")" >/dev/null
    wait_for_events 3 30
    wait_for_empty_spool 30
    check records "$(win "$work")"
    ;;

  server_late)
    # Committed while the server is down; arrives once it is up, sent by the host process itself.
    need_server
    reserve_port
    # Started directly, not through a function, so that $! is the Windows process itself.
    "$WINERUN" "$SNQ_PROBE" hold "$dll" 127.0.0.1 "$port" 60000 >"$work/probe.out" &
    probe_pid=$!
    started+=("$probe_pid")
    for _ in $(seq 100); do grep -q 'committed 2' "$work/probe.out" && break; sleep 0.1; done
    grep -q 'committed 2' "$work/probe.out" || fail "the probe did not commit"
    sleep 2  # a few failed attempts
    start_server "$port"
    wait_for_events 2 30
    kill -0 "$probe_pid" 2>/dev/null || fail "the probe ended before its records arrived"
    printf '0\n1\n' >"$work/printed"
    check burst "$(win "$work/printed")" exact
    ;;

  killed_burst | killed_burst_sigkill)
    # A process killed in the middle of a burst of commits loses no record whose commit returned,
    # and nothing torn reaches the server. The spool it leaves is finished by Snq.exe.
    need_server
    start_server
    if [ "$name" = killed_burst ]; then
      # TerminateProcess from a Windows parent after 60 printed commits.
      probe burst-kill "$dll" 127.0.0.1 "$port" 5000 60 >"$work/printed"
    else
      "$WINERUN" "$SNQ_PROBE" burst "$dll" 127.0.0.1 "$port" 5000 >"$work/printed" &
      burst_pid=$!
      started+=("$burst_pid")
      for _ in $(seq 300); do [ "$(wc -l <"$work/printed")" -ge 60 ] && break; sleep 0.05; done
      kill -9 "$burst_pid"
      wait "$burst_pid" 2>/dev/null || true
    fi
    printed=$(wc -l <"$work/printed")
    [ "$printed" -ge 60 ] && [ "$printed" -lt 5000 ] || fail "$printed commits printed; the kill missed the burst"
    send_with_helper || fail "Snq.exe left records in the spool"
    check burst "$(win "$work/printed")"
    ;;

  handoff)
    # snqFree returns at once with records unsent; Snq.exe sends them after the host has exited.
    need_server
    reserve_port
    t0=$(now_ms)
    probe handoff "$dll" 127.0.0.1 "$port" >"$work/probe.out"
    elapsed=$(($(now_ms) - t0))
    free_ms=$(sed -n 's/^free_ms //p' "$work/probe.out")
    [ -n "$free_ms" ] && [ "$free_ms" -le 3000 ] || fail "snqFree took ${free_ms:-?} ms"
    [ "$elapsed" -le 10000 ] || fail "the host process took $elapsed ms to finish"
    [ -s "$spool" ] || fail "nothing left in the spool for Snq.exe"
    start_server "$port"
    wait_for_events 3 45
    wait_for_empty_spool 15
    printf '0\n1\n2\n' >"$work/printed"
    check burst "$(win "$work/printed")" exact
    ;;

  exit_without_free)
    # The host process exits without snqFree: Snq.exe is started on the way out and sends.
    need_server
    reserve_port
    probe exit "$dll" 127.0.0.1 "$port"
    [ -s "$spool" ] || fail "nothing left in the spool for Snq.exe"
    start_server "$port"
    wait_for_events 3 45
    wait_for_empty_spool 15
    printf '0\n1\n2\n' >"$work/printed"
    check burst "$(win "$work/printed")" exact
    ;;

  crash_report)
    # An unhandled exception: the dump is written beside the library, the callback commits a
    # record attaching it, and the record reaches the server although the process died.
    need_server
    reserve_port
    "$WINERUN" "$SNQ_PROBE" crash "$dll" 127.0.0.1 "$port" >"$work/probe.out" || true
    grep -q '^callback dump ' "$work/probe.out" || fail "no crash callback: $(cat "$work/probe.out")"
    ls "$work"/crash-*.dmp >/dev/null || fail "no dump beside the library"
    start_server "$port"
    wait_for_events 1 45
    wait_for_empty_spool 15
    check crash
    ;;

  torn_spool)
    # A spool whose last frame is torn: Snq.exe sends every whole record and drops the tail.
    need_server
    start_server
    "$WINERUN" "$SNQ_CHECK" torn-spool "$(win "$work")" 25
    send_with_helper || fail "Snq.exe left records in the spool"
    [ ! -s "$spool" ] || fail "the spool is not empty after sending"
    seq 0 24 >"$work/printed"
    check burst "$(win "$work/printed")" exact
    ;;

  dropped)
    # More records than the spool holds: the oldest are dropped, and the count reaches the server.
    need_server
    probe local "$dll" 2010
    start_server
    send_with_helper || fail "Snq.exe left records in the spool"
    seq 10 2009 >"$work/printed"
    check burst "$(win "$work/printed")" exact
    "$SNQ_SERVER" batches --db "$db" >"$work/batches.jsonl"
    "$WINERUN" "$SNQ_CHECK" dropped "$(win "$work/batches.jsonl")" 10
    ;;

  mid)
    # snqMid is the SHA-256 of the 64-bit view's MachineGuid, worked out here independently.
    guid=$("$WINERUN" reg query 'HKLM\SOFTWARE\Microsoft\Cryptography' /v MachineGuid /reg:64 |
           tr -d '\r' | sed -n 's/.*MachineGuid[[:space:]]*REG_SZ[[:space:]]*//p')
    [ -n "$guid" ] || fail "no MachineGuid in the prefix"
    expected=$(printf '%s' "$guid" | sha256sum | cut -c1-32)
    first=$(probe mid "$dll")
    second=$(probe mid "$dll")
    [ "$first" = "$expected" ] || fail "snqMid gave '$first', expected '$expected'"
    [ "$second" = "$first" ] || fail "snqMid changed between runs: '$first', '$second'"
    ;;

  package)
    # A package request built by the library, answered by the real server with the catalog
    # sealed under the request's key, opens to the catalog byte for byte; the server records the
    # request's version.
    need_server
    # Non-ASCII text, spacing and no final line break, so that any re-encoding shows.
    printf '{"info": {"package_name": "Talvo \xe6\xb5\x8b\xe8\xaf\x95", "version": "3.2.1.0", "size": "1000",\n'\
'  "origin_size": 5000, "md5": "0123456789abcdef0123456789abcdef"},\n'\
' "urls": [{"id": 1, "url": "http://127.0.0.1:1/a.exe", "rank": 9}]}' >"$work/catalog.json"
    printf '%s' '{"app_id":"83354750","seed":{"dependency":"","hardware":"","network":"","system":""},"version":"1.0.0.6"}' \
      >"$work/body.json"
    base64 -w0 "$SNQ_KEYS/server_public.der" >"$work/public.b64"
    base64 -w0 "$SNQ_KEYS/installer_private.der" >"$work/private.b64"
    server_args=(--catalog "$work/catalog.json" --keys "$SNQ_KEYS")
    start_server
    "$WINERUN" "$SNQ_PACKAGE_PROBE" "$dll" 127.0.0.1 "$port" "$(win "$work/public.b64")" "$(win "$work/private.b64")" \
      "$(win "$work/body.json")" "$(win "$work/answer.bin")" >"$work/probe.out" ||
      fail "the probe failed: $(cat "$work/probe.out")"
    grep -qx 'code 0' "$work/probe.out" || fail "the server did not open the request: $(cat "$work/probe.out")"
    cmp "$work/catalog.json" "$work/answer.bin" || fail "the answer is not the catalog"
    grep -qx 'remembered 8' "$work/probe.out" || fail "keys of the last 8 requests expected: $(cat "$work/probe.out")"
    "$SNQ_SERVER" requests --db "$db" >"$work/requests.jsonl"
    [ "$(wc -l <"$work/requests.jsonl")" -eq 1 ] || fail "requests recorded: $(cat "$work/requests.jsonl")"
    grep -q '"app_id": *"83354750".*"version": *"1\.0\.0\.6".*"code": *0' "$work/requests.jsonl" ||
      fail "the recorded request: $(cat "$work/requests.jsonl")"
    ;;

  *)
    fail "unknown scenario $name"
    ;;
esac
echo "PASS: $name"
