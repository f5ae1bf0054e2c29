# A throw-away PostgreSQL server on loopback for the tests. Sourced.
#
# pg_start exports:
#   TROV_TEST_PG_URL   the server's URL without a database name (tests create their
#                      own databases and append "/name")
#   TROV_TEST_PG_CTL   a script that stops ("stop") or starts ("start") this same
#                      server, for the tests of a server restart in mid-run
# The port is TROV_TEST_PG_PORT, or else a free one, so that several checkouts on
# one machine can test at the same time. fsync is off (the tests measure no disk)
# unless TROV_TEST_PG_FSYNC says "on" (benchmarks of commits that wait for it).

pg_free_port() {
  "${PY:-python3}" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

pg_start() {
  local bin
  bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$bin" ]; then
    echo "PostgreSQL server binaries not found" >&2
    return 1
  fi
  PG_PORT="${TROV_TEST_PG_PORT:-$(pg_free_port)}"
  PG_DIR="$(mktemp -d /tmp/trov-pg.XXXXXX)"
  local runas=()
  if [ "$(id -u)" -eq 0 ]; then
    # The server refuses to run as root.
    chown postgres:postgres "$PG_DIR"
    runas=(runuser -u postgres --)
  fi
  "${runas[@]}" "$bin/initdb" -D "$PG_DIR/data" -A trust -U postgres >/dev/null
  PG_BIN="$bin"
  PG_RUNAS=("${runas[@]}")
  # The control script repeats the start options, so a restarted server is the
  # same server.
  cat >"$PG_DIR/ctl" <<EOF
#!/usr/bin/env bash
set -euo pipefail
case "\${1:-}" in
  start) exec ${runas[*]} "$bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/log" -w start \\
           -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c fsync=${TROV_TEST_PG_FSYNC:-off} -c max_connections=300" ;;
  stop) exec ${runas[*]} "$bin/pg_ctl" -D "$PG_DIR/data" -m fast -w stop ;;
  *) echo "usage: \$0 start|stop" >&2; exit 2 ;;
esac
EOF
  chmod 755 "$PG_DIR/ctl"
  "$PG_DIR/ctl" start >/dev/null
  export TROV_TEST_PG_URL="postgres://postgres@127.0.0.1:$PG_PORT"
  export TROV_TEST_PG_CTL="$PG_DIR/ctl"
}

pg_stop() {
  if [ -n "${PG_DIR:-}" ] && [ -d "$PG_DIR/data" ]; then
    "$PG_DIR/ctl" stop >/dev/null 2>&1 || true
    rm -rf "$PG_DIR"
  fi
}
