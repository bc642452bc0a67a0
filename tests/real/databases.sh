#!/usr/bin/env bash
# The panel's database operations against a real MariaDB that this script starts itself: a
# fresh data directory from mariadb-install-db and mariadbd on a private socket, no network.
# The panel's client finds that socket through a ~/.my.cnf in the scratch HOME, so the SQL that
# runs is exactly what the panel generates. The host's MariaDB and /etc are not touched.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
tool="$(dirname "$ZV_BINARY")/zv-real-db"
[ -x "$tool" ] || { echo "FAIL zv-real-db not built next to $ZV_BINARY"; exit 1; }
. "$(dirname "$0")/lib/mariadb.sh"

T=$(mktemp -d /tmp/zv-real-db.XXXXXX)
fails=0
cleanup() {
  stop_mariadb
  rm -rf "$T"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/check.sh"

mkdir -p "$T/home/etc" "$T/home/var"
start_mariadb "$T" || exit 1

panel() { "$tool" "$T/home" "$@"; }
# Root's view of the server, as an independent witness.
sql() { mariadb -N -B -e "$1" 2>&1; }
# Logs in as a database user over the socket, the password only in the environment.
login_as() {  # user password [database]
  MYSQL_PWD=$2 mariadb --no-defaults --socket="$SOCK" -u"$1" -N -B -e 'SELECT CURRENT_USER()' ${3:+"$3"} 2>&1
}

# --- a database whose password holds every character that could end a string or a statement
HOSTILE_PW=$'x\'y\\z"w;--
1 OR 1=1 `#'
if ZV_PW=$HOSTILE_PW panel create "" shop shopuser "" shop shop.example.com; then ok "create shop"; else bad "create shop"; fi
check "shop exists on the server" test "$(sql "SHOW DATABASES LIKE 'shop'")" = shop
check "shopuser logs in with the hostile password" test "$(login_as shopuser "$HOSTILE_PW" shop)" = "shopuser@localhost"
check "a near password is refused" test "$(login_as shopuser "x'y\\z" shop | grep -c 'Access denied')" = 1
seen=$(MYSQL_PWD=$HOSTILE_PW mariadb --no-defaults --socket="$SOCK" -ushopuser -N -B -e 'SHOW DATABASES' 2>&1 | grep -vx information_schema | tr '\n' ' ')
check "shopuser sees only its database ($seen)" test "$seen" = "shop "
check "utf8mb4 by default" \
  test "$(sql "SELECT CONCAT(default_character_set_name,' ',default_collation_name) FROM information_schema.schemata WHERE schema_name='shop'")" = "utf8mb4 utf8mb4_unicode_ci"
check "recorded with owner and site" grep -q '"site": "shop.example.com"' "$T/home/etc/state.json"
check "no password in the state" bash -c "! grep -q 'OR 1=1' '$T/home/etc/state.json'"

# --- character sets map to their collations on the real server
# (MariaDB 10.11 reports utf8 as its real name, utf8mb3.)
while read -r asked want; do
  name="cs_${asked}"
  ZV_PW=password1 panel create "" "$name" "" "$asked" >/dev/null 2>&1 || bad "create $name"
  check "charset $asked -> $want" \
    test "$(sql "SELECT CONCAT(default_character_set_name,' ',default_collation_name) FROM information_schema.schemata WHERE schema_name='$name'")" = "$want"
done <<'EOF2'
cp1251 cp1251 cp1251_general_ci
latin1 latin1 latin1_swedish_ci
utf8 utf8mb3 utf8mb3_general_ci
koi8r utf8mb4 utf8mb4_unicode_ci
EOF2

# --- hostile names are refused with the rule's message, and nothing reaches the server
before=$(sql "SELECT COUNT(*) FROM information_schema.schemata"); users_before=$(sql "SELECT COUNT(*) FROM mysql.user")
while IFS= read -r name; do
  out=$(ZV_PW=password1 panel create "" "$name" "" "" 2>&1)
  check "name refused: $(printf %q "$name")" test "$out" = "Имя базы: латиница, цифры и _"
done <<'EOF'
x`; DROP DATABASE shop; --
shop' OR '1'='1
a b
my-db
база
information_schema.tables
EOF
for user in "u'@'%" "root" "x\`y" "a b"; do
  out=$(ZV_PW=password1 panel create "" okname "$user" "" 2>&1)
  check "user refused: $(printf %q "$user")" test -n "$out"
done
check "no schema appeared" test "$(sql "SELECT COUNT(*) FROM information_schema.schemata")" = "$before"
check "no account appeared" test "$(sql "SELECT COUNT(*) FROM mysql.user")" = "$users_before"
out=$(ZV_PW=password1 panel create "" mysql someuser "" 2>&1)
check "the server's own schema is refused" test "$out" = "База mysql уже есть на сервере"
out=$(ZV_PW=password1 panel create "" shop "" "" 2>&1)
check "a recorded name is refused" test "$out" = "База shop уже есть"
check "root still logs in" test "$(sql 'SELECT CURRENT_USER()')" = "root@localhost"

# --- a shared user: a second database sets its password; dropping the first keeps the user
ZV_PW=second-pass panel create "" blog shopuser "" >/dev/null || bad "create blog"
check "the shared user logs in with the new password" test "$(login_as shopuser second-pass blog)" = "shopuser@localhost"
check "the old password stopped working" test "$(login_as shopuser "$HOSTILE_PW" | grep -c 'Access denied')" = 1
panel drop shop 1 || bad "drop shop"
check "shop dropped" test -z "$(sql "SHOW DATABASES LIKE 'shop'")"
check "the user survives while blog uses it" test "$(sql "SELECT COUNT(*) FROM mysql.user WHERE user='shopuser'")" = 1
panel drop blog 1 || bad "drop blog"
check "the user goes with its last database" test "$(sql "SELECT COUNT(*) FROM mysql.user WHERE user='shopuser'")" = 0
check "both records gone" bash -c "! '$tool' '$T/home' names | grep -qx -e shop -e blog"
out=$(panel drop blog 1 2>&1)
check "dropping again answers not found" test "$out" = "База не найдена"

# --- password change: what logs in afterwards
ZV_PW=first-pass panel create "" app appuser "" >/dev/null || bad "create app"
NEWPW=$'new\'pw\\with"quotes\nand a line'
set_pw=$(ZV_PW=$NEWPW panel password app)
check "password answered as set" test "$set_pw" = "$NEWPW"
check "the new password logs in" test "$(login_as appuser "$NEWPW" app)" = "appuser@localhost"
check "the old one does not" test "$(login_as appuser first-pass app | grep -c 'Access denied')" = 1
gen=$(ZV_PW= panel password app)
check "an empty password gives 16 fresh characters" test "${#gen}" = 16
check "the generated password logs in" test "$(login_as appuser "$gen" app)" = "appuser@localhost"

# --- sizes grow with rows
MYSQL_PWD=$gen mariadb --no-defaults --socket="$SOCK" -uappuser app -e \
  "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(200)) ENGINE=InnoDB; INSERT INTO t (v) VALUES ('a')"
size_before=$(panel sizes "" | awk -F'\t' '$1=="app"{print $2}')
MYSQL_PWD=$gen mariadb --no-defaults --socket="$SOCK" -uappuser app -e \
  "INSERT INTO t (v) SELECT REPEAT('x',200) FROM seq_1_to_20000; ANALYZE TABLE t" >/dev/null
size_after=$(panel sizes "" | awk -F'\t' '$1=="app"{print $2}')
check "sizes are numbers ($size_before -> $size_after)" test -n "$size_before" -a -n "$size_after"
check "the size grew with rows" test "${size_after:-0}" -gt "${size_before:-0}"
out=$(ZV_PW=password1 panel create nosuch x "" "" 2>&1)
check "an unknown server is refused" test "$out" = "Нет сервера БД nosuch"

echo "databases: $fails failed"
[ $fails = 0 ]
