#!/usr/bin/env bash
# A throw-away PostgreSQL 15 on 127.0.0.1 for the tests and benchmarks.
#   pg-test-server.sh start STATE_DIR   initdb into STATE_DIR/data, start on a free port, wait until it
#                                       answers, write the connection URL to STATE_DIR/dsn and print it
#   pg-test-server.sh stop STATE_DIR    stop the server and remove STATE_DIR
# The server refuses to run as root, so when started by root it runs as the `postgres` system user.
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
cmd=${1:?usage: pg-test-server.sh start|stop STATE_DIR}
state=${2:?usage: pg-test-server.sh start|stop STATE_DIR}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
  if [ -f "$state/dsn" ] && as_owner "$bin/pg_ctl" -D "$state/data" status >/dev/null 2>&1; then
    cat "$state/dsn"; exit 0
  fi
  rm -rf "$state"; mkdir -p "$state"
  # A private directory the server's user owns; the socket goes there too, never into /var/run.
  run=$(mktemp -d /tmp/pg-test.XXXXXX)
  chmod 700 "$run"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$run"; fi
  echo "$run" > "$state/run_dir"
  as_owner "$bin/initdb" -D "$run/data" -U postgres -A trust --no-sync -E UTF8 --locale=C >"$state/initdb.log" 2>&1
  # A free port: try random ones until a server starts (another run may take a port between look and start).
  started=""
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && continue
    if as_owner "$bin/pg_ctl" -D "$run/data" -l "$run/server.log" -w -t 60 \
        -o "-h 127.0.0.1 -p $port -k $run -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=100" \
        start >"$state/pg_ctl.log" 2>&1; then
      started=1; break
    fi
  done
  [ -n "$started" ] || { cat "$run/server.log" >&2; exit 1; }
  for _ in $(seq 1 100); do
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.1
  done
  dsn="postgresql://postgres@127.0.0.1:$port/postgres"
  echo "$dsn" > "$state/dsn"
  echo "$dsn"
  ;;
stop)
  if [ -f "$state/run_dir" ]; then
    run=$(cat "$state/run_dir")
    as_owner "$bin/pg_ctl" -D "$run/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$run"
  fi
  rm -rf "$state"
  ;;
*) echo "usage: pg-test-server.sh start|stop STATE_DIR" >&2; exit 2 ;;
esac
