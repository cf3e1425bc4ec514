#!/usr/bin/env bash
# The shipped deployment end to end: the nginx site as shipped (only ports, certificate and log
# path replaced), two server instances sharing one database (PostgreSQL when the engine is there,
# else SQLite; TALVO_DEPLOY_DB chooses), the real Snq.dll under Wine through the plain listener,
# then a load of event batches from several clients during which one instance is killed with
# SIGKILL. Every acknowledged record must be stored exactly once, no client may see a failure,
# and a package request through nginx must still open.
# Environment: WINERUN, SNQ_SERVER, SNQ_COMPANION (folder of the built DLLs), SNQ_PROBE, SNQ_CHECK,
# SNQ_PACKAGE_PROBE, SNQ_KEYS. Exit code 77 (skipped) without the server or nginx.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?"' ERR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/servers.sh"
source "$here/lib.sh"

[ -x "$SNQ_SERVER" ] || { echo "SKIP: no server at $SNQ_SERVER"; exit 77; }
command -v nginx >/dev/null || { echo "SKIP: no nginx"; exit 77; }

work=$(mktemp -d /tmp/deploy-e2e.XXXXXX)
engine=$(talvo_deploy_db_engine)
talvo_deploy_nginx_pid=""
A_PID="" B_PID=""
cleanup() {
  local pid
  for pid in $(jobs -p) "$A_PID" "$B_PID" "$talvo_deploy_nginx_pid"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  talvo_deploy_stop_db "$engine" "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in A.log B.log nginx/error.log; do [ -f "$work/$f" ] && { echo "--- $f"; tail -n 20 "$work/$f"; }; done
  exit 1
}
win() { printf 'Z:%s' "$1" | tr / '\\'; }
events() { "$SNQ_SERVER" events --db "$talvo_deploy_db"; }
stored_ids() { events | sed -n 's/.*"id": *"\([0-9a-f]\{32\}\)".*/\1/p'; }

echo "database: $engine"
talvo_deploy_start_db "$engine" "$work"

# The catalog: non-ASCII text and no final line break, so that any re-encoding on the way shows.
printf '{"info": {"package_name": "Talvo \xe6\xb5\x8b\xe8\xaf\x95", "version": "3.2.1.0", "size": "1000",\n'\
'  "origin_size": 5000, "md5": "0123456789abcdef0123456789abcdef"},\n'\
' "urls": [{"id": 1, "url": "http://127.0.0.1:1/a.exe", "rank": 9}]}' >"$work/catalog.json"
server_options=(--catalog "$work/catalog.json" --keys "$SNQ_KEYS")
talvo_deploy_start_instance A "$work" "$SNQ_SERVER" "${server_options[@]}"
talvo_deploy_start_instance B "$work" "$SNQ_SERVER" "${server_options[@]}"
http=$(talvo_free_port)
tls=$(talvo_free_port)
talvo_deploy_start_nginx "$work" "$http" "$tls" "$A" "$B"
access_log=$work/nginx/access.log

# --- The real Snq.dll through the plain listener: one record of each kind, then a package request.
cp "$SNQ_COMPANION"/Snq.dll "$SNQ_COMPANION"/Snq.exe "$SNQ_COMPANION"/Lorvex.dll "$work/"
dll=$(win "$work/Snq.dll")
head -c 3000 /dev/urandom >"$work/crash.dmp"
head -c $((1536 * 1024)) /dev/urandom >"$work/big.log"
"$WINERUN" "$SNQ_PROBE" records "$dll" 127.0.0.1 "$http" "$(win "$work")" >/dev/null
for _ in $(seq 120); do [ "$(events | grep -c '"id"' || true)" -ge 3 ] && break; sleep 0.25; done
events >"$work/snq_events.jsonl"
"$WINERUN" "$SNQ_CHECK" records "$(win "$work/snq_events.jsonl")" "$(win "$work")" || fail "Snq.dll's records through nginx"

printf '%s' '{"app_id":"83354750","seed":{"dependency":"","hardware":"","network":"","system":""},"version":"1.0.0.6"}' \
  >"$work/body.json"
base64 -w0 "$SNQ_KEYS/server_public.der" >"$work/public.b64"
base64 -w0 "$SNQ_KEYS/installer_private.der" >"$work/private.b64"
package_request() {
  rm -f "$work/answer.bin"
  "$WINERUN" "$SNQ_PACKAGE_PROBE" "$dll" 127.0.0.1 "$http" "$(win "$work/public.b64")" "$(win "$work/private.b64")" \
    "$(win "$work/body.json")" "$(win "$work/answer.bin")" >"$work/probe.out" ||
    fail "the package probe ($1): $(cat "$work/probe.out")"
  grep -qx 'code 0' "$work/probe.out" || fail "the package request ($1) did not open: $(cat "$work/probe.out")"
  cmp -s "$work/catalog.json" "$work/answer.bin" || fail "the package answer ($1) is not the catalog"
}
package_request "both instances up"

# --- The edge: TLS with the test's certificate, nginx's own refusals, the per-client limit.
batch() {  # batch ID...: one kind-1 record per id
  local records="" id
  for id in "$@"; do
    records+="${records:+,}{\"id\":\"$id\",\"kind\":1,\"time\":1797080000,\"ints\":[[50,1]],\"fields\":[[51,\"dGFsdm8=\"]],\"files\":[]}"
  done
  printf '{"app_id":"83354750","app_name":"win_installer","mid":"%032x","dropped":0,"records":[%s]}' 7 "$records"
}
tls_id=$(printf '%032x' 99)
answer=$(curl -sS --cacert "$work/tls/cert.pem" -H 'Content-Type: application/json' --data-binary "$(batch "$tls_id")" \
  "https://127.0.0.1:$tls/snq/v1/events") || fail "no answer over TLS"
