# A private MariaDB for real checks, sourced by tests/real/*.sh: a fresh data directory from
# mariadb-install-db and mariadbd on a socket inside the caller's scratch folder, no network.
# The panel's client finds that socket through a ~/.my.cnf in the scratch HOME, so the SQL and
# dump lines that run are exactly the panel's. The host's MariaDB and /etc are not touched.
#   start_mariadb DIR   sets SOCK, DB_PID and HOME=DIR; returns non-zero when it did not start
#   stop_mariadb        ends the server started here (by its id)
if ! command -v mariadbd >/dev/null && ! [ -x /usr/sbin/mariadbd ] || ! command -v mariadb >/dev/null; then
  apt-get install -y -q --no-install-recommends mariadb-server mariadb-client >/dev/null
fi
PATH=$PATH:/usr/sbin
DB_PID=

start_mariadb() {
  local dir=$1
  mkdir -p "$dir/data"
  SOCK=$dir/mysqld.sock
  if ! mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1; then
    echo "FAIL mariadb-install-db"; cat "$dir/install.log"; return 1
  fi
  mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$SOCK" --skip-networking \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/mysqld.err" &
  DB_PID=$!
  export HOME=$dir
  printf '[client]\nsocket=%s\n' "$SOCK" >"$HOME/.my.cnf"
  for _ in $(seq 1 100); do mariadb -N -B -e 'SELECT 1' >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "FAIL mariadbd did not start"; cat "$dir/mysqld.err"; return 1
}

stop_mariadb() {
  [ -n "$DB_PID" ] && kill "$DB_PID" 2>/dev/null && wait "$DB_PID" 2>/dev/null
  DB_PID=
}
