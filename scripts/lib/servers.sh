# Starting and stopping the real servers the tests and the demo use: nginx for downloads, our
# server for packages and events, and the fault server. Sourced by scripts and test runners.

talvo_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# talvo_start_nginx WORKDIR ROOT PORT [RATE]: serves ROOT on 127.0.0.1:PORT (byte ranges
# included), each connection limited to RATE (such as 2m) when given.
talvo_start_nginx() {
  local work=$1 root=$2 port=$3 rate=${4:-0}
  mkdir -p "$work/tmp"
  chmod -R a+rX "$root" 2>/dev/null || true
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
user root;
events { worker_connections 256; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { application/octet-stream exe bin; }
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $root;
    limit_rate $rate;
    location / { }
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" -e "$work/error.log" || return 1
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "nginx did not come up on port $port" >&2
  return 1
}

talvo_stop_nginx() {
  local work=$1
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  rm -f "$work/nginx.pid"
}

# talvo_start_listener VAR LOG COMMAND...: starts a program that prints "listening HOST:PORT"
# first, waits for that line and stores the port in VAR and the pid in VAR_PID.
talvo_start_listener() {
  local var=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    local line
    line=$(head -n 1 "$log" 2>/dev/null)
    case "$line" in
      listening*)
        printf -v "$var" '%s' "${line##*:}"
        printf -v "${var}_PID" '%s' "$pid"
        return 0 ;;
    esac
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$* did not start (see $log)" >&2
  kill "$pid" 2>/dev/null
  return 1
}
