#!/usr/bin/env bash
# The fault server against curl and raw sockets.
#   fault_server_test.sh FAULT_SERVER modes|concurrent|odd_input
set -uo pipefail
server=$1 group=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/servers.sh"

work=$(mktemp -d /tmp/talvo-fault.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect WHAT ACTUAL WANTED
expect() {
  [ "$2" == "$3" ] || fail "$1: got '$2', want '$3'"
}

# A size that is no multiple of anything a client might read by.
file=$work/file.bin
size=300007
head -c $size /dev/urandom > "$file"

# slice FIRST LAST: the file's bytes FIRST..LAST
slice() { tail -c +$(($1 + 1)) "$file" | head -c $(($2 - $1 + 1)); }
same() { cmp -s "$1" "$2"; }

start() {  # start VAR [options]: a server on a free port; its port in VAR
  local var=$1
  shift
  talvo_start_listener "$var" "$work/$var.log" "$server" --listen 127.0.0.1:0 --file "$file" "$@" ||
    exit 1
  local pid_var=${var}_PID
  pids+=("${!pid_var}")
}

# fetch NAME PATH [curl options]: body in $work/NAME.body, head in $work/NAME.head; prints the
# status, what $also asks curl to write out, and curl's exit code.
also=
fetch() {
  local name=$1 path=$2
  shift 2
  curl -s --path-as-is -o "$work/$name.body" -D "$work/$name.head" -w "%{http_code}$also" \
    "$@" "http://127.0.0.1:$port$path"
  echo " $?"
}

header() {  # header NAME FIELD: the last value of FIELD in NAME's head
  tr -d '\r' < "$work/$1.head" | grep -i "^$2: " | tail -n 1 | cut -d' ' -f2-
}

modes() {
  start port
  local url=http://127.0.0.1:$port

  expect "HEAD ok" "$(fetch head /ok/f.bin -I)" "200 0"
  expect "HEAD length" "$(header head Content-Length)" "$size"
  expect "HEAD ranges" "$(header head Accept-Ranges)" "bytes"
  expect "GET ok" "$(fetch whole /ok/f.bin)" "200 0"
  same "$work/whole.body" "$file" || fail "GET ok: body differs"

  # range, first, last
  local ranges=("0-0 0 0" "1000-1999 1000 1999" "300000- 300000 300006" "-10 299997 300006"
                "299000-999999 299000 300006")
  for r in "${ranges[@]}"; do
    read -r range first last <<<"$r"
    expect "range $range" "$(fetch part /ok/f.bin -r "$range")" "206 0"
    expect "range $range: Content-Range" "$(header part Content-Range)" "bytes $first-$last/$size"
    same "$work/part.body" <(slice "$first" "$last") || fail "range $range: body differs"
  done
  expect "past the end" "$(fetch past /ok/f.bin -r $size-)" "416 0"
  expect "past the end: Content-Range" "$(header past Content-Range)" "bytes */$size"

  expect "drop" "$(fetch drop /drop/1000/f.bin)" "200 18"
  same "$work/drop.body" <(slice 0 999) || fail "drop: body differs"
  expect "drop, ranged" "$(fetch drop /drop/1000/f.bin -r 5000-)" "206 18"
  same "$work/drop.body" <(slice 5000 5999) || fail "drop, ranged: body differs"

  expect "stall, client gives up" "$(fetch stall /stall/3000/f.bin --max-time 0.5)" "200 28"
  local took
  took=$(curl -s -o "$work/stall.body" -w '%{time_total}' "$url/stall/600/f.bin")
  awk -v t="$took" 'BEGIN { exit !(t >= 0.6) }' || fail "stall: answered in $took s"
  same "$work/stall.body" "$file" || fail "stall: body differs"

  expect "redirect" "$(fetch redirect /redirect/3/f.bin)" "302 0"
  expect "redirect: Location" "$(header redirect Location)" "/redirect/2/f.bin"
  expect "redirect followed" "$(also=' %{num_redirects}' fetch redirect /redirect/3/f.bin -L)" \
    "200 3 0"
  same "$work/redirect.body" "$file" || fail "redirect followed: body differs"
  expect "absredirect" "$(fetch abs /absredirect/f.bin -L)" "200 0"
  expect "absredirect: Location" "$(header abs Location)" "$url/ok/f.bin"
  same "$work/abs.body" "$file" || fail "absredirect: body differs"
  expect "loop" "$(fetch loop /loop/f.bin?x=1 -L --max-redirs 5)" "302 47"
  expect "loop: Location" "$(header loop Location)" "/loop/f.bin?x=1"

  expect "norange" "$(fetch norange /norange/f.bin -r 10-19)" "200 0"
  same "$work/norange.body" "$file" || fail "norange: body differs"
  expect "badrange" "$(fetch bad /badrange/f.bin -r 10-19)" "206 0"
  expect "badrange: Content-Range" "$(header bad Content-Range)" "bytes 11-20/$size"
  same "$work/bad.body" <(slice 11 20) || fail "badrange: body differs"
  expect "badrange at the end" "$(fetch bad /badrange/f.bin -r 300000-)" "206 0"
  expect "badrange at the end: Content-Range" "$(header bad Content-Range)" \
    "bytes 299999-300005/$size"

  expect "short" "$(fetch short /short/100/f.bin -r 1000-1999)" "206 0"
  expect "short: Content-Range" "$(header short Content-Range)" "bytes 1000-1099/$size"
  same "$work/short.body" <(slice 1000 1099) || fail "short: body differs"

  also=' %{size_download}'
  expect "status 404" "$(fetch s404 /status/404/f.bin)" "404 0 0"
  expect "status 500" "$(fetch s500 /status/500/f.bin)" "500 0 0"
  expect "zerolength" "$(fetch zero /zerolength/f.bin)" "200 0 0"
  also=''
  expect "zerolength: Content-Length" "$(header zero Content-Length)" "0"

  expect "split" "$(fetch split /split/f.bin -r 100-199)" "206 0"
  expect "split: Content-Range" "$(header split Content-Range)" "bytes 100-199/$size"
  same "$work/split.body" <(slice 100 199) || fail "split: body differs"
  expect "bigheaders" "$(fetch big /bigheaders/f.bin)" "200 0"
  [ "$(stat -c %s "$work/big.head")" -gt 4096 ] || fail "bigheaders: head under 4 KiB"
  same "$work/big.body" "$file" || fail "bigheaders: body differs"

  expect "disposition" "$(fetch disp /disposition/..%2F..%2Fconfig.ini/f.bin)" "200 0"
  expect "disposition: header" "$(header disp Content-Disposition)" \
    'attachment; filename="../../config.ini"'
  same "$work/disp.body" "$file" || fail "disposition: body differs"
  fetch disp /disposition/a%20%22b%22.exe/f.bin -I >/dev/null
  expect "disposition, quotes" "$(header disp Content-Disposition)" \
    'attachment; filename="a \"b\".exe"'
  expect "disposition with a line break" "$(fetch disp /disposition/a%0D%0AX:%201/f.bin)" "400 0"

  expect "unknown fault" "$(fetch unknown /nope/f.bin)" "404 0"
  expect "no name" "$(fetch noname /ok/)" "404 0"
  expect "status out of range" "$(fetch s99 /status/99/f.bin)" "404 0"
  expect "POST" "$(fetch post /ok/f.bin -d x)" "405 0"

  # A flaky link: /ok/ is cut after each 4096 bytes, the other faults keep their own behaviour.
  local plain=$port
  start port --drop-every 4096
  expect "drop-every" "$(fetch every /ok/f.bin -r 8192-)" "206 18"
  same "$work/every.body" <(slice 8192 12287) || fail "drop-every: body differs"
  expect "drop-every, split" "$(fetch every /split/f.bin)" "200 0"
  same "$work/every.body" "$file" || fail "drop-every, split: body differs"
  port=$plain

  # A server that dies part-way: the bytes up to the limit arrive, then nothing answers any more.
  start port --die-after 5000
  expect "die-after" "$(fetch dying /ok/f.bin -r 1000-)" "206 18"
  same "$work/dying.body" <(slice 1000 5999) || fail "die-after: body differs"
  for _ in $(seq 50); do kill -0 "${port_PID}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${port_PID}" 2>/dev/null && fail "die-after: the server lives on"
  expect "die-after, then" "$(fetch dead /ok/f.bin)" "000 7"
  port=$plain
}

# A stalled answer must not hold up the others.
concurrent() {
  start port
  local url=http://127.0.0.1:$port
  curl -s -o "$work/stalled.body" "$url/stall/4000/f.bin" &
  local stalled=$!
  for _ in $(seq 100); do
    grep -q 'GET /stall/4000/' "$work/port.log" && break
    sleep 0.02
  done
  local parts=16 step=$(((size + 15) / 16))
  local curls=()
  for i in $(seq 0 $((parts - 1))); do
    local first=$((i * step)) last=$(((i + 1) * step - 1))
    curl -s -f -o "$work/part.$i" -r "$first-$last" "$url/ok/f.bin" &
    curls+=($!)
  done
  for pid in "${curls[@]}"; do wait "$pid" || fail "a parallel range failed"; done
  kill -0 "$stalled" 2>/dev/null || fail "the parallel ranges waited for the stalled answer"
  for i in $(seq 0 $((parts - 1))); do cat "$work/part.$i"; done > "$work/joined"
  same "$work/joined" "$file" || fail "the parallel ranges do not make up the file"
  wait "$stalled"
  same "$work/stalled.body" "$file" || fail "the stalled answer differs"
}

# raw REQUEST: sends REQUEST as is, prints the answer's status line
raw() {
  timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
                      printf "%b" "$2" >&3
                      head -n 1 <&3 | tr -d "\r"' _ "$port" "$1"
}

odd_input() {
  start port
  local cases=(
    "GARBAGE\r\n\r\n|HTTP/1.1 400 Bad Request"
    "GET /ok/f.bin\r\n\r\n|HTTP/1.1 400 Bad Request"
    "get /ok/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 400 Bad Request"
    "GET /ok/f.bin HTTP/1.1\r\nno colon\r\n\r\n|HTTP/1.1 400 Bad Request"
    "GET /ok/f.bin HTTP/1.1\r\n\x00\x01\xff: x\r\n\r\n|HTTP/1.1 200 OK"
    "GET http://example.invalid/ok/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 200 OK"
    "GET /ok/f.bin HTTP/1.1\r\nRange: bytes=99999999999999999999-\r\n\r\n|HTTP/1.1 200 OK"
    "GET /ok/f.bin HTTP/1.1\r\nRange: bytes=9-2\r\n\r\n|HTTP/1.1 200 OK"
    "GET /ok/f.bin HTTP/1.1\r\nRange: bytes=0-1,5-6\r\n\r\n|HTTP/1.1 200 OK"
    "GET /ok/f.bin HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=5-6\r\n\r\n|HTTP/1.1 200 OK"
    "GET /ok/f.bin HTTP/1.1\r\nRange: items=0-1\r\n\r\n|HTTP/1.1 200 OK"
    "GET /ok/f.bin HTTP/1.1\r\nRange: bytes=-0\r\n\r\n|HTTP/1.1 416 Range Not Satisfiable"
    "GET /stall/99999999999/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 404 Not Found"
    "GET /drop/-1/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 404 Not Found"
    "GET /redirect/1001/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 404 Not Found"
    "GET /disposition/%zz/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 400 Bad Request"
    "GET /disposition/%4/f.bin HTTP/1.1\r\n\r\n|HTTP/1.1 400 Bad Request"
    "GET / HTTP/1.1\r\n\r\n|HTTP/1.1 404 Not Found"
    "GET ok HTTP/1.1\r\n\r\n|HTTP/1.1 404 Not Found"
  )
  for c in "${cases[@]}"; do
    expect "${c%%|*}" "$(raw "${c%%|*}")" "${c##*|}"
  done
  # A head block with no end gets refused once past the cap.
  local long
  long="GET /ok/f.bin HTTP/1.1\r\n$(printf 'X-Long: %01000d\\r\\n' $(seq 40))"
  expect "endless head" "$(raw "$long")" "HTTP/1.1 400 Bad Request"
  # Peers that go away at once, or mid-head.
  for _ in $(seq 20); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
    (exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'GET /ok/f.bin HT' >&3) 2>/dev/null
  done
  kill -0 "${port_PID}" 2>/dev/null || fail "the server died"
  expect "still serving" "$(fetch after /ok/f.bin)" "200 0"
  same "$work/after.body" "$file" || fail "still serving: body differs"
}

case "$group" in
  modes | concurrent | odd_input) "$group" ;;
  *)
    echo "unknown group $group" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "ok"
