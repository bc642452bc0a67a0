#!/usr/bin/env bash
# Container database servers, run by the panel's own code with the real command runner. No
# Docker engine runs on these machines: docker-standin/docker, first on the search path, starts
# a real mariadbd on the published loopback port (what proves the panel's side: arguments,
# passwords only in the environment, the first-start watch, databases, dumps and imports,
# ports, deletion). MySQL images are served by that same mariadbd, so for them only the
# arguments are checked. The real docker client without a daemon proves the error path.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
tool="$(dirname "$ZV_BINARY")/zv-real-db"
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$tool" ] || { echo "FAIL zv-real-db not built next to $ZV_BINARY"; exit 1; }
if ! [ -x /usr/sbin/mariadbd ] || ! command -v mariadb >/dev/null; then
  apt-get install -y -q --no-install-recommends mariadb-server mariadb-client >/dev/null
fi
REAL_DOCKER=$(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v docker || true)

T=$(mktemp -d /tmp/zv-real-dbs.XXXXXX)
fails=0
export ZV_DOCKER_STATE=$T/docker ZV_ROOT=$T/root HOME=$T
mkdir -p "$T/home/etc" "$T/home/var" "$T/root" "$T/bin"
cleanup() {
  for p in "$ZV_DOCKER_STATE"/*.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done
  sleep 0.5
  rm -rf "$T"
}
trap cleanup EXIT
. "$(dirname "$0")/lib/check.sh"
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for p in 3307 3308; do
  if port_open $p; then echo "SKIP databases_servers: port $p is in use on this machine"; exit 0; fi
done

# The tool keeps the search path it is given, so the stand-in first on it shadows any docker.
panel() { PATH="$here/docker-standin:$PATH" "$tool" "$T/home" "$@"; }
rootpass() { sed -n "/\"name\": \"$1\"/,/root_pass/s/.*\"root_pass\": \"\\(.*\\)\".*/\\1/p" "$T/home/etc/state.json"; }

out=$(panel server-create mariadb 10.11 2>&1)
check "mariadb 10.11 started on 3307 ($out)" test "$out" = "$(printf 'mariadb1011\t3307\t')"
check "its notice" grep -qx $'info\tСервер БД mariadb 10.11 запущен на порту 3307' <(panel notices)
PW=$(rootpass mariadb1011)
check "a 24-character root password" test "${#PW}" = 24
check "root logs in from outside over TCP" test "$(MYSQL_PWD=$PW mariadb --no-defaults -h127.0.0.1 -P3307 -uroot -N -B -e 'SELECT 1' 2>&1)" = 1
check "no call carried a password" bash -c "! grep -qF -- '$PW' '$ZV_DOCKER_STATE/calls'"
check "the run named the variable only" grep -q -- "-e MARIADB_ROOT_PASSWORD -v /var/lib/zenivolta-db/mariadb1011:/var/lib/mysql mariadb:10.11 --character-set-server=utf8mb4" "$ZV_DOCKER_STATE/calls"
check "restart policy" test "$(cat "$ZV_DOCKER_STATE/restart")" = unless-stopped
check "data directory 0700" test "$(stat -c %a "$ZV_ROOT/var/lib/zenivolta-db/mariadb1011")" = 700

# A database on the container server, used from outside like a site would.
APW=$'app\'pw\\"; --'
ZV_PW=$APW panel create mariadb1011 shopdb shopuser "" || bad "create on the container server"
check "the user logs in over TCP" test "$(MYSQL_PWD=$APW mariadb --no-defaults -h127.0.0.1 -P3307 -ushopuser -N -B shopdb -e 'SELECT CURRENT_USER()' 2>&1)" = "shopuser@%"
MYSQL_PWD=$APW mariadb --no-defaults -h127.0.0.1 -P3307 -ushopuser shopdb -e "CREATE TABLE t (v VARCHAR(20)); INSERT INTO t VALUES ('zenivolta-row')"
panel dump mariadb1011 shopdb "$T/shopdb.sql" >/dev/null || bad "dump"
check "the dump holds the row" grep -q zenivolta-row "$T/shopdb.sql"
MYSQL_PWD=$APW mariadb --no-defaults -h127.0.0.1 -P3307 -ushopuser shopdb -e "DROP TABLE t"
panel import mariadb1011 shopdb "$T/shopdb.sql" >/dev/null || bad "import"
check "the import brought it back" test "$(MYSQL_PWD=$APW mariadb --no-defaults -h127.0.0.1 -P3307 -ushopuser -N -B shopdb -e 'SELECT v FROM t' 2>&1)" = zenivolta-row
check "sizes on the container server" test "$(panel sizes mariadb1011 | awk -F'\t' '$1=="shopdb"{print ($2>0)}')" = 1

list=$(panel server-list)
check "the list shows it running with one database" grep -q '{"active":true,"dbs":1,"error":"","host":"127.0.0.1","name":"mariadb1011","port":3307,"status":"","title":"MariaDB 10.11","type":"mariadb","version":"10.11"}' <<<"$list"
panel server-action mariadb1011 stop 0 || bad "stop"
check "stopped: not active" grep -q '"active":false,"dbs":1,"error":"","host":"127.0.0.1","name":"mariadb1011"' <<<"$(panel server-list)"
out=$(ZV_PW=password1 panel create mariadb1011 other "" "" 2>&1)
check "creation on a stopped server fails and records nothing" bash -c "[ -n '$out' ] && ! '$tool' '$T/home' names | grep -qx other"
panel server-action mariadb1011 start 0 || bad "start"
for _ in $(seq 1 50); do MYSQL_PWD=$PW mariadb --no-defaults -h127.0.0.1 -P3307 -uroot -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
check "started again, data kept" test "$(MYSQL_PWD=$APW mariadb --no-defaults -h127.0.0.1 -P3307 -ushopuser -N -B shopdb -e 'SELECT v FROM t' 2>&1)" = zenivolta-row

out=$(panel server-action mariadb1011 delete 1 2>&1)
check "a server with databases is not deleted" test "$out" = "На сервере есть базы — сначала удалите их"
panel drop shopdb 1 || bad "drop shopdb"
panel server-action mariadb1011 delete 0 || bad "delete"
check "its port is closed" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/3307) 2>/dev/null"
check "the data directory stays without data" test -d "$ZV_ROOT/var/lib/zenivolta-db/mariadb1011/mysql"

