#!/usr/bin/env bash
# php.ini settings saved through the panel's API (demo mode, a copy of Debian's php.ini under
# the scratch root) and read back by the real PHP 8.2: the values saved are the values PHP
# uses, a value with a line break changes nothing, and the file still passes "php-fpm8.2 -t".
# Everything lives in a temporary directory; the host's PHP configuration is only read.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"

if ! command -v php8.2 >/dev/null || ! command -v php-fpm8.2 >/dev/null || ! command -v curl >/dev/null; then
  apt-get install -y -q --no-install-recommends php8.2-fpm php8.2-cli curl >/dev/null
fi

T=$(mktemp -d /tmp/zv-real-php.XXXXXX)
PID=
fails=0
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/check.sh"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ROOT="$T/zenivolta-demo-root"
INI="$ROOT/etc/php/8.2/fpm/php.ini"
PASS=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

TMPDIR=$T "$ZV_BINARY" -demo passwd "$PASS" >/dev/null 2>"$T/passwd.log" || { bad "set the demo password"; cat "$T/passwd.log"; exit 1; }
mkdir -p "$(dirname "$INI")"
cp /etc/php/8.2/fpm/php.ini "$INI"
TMPDIR=$T "$ZV_BINARY" -demo -http -listen "127.0.0.1:$PORT" >"$T/panel.log" 2>&1 &
PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done

api() {  # action, body
  curl -s -b "$T/jar" -H 'Content-Type: application/json' -H 'X-Zenivolta: 1' \
    --data-binary "$2" "http://127.0.0.1:$PORT/api/$1"
}
curl -s -c "$T/jar" -H 'Content-Type: application/json' \
  --data-binary "{\"user\":\"admin\",\"password\":\"$PASS\"}" "http://127.0.0.1:$PORT/api/login" >"$T/login.json"
check "login" grep -q '"ok":true' "$T/login.json"

# What the panel shows before any change is what Debian's file says.
shown=$(api php.ini '{"version":"8.2"}')
check "php.ini shows Debian's memory_limit" grep -q '"memory_limit":"128M"' <<<"$shown"
check "php.ini shows the commented timezone as empty" grep -q '"date.timezone":""' <<<"$shown"

saved=$(api php.ini.save '{"version":"8.2","values":{"memory_limit":"384M","date.timezone":"Europe/Moscow","max_input_vars":"3000","short_open_tag":"On","post_max_size":"5\nauto_prepend_file = /tmp/evil.php","extension":"/tmp/evil.so"}}')
check "php.ini.save answers ok" grep -q '"ok":true' <<<"$saved"

phpget() { php8.2 -c "$INI" -r "echo ini_get('$1');" 2>/dev/null; }
check "PHP reads memory_limit" [ "$(phpget memory_limit)" = 384M ]
check "PHP reads the uncommented date.timezone" [ "$(phpget date.timezone)" = Europe/Moscow ]
check "PHP reads max_input_vars" [ "$(phpget max_input_vars)" = 3000 ]
check "PHP reads short_open_tag" [ "$(phpget short_open_tag)" = 1 ]
check "a value with a line break is dropped" [ "$(phpget post_max_size)" = 8M ]
check "no line of it reaches the file" [ -z "$(grep evil "$INI")" ]
check "settings left alone keep Debian's values" [ "$(phpget upload_max_filesize)" = 2M ]
rc=0
out=$(php-fpm8.2 -t -c "$INI" 2>&1) || rc=$?
check "php-fpm8.2 -t accepts the file" [ "$rc" = 0 -a -z "$(grep 'syntax error' <<<"$out")" ]

back=$(api php.ini '{"version":"8.2"}')
check "php.ini shows the saved values" grep -q '"memory_limit":"384M"' <<<"$back"
check "a version that is not installed is refused" grep -q '"error":"PHP 7.4 не установлен"' \
  <<<"$(api php.ini.save '{"version":"7.4","values":{"memory_limit":"1G"}}')"

echo "php_ini: $fails failed"
[ $fails = 0 ]
