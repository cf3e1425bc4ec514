# A private PostgreSQL 15 cluster for the tests: its own data folder, socket folder and free
# port, run by an unprivileged user (PostgreSQL refuses to run as root). Sourced by scripts.
#
#   talvo_pg_start [DIR] initialises (once) and starts a cluster in DIR, creates the database
#                        `talvo`, exports TALVO_TEST_PG_URI (a libpq URI for it) and sets
#                        TALVO_PG_DIR=DIR. Without DIR, a new folder under $TMPDIR is used.
#                        When run as root, every folder above DIR must be open to others (o+x),
#                        since the cluster runs as the user talvo-pg.
#   talvo_pg_stop [DIR]  stops it (fast shutdown; DIR defaults to TALVO_PG_DIR); DIR stays for
#                        the next start
#   talvo_pg_uri DIR     prints the URI of a cluster started in DIR

TALVO_PG_BIN=${TALVO_PG_BIN:-/usr/lib/postgresql/15/bin}
TALVO_PG_USER=${TALVO_PG_USER:-talvo-pg}

# Runs a command as the cluster's owner: as is when we are not root.
_talvo_pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$TALVO_PG_USER" -- "$@"
  else
    "$@"
  fi
}

_talvo_pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

talvo_pg_uri() {
  local dir
  dir=$(cd "$1" && pwd) || return 1
  [ -f "$dir/port" ] || { echo "talvo_pg_uri: no cluster started in $dir" >&2; return 1; }
  # The socket folder as the host: no TCP, no password, nothing reachable from elsewhere.
  echo "postgresql://talvo@/talvo?host=$dir/socket&port=$(cat "$dir/port")"
}

talvo_pg_start() {
  local dir=${1:-}
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/talvo-pg.XXXXXX") || return 1
    chmod 755 "$dir"
  fi
  [ -x "$TALVO_PG_BIN/postgres" ] || { echo "talvo_pg_start: no PostgreSQL in $TALVO_PG_BIN" >&2; return 1; }
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then
    if ! id -u "$TALVO_PG_USER" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
        "$TALVO_PG_USER" || return 1
    fi
    chown "$TALVO_PG_USER:" "$dir" || return 1
    if ! runuser -u "$TALVO_PG_USER" -- test -w "$dir"; then
      echo "talvo_pg_start: $TALVO_PG_USER cannot reach $dir (a parent folder is closed)" >&2
      return 1
    fi
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    talvo_pg_stop "$dir" >/dev/null 2>&1
  fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    rm -rf "$dir/data"
    _talvo_pg_as_owner "$TALVO_PG_BIN/initdb" -D "$dir/data" -U talvo -A trust -E UTF8 \
      --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  _talvo_pg_as_owner mkdir -p "$dir/socket" || return 1
  local port _
  for _ in 1 2 3; do
    port=$(_talvo_pg_free_port)
    # Socket only; enough connections for the tests' parallel stores; bounded start.
    if _talvo_pg_as_owner "$TALVO_PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-p $port -k $dir/socket -c listen_addresses= -c max_connections=200" start \
         >/dev/null; then
      echo "$port" > "$dir/port"
      break
    fi
    port=
  done
  if [ -z "$port" ]; then
    echo "talvo_pg_start: PostgreSQL did not start; see $dir/server.log" >&2
    tail -n 20 "$dir/server.log" >&2
    return 1
  fi
  for _ in $(seq 100); do
    "$TALVO_PG_BIN/pg_isready" -q -h "$dir/socket" -p "$port" && break
    sleep 0.1
  done
  if ! "$TALVO_PG_BIN/psql" -h "$dir/socket" -p "$port" -U talvo -d postgres -Atqc \
       "SELECT 1 FROM pg_database WHERE datname = 'talvo'" | grep -q 1; then
    "$TALVO_PG_BIN/createdb" -h "$dir/socket" -p "$port" -U talvo talvo || return 1
  fi
  TALVO_TEST_PG_URI=$(talvo_pg_uri "$dir") || return 1
  export TALVO_TEST_PG_URI
  TALVO_PG_DIR=$dir
}

talvo_pg_stop() {
  local dir=${1:-${TALVO_PG_DIR:?talvo_pg_stop DIR}}
  [ -f "$dir/data/postmaster.pid" ] || return 0
  _talvo_pg_as_owner "$TALVO_PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
}
