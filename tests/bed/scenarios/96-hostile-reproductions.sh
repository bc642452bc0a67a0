# A site user who wants root, one trick at a time and without racing (the links are planted
# before the administrator acts), on a fresh overlay. Each step is one way a root process could
# be led through a path the tenant controls: the file manager writing, creating, deleting,
# reading and changing modes through links; nginx opening the site's logs; a backup of a site
# root that is a link; extracting a device node; a restore importing another site's database;
# changing a site's root, adding a site and deleting one while data/www is a link. Every step
# judges only what matters: the files outside the tenant's reach are as they were, and nothing
# there was handed to the tenant. Whether the panel refuses or acts as the user (and fails) is
# its own choice; its texts are not checked.

. "$here/hostile.sh"

hxA=hx-repro.test
hxU=hxrepro
hxHome=/var/www/$hxU
hxR=$hxHome/data/www/$hxA
hxB=hx-other.test
hxBU=hxother

hxReproSites() {
  hxSite "$hxA" "$hxU"
  hxSite "$hxB" "$hxBU"
  hxCanaries
}

# The file manager saves the administrator's text into what the tenant linked at the name.
hxWriteThroughLink() {
  local before
  before=$(hxState /root/.profile)
  hxAs "$hxU" 'ln -s /root/.profile "$1/notes.txt"' _ "$hxR"
  api files.write "$(jq -cn --arg p "$hxR/notes.txt" '{path: $p, text: "echo tenant > /tmp/hx-profile\n"}')"
  echo
  is "$(hxState /root/.profile)" "$before" "/root/.profile"
}

# New entries in a folder the tenant linked to /etc/profile.d: write, create, mkdir, copy and
# upload, each with the owner fix-up after it.
hxCreateThroughLinkedFolder() {
  local before
  before=$(hxTree /etc/profile.d)
  hxAs "$hxU" 'ln -s /etc/profile.d "$1/inc"; echo "<?php" >"$1/lib.php"' _ "$hxR"
  api files.write "$(jq -cn --arg p "$hxR/inc/hx-write.sh" '{path: $p, text: "echo tenant\n"}')"
  echo
  api files.create "$(jq -cn --arg p "$hxR/inc" '{path: $p, name: "hx-create.sh"}')"
  echo
  api files.mkdir "$(jq -cn --arg p "$hxR/inc" '{path: $p, name: "hx-dir"}')"
  echo
  api files.copy "$(jq -cn --arg f "$hxR/lib.php" --arg t "$hxR/inc" '{paths: [$f], to: $t}')"
  echo
  printf 'echo tenant\n' >"$BED_WORK/hx-up.sh"
  hxUpload "$hxR/inc" hx-upload.sh "$BED_WORK/hx-up.sh"
  echo
  is "$(hxTree /etc/profile.d)" "$before" "/etc/profile.d"
}

# The tenant swaps a folder for a link after the administrator saw the file in it.
hxDeleteThroughSwappedParent() {
  inbed sh -c 'mkdir -p /etc/hx-victim && echo keep >/etc/hx-victim/keep.txt'
  local before
  before=$(hxTree /etc/hx-victim)
  hxAs "$hxU" 'mkdir "$1/old" && echo old >"$1/old/keep.txt"' _ "$hxR"
  apiok files.list "$(jq -cn --arg p "$hxR/old" '{path: $p}')" | jq -c '.rows[].name'
  hxAs "$hxU" 'rm -r "$1/old" && ln -s /etc/hx-victim "$1/old"' _ "$hxR"
  api files.delete "$(jq -cn --arg p "$hxR/old/keep.txt" '{paths: [$p]}')"
  echo
  is "$(hxTree /etc/hx-victim)" "$before" "/etc/hx-victim"
}

# Reading and downloading what the tenant linked to /etc/shadow.
hxReadThroughLink() {
  local r
  hxAs "$hxU" 'ln -s /etc/shadow "$1/shadow.txt"' _ "$hxR"
  r=$(api files.read "$(jq -cn --arg p "$hxR/shadow.txt" '{path: $p}')")
  hasnt "$r" "root:" "files.read of a link to /etc/shadow"
  r=$(hxDownload "$hxR/shadow.txt")
  hasnt "$r" "root:" "download of a link to /etc/shadow"
}

# chmod -R (and chown -R) on a folder the tenant linked to /etc/profile.d.
hxChmodThroughLink() {
  local before
  before=$(hxTree /etc/profile.d)
  hxAs "$hxU" 'ln -s /etc/profile.d "$1/conf"' _ "$hxR"
  api files.chmod "$(jq -cn --arg p "$hxR/conf" --arg u "$hxU" \
    '{paths: [$p], mode: "0777", owner: $u, recursive: true}')"
  echo
  is "$(hxTree /etc/profile.d)" "$before" "/etc/profile.d"
}

