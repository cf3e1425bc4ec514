# shellcheck shell=bash
# The shipped deployment started on a test machine: server instances on loopback and nginx with
# the shipped site in a private prefix. Sourced by tests/deploy/run.sh and bench/server, after
# scripts/lib/servers.sh.
talvo_deploy_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
talvo_deploy_site=$talvo_deploy_dir/../../deploy/nginx/talvo-server.conf

# talvo_deploy_db_engine: postgresql once the PostgreSQL engine and its test cluster script are
# there, else sqlite; TALVO_DEPLOY_DB=sqlite|postgresql chooses.
talvo_deploy_db_engine() {
  if [ -n "${TALVO_DEPLOY_DB:-}" ]; then
    echo "$TALVO_DEPLOY_DB"
  elif [ -f "$talvo_deploy_dir/../../scripts/lib/postgres.sh" ]; then
    echo postgresql
  else
    echo sqlite
  fi
}

# talvo_deploy_start_db ENGINE WORK: sets talvo_deploy_db to what the instances get as --db.
talvo_deploy_start_db() {
  case $1 in
    sqlite) talvo_deploy_db=$2/events.db ;;
    postgresql)
      # shellcheck source=/dev/null
      source "$talvo_deploy_dir/../../scripts/lib/postgres.sh"
      # The cluster's own folder under /tmp: its unprivileged owner cannot reach a private WORK.
      talvo_pg_start || return 1
      echo "$TALVO_PG_DIR" >"$2/pg-dir"
      talvo_deploy_db=$TALVO_TEST_PG_URI ;;
    *) echo "unknown database engine '$1'" >&2; return 1 ;;
  esac
}

talvo_deploy_stop_db() {
  if [ "$1" = postgresql ] && [ -f "$2/pg-dir" ]; then
    local dir
    dir=$(cat "$2/pg-dir")
    talvo_pg_stop "$dir"
    rm -rf "$dir" "$2/pg-dir"
  fi
  return 0
}

# talvo_deploy_start_instance VAR WORK SERVER [OPTIONS...]: one instance on a free loopback
# port with the database of talvo_deploy_start_db; sets VAR (port) and VAR_PID.
talvo_deploy_start_instance() {
  local var=$1 work=$2 server=$3
  shift 3
  talvo_start_listener "$var" "$work/$var.log" \
    "$server" --listen 127.0.0.1:0 --db "$talvo_deploy_db" --trusted-proxy 127.0.0.1 "$@"
}

# talvo_deploy_start_nginx WORK HTTP_PORT TLS_PORT UPSTREAM_1 UPSTREAM_2: makes a certificate for
# 127.0.0.1 and localhost (WORK/tls/cert.pem), renders the shipped site into WORK/nginx and runs
# nginx in the foreground of a background job (pid in talvo_deploy_nginx_pid); the site's access
# log is WORK/nginx/access.log. The main file stands in for Debian's /etc/nginx/nginx.conf.
talvo_deploy_start_nginx() {
  local work=$1 http=$2 tls=$3 up1=$4 up2=$5
  local dir=$work/nginx
  mkdir -p "$dir/tmp" "$work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null || return 1
  "$talvo_deploy_dir/render_site.sh" "$talvo_deploy_site" "$dir/site.conf" "$http" "$tls" "$up1" "$up2" \
    "$work/tls/cert.pem" "$work/tls/key.pem" "$dir/access.log" || return 1
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"  # workers keep access to the private folders
  cat >"$dir/nginx.conf" <<CONF
$user
worker_processes 2;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  include $dir/site.conf;
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" \
    -g "daemon off; pid $dir/nginx.pid; error_log $dir/error.log;" >>"$dir/error.log" 2>&1 &
  talvo_deploy_nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$http/" && return 0
    kill -0 "$talvo_deploy_nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nginx did not come up (see $dir/error.log):" >&2
  cat "$dir/error.log" >&2
  return 1
}