[ "$answer" = "{\"acked\": [\"$tls_id\"]}" ] || fail "over TLS: $answer"

# status METHOD PATH [CURL OPTIONS...]: the status nginx answers on the plain listener.
status() {
  curl -s -o /dev/null -w '%{http_code}' -X "$1" "${@:3}" "http://127.0.0.1:$http$2"
}
head -c $((8 * 1024 * 1024 + 1)) /dev/zero >"$work/too_large.bin"
while read -r expected method path options; do
  # shellcheck disable=SC2086
  got=$(status "$method" "$path" $options)
  [ "$got" = "$expected" ] || fail "$method $path $options: $got, expected $expected"
done <<CASES
200 GET  /healthz
404 GET  /metrics
404 GET  /
404 POST /snq/v1/events/
405 GET  /snq/v1/events
413 POST /snq/v1/events -H Content-Type:application/json --data-binary @$work/too_large.bin
400 POST /snq/v1/events -H X-Big:$(head -c 20000 /dev/zero | tr '\0' a)
CASES

# 32 requests from one address waiting for their bodies; the 33rd is refused by nginx.
held=()
for _ in $(seq 32); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$http"
  printf 'POST /snq/v1/events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n' >&"$fd"
  held+=("$fd")
done
sleep 0.3
got=$(status POST /snq/v1/events -H Content-Type:application/json --data-binary "$(batch)")
for fd in "${held[@]}"; do exec {fd}>&-; done
[ "$got" = 429 ] || fail "the 33rd concurrent request from one address got $got, expected 429"
[ "$(status POST /snq/v1/events -H Content-Type:application/json --data-binary "$(batch)")" = 200 ] ||
  fail "requests were still refused after the held ones closed"

# --- Load through nginx; instance A is killed with SIGKILL in the middle of it.
clients=6
seconds=8
load_client() {  # load_client N: writes acked ids to acked.N, failures to failed.N
  local n=$1 i=0 deadline=$((SECONDS + seconds)) ids answer code k
  : >"$work/acked.$n"
  : >"$work/failed.$n"
  while [ $SECONDS -lt $deadline ]; do
    ids=()
    for k in $(seq 0 9); do ids+=("$(printf '%08x%08x%08x%08x' "$n" "$i" "$k" "$RANDOM")"); done
    i=$((i + 1))
    answer=$(curl -s -m 30 -w '\n%{http_code}' -H 'Content-Type: application/json' \
      --data-binary "$(batch "${ids[@]}")" "http://127.0.0.1:$http/snq/v1/events") || true
    code=${answer##*$'\n'}
    if [ "$code" = 200 ] && [ "$(printf '%s' "${answer%$'\n'*}" | grep -o '[0-9a-f]\{32\}' | tr '\n' ' ')" = "${ids[*]} " ]; then
      printf '%s\n' "${ids[@]}" >>"$work/acked.$n"
    else
      echo "batch $i: $code ${answer%$'\n'*}" >>"$work/failed.$n"
    fi
  done
}
acked_now() { cat "$work"/acked.* 2>/dev/null | wc -l; }
load_pids=()
for n in $(seq 1 $clients); do load_client "$n" & load_pids+=($!); done
for _ in $(seq 100); do [ "$(acked_now)" -ge 500 ] && break; sleep 0.05; done
before_kill=$(acked_now)
[ "$before_kill" -ge 500 ] || fail "the load did not get going ($before_kill records acknowledged)"
# Frozen first, so that requests are certainly in flight on A when it dies: nginx has sent them
# and waits for answers that never come. Those must be moved to B, not failed.
kill -STOP "$A_PID"
sleep 0.5
kill -KILL "$A_PID"
wait "$A_PID" 2>/dev/null || true
A_PID=""
sleep 1
after_kill=$(acked_now)
wait "${load_pids[@]}"
total=$(acked_now)
echo "load: $total records acknowledged, $before_kill before the kill, $((total - after_kill)) from 1 s after it to the end"
[ "$total" -gt "$after_kill" ] || fail "nothing was acknowledged after the kill"
cat "$work"/failed.* >"$work/failed"
[ ! -s "$work/failed" ] || fail "$(wc -l <"$work/failed") batches failed, first: $(head -n 3 "$work/failed")"

# Every acknowledged id stored exactly once; nothing stored twice at all.
cat "$work"/acked.* | sort >"$work/acked"
stored_ids | sort >"$work/stored"
dups=$(uniq -d "$work/stored" | wc -l)
[ "$dups" -eq 0 ] || fail "$dups ids stored more than once, e.g. $(uniq -d "$work/stored" | head -n 3 | tr '\n' ' ')"
lost=$(comm -23 "$work/acked" "$work/stored" | wc -l)
[ "$lost" -eq 0 ] || fail "$lost acknowledged ids not stored, e.g. $(comm -23 "$work/acked" "$work/stored" | head -n 3 | tr '\n' ' ')"

# Both instances served the load, and a POST that failed on the dead one was answered by the other.
grep -q "upstream=\[127.0.0.1:$A\]" "$access_log" || fail "instance A served nothing"
grep -q "upstream=\[127.0.0.1:$B\]" "$access_log" || fail "instance B served nothing"
grep -q "\"POST /snq/v1/events HTTP/1.1\" 200 .*upstream=\[127.0.0.1:$A, 127.0.0.1:$B\]" "$access_log" ||
  fail "no batch was moved from the killed instance to the other"
echo "batches moved to the other instance: $(grep -c "upstream=\[127.0.0.1:$A, 127.0.0.1:$B\]" "$access_log")"

package_request "one instance killed"
echo "PASS: deploy_e2e ($engine)"