out=$(panel server-create mysql 8.4 2>&1)
check "the freed port is reused ($out)" test "$out" = "$(printf 'mysql84\t3307\t')"
check "mysql images: their variable and image" grep -q -- "-e MYSQL_ROOT_PASSWORD -v /var/lib/zenivolta-db/mysql84:/var/lib/mysql mysql:8.4 " "$ZV_DOCKER_STATE/calls"
check "mysql images: their client" grep -q -- "exec -i -e MYSQL_PWD zeni-db-mysql84 mysql -uroot -N -B" "$ZV_DOCKER_STATE/calls"
panel server-action mysql84 delete 1 || bad "delete mysql84 with data"
check "data removed with data" test ! -e "$ZV_ROOT/var/lib/zenivolta-db/mysql84"

# The real docker client with no engine behind it.
if [ -n "$REAL_DOCKER" ] && ! "$REAL_DOCKER" info >/dev/null 2>&1; then
  ln -s "$REAL_DOCKER" "$T/bin/docker"
  out=$(PATH="$T/bin:$PATH" "$tool" "$T/home" server-create mariadb 11.4 2>&1)
  check "without an engine the start fails ($out)" test "$out" = "$(printf 'mariadb114\t3307\terror')"
  check "with an error notice" grep -q $'^error\tСервер БД mariadb 11.4 не запущен: docker: ' <(panel notices)
  check "and the error kept for the console" grep -q '"error": "docker: ' "$T/home/etc/state.json"
else
  echo "skip the no-engine check: no docker client, or an engine answers"
fi

echo "databases_servers: $fails failed"
[ $fails = 0 ]