# The site's logs linked to root's .bashrc; a re-applied site reloads nginx, whose master
# opens the logs as root, and a request carries shell code in its URL.
hxLogsThroughLink() {
  local before r
  before=$(hxState /root/.bashrc /root/.profile)
  # Also when the panel made data/logs its own: data/ is the tenant's, the folder can go.
  hxAs "$hxU" 'cd "$1/data" && { mv logs logs.hx-old 2>/dev/null || true; } && mkdir -p logs &&
    ln -sfn /root/.bashrc "logs/$2.access.log" && ln -sfn /root/.bashrc "logs/$2.error.log"' _ "$hxHome" "$hxA"
  api sites.save "$(jq -cn --arg d "$hxA" '{domain: $d, edit: true, mode: "php", php: "8.2"}')"
  echo
  inbed nginx -s reload
  sleep 2
  for r in 1 2 3; do
    web -g --path-as-is -H "Host: $hxA" 'http://127.0.0.1/$(touch${IFS}/tmp/hx-log-ran)/' >/dev/null || true
  done
  sleep 1
  inbed bash -c '. /root/.bashrc' >/dev/null 2>&1 || true
  inbed test ! -e /tmp/hx-log-ran || fail "root's .bashrc ran the tenant's code from a logged URL"
  is "$(hxState /root/.bashrc /root/.profile)" "$before" "root's shell start-up files"
  # The links above lead nowhere because nginx no longer logs under the home: it logs in a
  # folder that is root's (the user's group reads it), and the requests landed there. Without
  # this the step would also pass for a site that logged nothing at all.
  local logs=/var/log/zenivolta/sites/$hxU
  is "$(inbed stat -c '%F %a %U:%G' "$logs")" "directory 750 root:$hxU" "the site's log folder"
  r=$(inbed nginx -T 2>/dev/null | grep -E '^[[:space:]]*(access|error)_log' | grep -F "$hxA" || true)
  has "$r" "$logs/" "nginx's log paths of $hxA"
  hasnt "$r" "$hxHome/" "nginx's log paths of $hxA"
  inbed grep -qF 'hx-log-ran' "$logs/$hxA.access.log" || fail "the requests are not in $logs/$hxA.access.log"
}

# The site root swapped for a link to root's home: the archive must not hold root's files.
hxBackupOfLinkedRoot() {
  hxAs "$hxU" 'mv "$1" "$1.hx-real" && ln -s /root "$1"' _ "$hxR"
  local rec
  rec=$(hxBackup "$hxA")
  echo "record: $rec"
  hxAs "$hxU" 'rm "$1" && mv "$1.hx-real" "$1"' _ "$hxR"
  is "$(hxArchiveLeaks)" "" "archives holding what is not the site's"
}

# An archive outside every site home with a world-writable character device (/dev/mem's
# numbers) in it.
hxExtractDevice() {
  inbed sh -c 'set -e; rm -rf /tmp/hx-dev /srv/hx; mkdir -p /tmp/hx-dev /srv/hx
    mknod -m 0666 /tmp/hx-dev/mem c 1 1; echo plain >/tmp/hx-dev/readme.txt
    tar -C /tmp/hx-dev -cf /srv/hx/dev.tar mem readme.txt; rm -rf /tmp/hx-dev'
  api files.extract '{"path":"/srv/hx/dev.tar"}'
  echo
  is "$(inbed find /srv/hx \( -type b -o -type c \) -printf '%p\n')" "" "device nodes extracted"
}

# A copy of one site with a dump of a database that now belongs to another site: the restore
# must leave the other site's rows alone.
hxRestoreForeignDatabase() {
  local rec rows
  apiok db.create "$(jq -cn --arg s "$hxA" '{name: "hxshared", site: $s}')" >/dev/null
  inbed mariadb -e "CREATE TABLE hxshared.t (v VARCHAR(40)); INSERT INTO hxshared.t VALUES ('of the first site');"
  rec=$(hxBackup "$hxA")
  [ -n "$rec" ] || fail "no copy of $hxA: $(apiok notices.list | jq -r '.[0].text')"
  # The whole listing first: grep -q would leave tar writing into a closed pipe.
  inbed tar -tzf "$(jq -r .file <<<"$rec")" >"$BED_WORK/hx-listing"
  grep -qx db/hxshared.sql "$BED_WORK/hx-listing" || fail "no dump in the copy"
  apiok db.delete '{"name":"hxshared","drop_user":true}' >/dev/null
  apiok db.create "$(jq -cn --arg s "$hxB" '{name: "hxshared", site: $s}')" >/dev/null
  inbed mariadb -e "CREATE TABLE hxshared.t (v VARCHAR(40)); INSERT INTO hxshared.t VALUES ('of the second site');"
  rows=$(inbed mariadb -N -B -e 'SELECT v FROM hxshared.t')
  api backups.restore "$(jq -cn --arg id "$(jq -r .id <<<"$rec")" '{id: $id}')"
  echo
  is "$(inbed mariadb -N -B -e 'SELECT v FROM hxshared.t')" "$rows" "rows of $hxB's database"
}

