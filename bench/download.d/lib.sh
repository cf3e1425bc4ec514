# Helpers of bench/download: packages, builds, namespaces and the emulated link, servers, byte
# counters and the three clients. Sourced after scripts/lib/*.sh; uses the globals the main script
# sets (root, work, bench_build, prefix, srv_ns, link_ns, cli_ns).

bench_packages=(ethtool nftables iputils-ping iproute2 g++ curl aria2 nginx-light procps time)

bench_install_packages() {
  local p missing=()
  for p in "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The Windows bench exe (in a tree of its own, so that it never races another build of build/win),
# the fault server and the link emulator.
bench_build_all() {
  local jobs; jobs=$(nproc)
  talvo_build_deps "$root"  # exports TALVO_DEPS
  echo "== building the bench programs"
  if [ ! -f "$bench_build/win/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$bench_build/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$TALVO_DEPS" \
      -U jsoncpp_DIR -U GTest_DIR -U 'MINIZIP_*' >/dev/null
  fi
  cmake --build "$bench_build/win" -j "$jobs" --target bench_download >"$bench_build/win-build.log" 2>&1 ||
    { cat "$bench_build/win-build.log"; return 1; }

  fault_server=$bench_build/native/tests/fault_server/fault_server
  if [ ! -f "$bench_build/native/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$bench_build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  if ! cmake --build "$bench_build/native" -j "$jobs" --target fault_server >"$bench_build/native-build.log" 2>&1; then
    # The native tree may not list the fault server yet; its sources build on their own.
    fault_server=$bench_build/fault_server
    g++ -O2 -std=c++17 -pthread -o "$fault_server" "$root"/tests/fault_server/*.cpp ||
      { cat "$bench_build/native-build.log"; return 1; }
  fi

  linkemu=$bench_build/linkemu
  if [ ! -x "$linkemu" ] || [ "$root/bench/linkemu.cpp" -nt "$linkemu" ]; then
    g++ -O2 -std=c++17 -Wall -Wextra -o "$linkemu" "$root/bench/linkemu.cpp"
  fi
  bench_exe=$bench_build/win/bench/bench_download.exe
}

# Namespaces left behind by a run that was killed hard (their owner's pid is gone).
bench_remove_stale_namespaces() {
  local ns pid
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^tdlb-[0-9]+-(srv|link|cli)$'); do
    pid=${ns#tdlb-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
  done
}

# Three namespaces in a row: srv (s0) -- link (s1 | emulator | c1) -- cli (c0). The link namespace
# has no addresses: frames cross it only through the emulator. Offloads are off so that every
# frame is at most MTU-sized, as on a real wire.
bench_make_namespaces() {
  local ns dev
  for ns in "$srv_ns" "$link_ns" "$cli_ns"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$link_ns" link add s1 type veth peer name s0 netns "$srv_ns"
  ip -n "$link_ns" link add c1 type veth peer name c0 netns "$cli_ns"
  ip -n "$srv_ns" addr add 10.233.77.1/24 dev s0
  ip -n "$cli_ns" addr add 10.233.77.2/24 dev c0
  for dev in "$srv_ns s0" "$link_ns s1" "$link_ns c1" "$cli_ns c0"; do
    set -- $dev
    ip netns exec "$1" ethtool -K "$2" tx off sg off tso off gso off gro off >/dev/null 2>&1 || true
    ip -n "$1" link set "$2" up
  done
  # Each connection starts from scratch instead of from the previous one's congestion state.
  for ns in "$srv_ns" "$cli_ns"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_no_metrics_save=1
  done
}

bench_delete_namespaces() {
  local ns
  for ns in "$cli_ns" "$link_ns" "$srv_ns"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

# bench_start_link RATE_MBIT DELAY_MS LOSS: the emulator between s1 (server side) and c1.
bench_start_link() {
  ip netns exec "$link_ns" "$linkemu" --a s1 --b c1 --rate-mbit "$1" --delay-ms "$2" --loss "$3" \
    --seed "$$" --stats "$work/link.stats" >"$work/link.log" 2>&1 &
  LINK_PID=$!
  for _ in $(seq 50); do
    grep -q '^linkemu' "$work/link.log" 2>/dev/null && return 0
    kill -0 "$LINK_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/link.log" >&2
  return 1
}

bench_stop_link() {
  [ -n "$LINK_PID" ] && kill "$LINK_PID" 2>/dev/null
  wait "$LINK_PID" 2>/dev/null || true
  LINK_PID=""
}

# Prints the emulator's counters of the data direction: "frames random_drops queue_drops oversize".
bench_link_counters() {
  rm -f "$work/link.stats"
  kill -USR1 "$LINK_PID"
  for _ in $(seq 100); do
    [ -f "$work/link.stats" ] && break
    sleep 0.02
  done
  awk '/^down/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                 print v["frames"], v["random_drops"], v["queue_drops"], v["oversize"] }' "$work/link.stats"
}

# bench_start_nginx NS NAME ROOT ADDRESS PORT: nginx in a namespace, logging the bytes it sent.
bench_start_nginx() {
  local ns=$1 name=$2 www=$3 address=$4 port=$5 dir=$work/$2
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log;
user root;
events { worker_connections 256; }
http {
  log_format bench '\$request_method \$status \$bytes_sent';
  access_log $dir/access.log bench;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { application/octet-stream bin; }
  sendfile on;
  server {
    listen $address:$port;
    root $www;
    location / { }
    # The same files from a mirror that limits every connection's rate.
    location /limited/ { alias $www/; limit_rate $limit_rate; }
  }
}
CONF
  touch "$dir/access.log"
  ip netns exec "$ns" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" || return 1
  for _ in $(seq 50); do
    ip netns exec "$ns" curl -s -o /dev/null "http://$address:$port/" && return 0
    sleep 0.1
  done
  echo "nginx $name did not come up" >&2
  return 1
}

bench_stop_nginx() {
  local pidfile=$work/$1/nginx.pid
  [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  rm -f "$pidfile"
}

# Server-side byte counters: an nft counter on the server namespace's output per server port.
# bench_add_counter NS NAME PORT
bench_add_counter() {
  local ns=$1 name=$2 port=$3
  ip netns exec "$ns" nft list table inet bench >/dev/null 2>&1 ||
    ip netns exec "$ns" nft 'add table inet bench; add chain inet bench out { type filter hook output priority 0; policy accept; }'
  ip netns exec "$ns" nft "add counter inet bench $name; add rule inet bench out tcp sport $port counter name $name"
}

# TCP payload bytes the server has sent (retransmissions included): the counter's IP bytes less
# 52 header bytes (IPv4 20, TCP 20, timestamps 12) per packet; the kernel counts a segmentation
# batch as one packet with one header, which the same subtraction handles.
bench_read_counter() {
  ip netns exec "$1" nft list counter inet bench "$2" |
    awk '/packets/ { for (i = 1; i < NF; i++) { if ($i == "packets") p = $(i+1); if ($i == "bytes") b = $(i+1) } }
         END { printf "%d\n", b - 52 * p }'
}

# Sum of nginx's $bytes_sent over the log lines after the first $2.
bench_nginx_bytes() {
  awk -v skip="$2" 'NR > skip { s += $3 } END { printf "%d\n", s }' "$work/$1/access.log"
}

bench_nginx_lines() { wc -l <"$work/$1/access.log"; }

# The clients, each run in the client namespace; each prints "SECONDS" or fails.
# Ours: the time the exe measures from Start() to the last byte written (Wine's start-up is not the
# engine's). Besides, $work/ours-extra gets "COMPLETE_SECONDS EXE_CPU WINESERVER_CPU": the time until
# the downloader reported completion (hashing the file for the cache record included) and the CPU
# seconds of the exe and of the wineserver during the run.
bench_wineserver_pid() {
  local p
  for p in $(ip netns pids "$cli_ns"); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in wineserver*) echo "$p"; return 0 ;; esac
  done
  return 1
}

bench_cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"; }

bench_run_ours() {
  local url=$1 out=$2 winout line ws ws0 ws1
  shift 2
  winout="Z:${out//\//\\}\\"
  ws=$(bench_wineserver_pid) || { echo "no wineserver in the client namespace" >&2; return 1; }
  ws0=$(bench_cpu_seconds "$ws")
  line=$(ip netns exec "$cli_ns" env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    /usr/bin/time -f '%U %S' -o "$work/ours-cpu" timeout 1800 wine "$bench_exe" "$url" "$winout" --md5 "$ours_md5" "$@" 2>>"$work/clients.log") ||
    return 1
  ws1=$(bench_cpu_seconds "$ws")
  echo "$line" >>"$work/clients.log"
  awk -v line="$line" -v ws="$(awk -v a="$ws0" -v b="$ws1" 'BEGIN { printf "%.3f", b - a }')" '
    END { match(line, /seconds=[0-9.]+/); done = substr(line, RSTART + 8, RLENGTH - 8)
          printf "%s %.3f %s\n", done, $1 + $2, ws }' "$work/ours-cpu" >"$work/ours-extra"
  sed -n 's/.*transfer_seconds=\([0-9.]*\).*/\1/p' <<<"$line"
}

# Ours, killed with SIGKILL once it reports PERCENT % and then started again on the same folder, as
# when the machine goes down mid-download: bench_run_ours_killed URL OUT PERCENT prints the seconds
# of both runs together (Start() to the kill, then Start() to the last byte).
bench_run_ours_killed() {
  local url=$1 out=$2 percent=$3 winout pid p killed_at="" second
  winout="Z:${out//\//\\}\\"
  : >"$work/progress"
  ip netns exec "$cli_ns" env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    timeout 1800 wine "$bench_exe" "$url" "$winout" --md5 "$ours_md5" --progress 2>"$work/progress" >/dev/null &
  pid=$!
  for _ in $(seq 18000); do
    killed_at=$(awk -v p="$percent" '$1 == "progress" && $3 >= p { print $2; exit }' "$work/progress")
    [ -n "$killed_at" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  # The exe is a process of its own below the wine script: kill it, by its id, where it runs.
  for p in $(ip netns pids "$cli_ns"); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'bench_download\.exe' && kill -9 "$p" 2>/dev/null
  done
  wait "$pid" 2>/dev/null || true
  [ -n "$killed_at" ] || { echo "the first run never reached $percent %" >&2; return 1; }
  [ -f "$out/big.bin.resume" ] || { echo "the killed run left no resume record" >&2; return 1; }
  second=$(bench_run_ours "$url" "$out") || return 1
  # The completion time of both runs too, not of the second alone.
  awk -v a="$killed_at" '{ $1 = sprintf("%.3f", $1 + a); print }' "$work/ours-extra" >"$work/ours-extra.both" &&
    mv "$work/ours-extra.both" "$work/ours-extra"
  echo "$killed_at $second" >>"$work/clients.log"
  awk -v a="$killed_at" -v b="$second" 'BEGIN { printf "%.3f\n", a + b }'
}

# curl resumes by being started again with -C -: its own --retry sleeps at least a second per
# retry, which would measure the sleeping.
bench_run_curl() {
  local url=$1 out=$2 times
  times=$(ip netns exec "$cli_ns" bash -c '
    start=$EPOCHREALTIME
    for try in $(seq 300); do
      timeout 1800 curl -s -S -C - -o "$2/big.bin" "$1" 2>>"$3" && { echo "$start $EPOCHREALTIME"; exit 0; }
    done
    exit 1' _ "$url" "$out" "$work/clients.log") || return 1
  awk '{ printf "%.3f\n", $2 - $1 }' <<<"$times"
}

# aria2c -x2 -s2 as it comes, but with unlimited tries: its default of 5 gives up on a server that
# drops every connection.
bench_run_aria2c() {
  local url=$1 out=$2 times
  times=$(ip netns exec "$cli_ns" bash -c '
    start=$EPOCHREALTIME
    timeout 1800 aria2c -q -x2 -s2 --max-tries=0 --allow-overwrite=true -d "$2" -o big.bin "$1" >>"$3" 2>&1 &&
      echo "$start $EPOCHREALTIME"' _ "$url" "$out" "$work/clients.log") || return 1
  awk '{ printf "%.3f\n", $2 - $1 }' <<<"$times"
}

median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ratio A B with `digits` decimals; "nan" when either is missing.
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (a == "nan" || b == "nan" || b + 0 == 0) print "nan"; else printf "%.*f\n", d, a / b }'; }
