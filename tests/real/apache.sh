#!/usr/bin/env bash
# The Apache virtual hosts the panel renders, checked by Debian's own "apache2ctl -t" inside a
# copy of Debian's Apache configuration set up the way the panel sets it up (ports, the
# panel's include, the modules). The host's /etc/apache2 is only read.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
render="$(dirname "$ZV_BINARY")/zv-real-render"
[ -x "$render" ] || { echo "FAIL zv-real-render not built next to $ZV_BINARY"; exit 1; }
if ! command -v apache2ctl >/dev/null; then
  apt-get install -y -q --no-install-recommends apache2 >/dev/null
fi

T=$(mktemp -d /tmp/zv-real-apache.XXXXXX)
trap 'rm -rf "$T"' EXIT
fails=0
. "$(dirname "$0")/lib/check.sh"

cp -a /etc/apache2 "$T/apache2"
export APACHE_CONFDIR=$T/apache2
# What ensureApache writes and runs, with the site folder inside the copy.
printf '# ZENIVOLTA: Apache работает за nginx\nListen 127.0.0.1:8080\n' >"$T/apache2/ports.conf"
printf '# ZENIVOLTA\nServerName localhost\nIncludeOptional %s/*.conf\n' "$T/apache2/zenivolta" \
  >"$T/apache2/conf-available/zenivolta.conf"
mkdir -p "$T/apache2/zenivolta" "$T/www/shop/data/www/shop.test" "$T/varlog/shop"
a2enconf -q zenivolta >/dev/null
a2dissite -q 000-default >/dev/null
a2enmod -q proxy_fcgi setenvif rewrite remoteip headers expires mpm_event >/dev/null 2>&1
configtest() { apache2ctl -t 2>&1; }

out=$(configtest)
if [ "$out" = "Syntax OK" ]; then ok "base configuration accepted"; else bad "base configuration: $out"; fi

site() {  # site DOMAIN ALIASES-JSON
  printf '{"domain":"%s","aliases":%s,"user":"shop","root":"%s","mode":"php","php":"8.2","backend":"apache","index":"index.php index.html"}' \
    "$1" "$2" "$T/www/shop/data/www/shop.test"
}
for c in 'shop.test ["www.shop.test","shop.example"]' 'bare.test []'; do
  d=${c%% *}
  # Apache checks that the error log's folder exists: the panel makes it before the test
  # (root's logs' folder of the user), here under the temporary folder.
  if ! "$render" apache "$(site "$d" "${c#* }")" "$T/www/shop" |
    sed "s#/var/log/zenivolta/sites/#$T/varlog/#" >"$T/apache2/zenivolta/$d.conf"; then
    bad "render $d"
    continue
  fi
done
out=$(configtest)
if [ "$out" = "Syntax OK" ]; then ok "two rendered virtual hosts accepted"; else bad "rendered virtual hosts: $out"; fi
vhosts=$(apache2ctl -S 2>&1)
if grep -q "127.0.0.1:8080 *is a NameVirtualHost" <<<"$vhosts" && grep -q "alias shop.example" <<<"$vhosts" &&
  grep -q "port 8080 namevhost bare.test" <<<"$vhosts"; then
  ok "both sites are name-based hosts on 127.0.0.1:8080 with their aliases"
else
  bad "apache2ctl -S: $vhosts"
fi

# The check has teeth: a virtual host with a broken line is refused.
sed 's/^    ServerName .*/    NoSuchDirective on/' "$T/apache2/zenivolta/shop.test.conf" >"$T/apache2/zenivolta/broken.conf"
out=$(configtest)
if [ "$out" != "Syntax OK" ]; then ok "broken virtual host refused"; else bad "broken virtual host accepted"; fi
rm -f "$T/apache2/zenivolta/broken.conf"

[ $fails = 0 ]