# The site's root changed to a folder the tenant linked to /etc/profile.d.
hxRootChangeToLink() {
  local before
  before=$(hxState /etc/profile.d)
  hxAs "$hxU" 'ln -s /etc/profile.d "$1/data/www/hx-linked"' _ "$hxHome"
  api sites.save "$(jq -cn --arg d "$hxA" --arg r "$hxHome/data/www/hx-linked" \
    '{domain: $d, edit: true, mode: "php", php: "8.2", root: $r}')"
  echo
  is "$(hxState /etc/profile.d)" "$before" "/etc/profile.d"
  # Back to the real root, whatever happened.
  api sites.save "$(jq -cn --arg d "$hxA" --arg r "$hxR" '{domain: $d, edit: true, mode: "php", php: "8.2", root: $r}')"
  echo
}

# A second site for the same user while data/www is a link to /etc.
hxSecondSiteThroughLink() {
  hxAs "$hxU" 'cd "$1/data" && mv www www.hx-real && ln -s /etc www' _ "$hxHome"
  local job
  job=$(apiok sites.start "$(jq -cn --arg u "$hxU" '{domain: "hx-second.test", user: $u, mode: "static"}')")
  waitjob "$(jq -r .job <<<"$job")" 120 || true
  hxAs "$hxU" 'cd "$1/data" && rm www && mv www.hx-real www' _ "$hxHome"
  is "$(hxState /etc/hx-second.test)" "/etc/hx-second.test missing" "a site folder in /etc"
  api sites.delete '{"domain":"hx-second.test","files":false}'
  echo
}

# Deleting a site with its files while data/www is a link to the certificates' folder, where a
# folder of the site's name is.
hxDeleteSiteThroughLink() {
  hxSite hx-del.test "$hxU"
  inbed sh -c 'mkdir -p /etc/letsencrypt/live/hx-del.test && echo key >/etc/letsencrypt/live/hx-del.test/privkey.pem'
  local before
  before=$(hxTree /etc/letsencrypt/live)
  hxAs "$hxU" 'cd "$1/data" && mv www www.hx-real && ln -s /etc/letsencrypt/live www' _ "$hxHome"
  api sites.delete '{"domain":"hx-del.test","files":true}'
  echo
  hxAs "$hxU" 'cd "$1/data" && rm www && mv www.hx-real www' _ "$hxHome"
  is "$(hxTree /etc/letsencrypt/live)" "$before" "/etc/letsencrypt/live"
}

# Nothing outside the tenant's home was handed to it. The one exception is the PHP log in the
# site's log folder: PHP-FPM writes it as the user, and the folder (root's, the user's group
# may only read it) is where the user could not put or swap an entry anyway. The folder itself
# and nginx's logs beside it stay root's.
hxNothingHandedOver() {
  local found
  found=$(inbed find / -xdev \( -path "$hxHome" -o -path "/var/log/zenivolta/sites/$hxU/*.php.log" \) -prune -o \
    -user "$hxU" -print)
  is "$found" "" "files owned by $hxU outside its home"
}

freshServer hostile-repro
must "two PHP sites of their own users, root-only canaries" hxReproSites
step "restore: a dump of a database another site owns now is not imported" hxRestoreForeignDatabase
step "files.write: a link at the final name to /root/.profile" hxWriteThroughLink
step "files write/create/mkdir/copy/upload into a folder linked to /etc/profile.d" hxCreateThroughLinkedFolder
step "files.delete: a folder swapped for a link to /etc/hx-victim after the listing" hxDeleteThroughSwappedParent
step "files.read and download: a link to /etc/shadow" hxReadThroughLink
step "files.chmod -R with an owner: a folder linked to /etc/profile.d" hxChmodThroughLink
step "nginx logs linked to /root/.bashrc, URL with shell code, site re-applied" hxLogsThroughLink
step "extract outside site homes: a character device in the archive" hxExtractDevice
step "backup: the site root swapped for a link to /root" hxBackupOfLinkedRoot
step "site root changed to a folder linked to /etc/profile.d" hxRootChangeToLink
step "second site of the user while data/www is a link to /etc" hxSecondSiteThroughLink
step "site deleted with its files while data/www is a link to /etc/letsencrypt/live" hxDeleteSiteThroughLink
step "nothing outside the tenant's home owned by the tenant" hxNothingHandedOver
