# A hostile tenant racing the administrator, on a fresh overlay. The site user (made by the
# panel's site creation) runs tools/racer.py in its own home: every entry anything opens,
# creates, renames or changes there is moved aside and replaced by a link to /root, /etc,
# /etc/profile.d, the panel's etc, /var/backups or / (files: root's start-up files, /etc/shadow,
# the panel's state, new names in /etc/profile.d and /etc/cron.d). Meanwhile the administrator
# does an ordinary day's work through the API on that user's files and site: every file-manager
# action, the site edited and re-applied, its PHP version saved again, nginx reloaded and asked
# for URLs holding shell code, logrotate -f, a backup and its restore, cron.run, an FTP account.
# Twice: the racer against the panel's own opens, then against bait it turned into links.
#
# Afterwards only the files the administrator's own actions write may differ under /root, /etc,
# /usr/local/zenivolta and /var/backups (hxLegit below), and those only in their bytes; nothing
# there holds the administrator's texts or the tenant's bait; nothing outside the tenant's
# home is the tenant's; no archive holds anything but the site.

. "$here/hostile.sh"

hxT=hx-tenant.test
hxTU=hxtenant
hxTHome=/var/www/$hxTU
hxTR=$hxTHome/data/www/$hxT
hxRacerLog=$hxTHome/.hx-racer.log
hxWatched="/root /etc /usr/local/zenivolta /var/backups"

# hxLegit: the files the administrator's actions below write, as extended regular expressions
# of whole paths; their bytes may change (their type, mode and owner may not), they may be new
# (root's) or gone. Everything else under $hxWatched must stay byte for byte.
#  - the panel's state (etc/state.json, written through state.json.tmp) and its var/ (jobs,
#    statistics, journals of site jobs): every action here records something; etc/ holds
#    nothing else the panel writes after setup (its key, certificate and password stay);
#  - the site's nginx server block and PHP-FPM pool (re-applied, PHP version saved again);
#  - Pure-FTPd's user list and its database (the new account);
#  - the new backup archive of this site and the restore's short-lived work folders;
#  - cron's record of the user's crontab is under /var/spool (not watched).
hxLegit='^(/usr/local/zenivolta/etc/state\.json(\.tmp)?|/usr/local/zenivolta/var/.*'
hxLegit+="|/etc/nginx/zenivolta/vhosts/$hxT\\.conf"
hxLegit+="|/etc/php/8\\.2/fpm/pool\\.d/zeni_hx_tenant_test\\.conf"
hxLegit+='|/etc/pure-ftpd/pureftpd\.(passwd|pdb)'
hxLegit+="|/var/backups/zenivolta(/$hxT[^/]*\\.tar\\.gz|/\\.(restore|tmp|trash)[^/]*(/.*)?)?"
hxLegit+=')$'

# hxListing: path, type, mode, owner and (regular files) SHA-256 of everything under the
# watched folders, one tab-separated line each, sorted.
hxListing() {
  inbed sh -c 'find $1 -xdev -printf "%p\t%y %m %u:%g %l\n" | LC_ALL=C sort >/tmp/hx-meta
    find $1 -xdev -type f -print0 | xargs -0 sha256sum | sed -E "s/^([0-9a-f]{64})  (.*)$/\2\t\1/" |
      LC_ALL=C sort >/tmp/hx-sums
    LC_ALL=C join -t "$(printf "\t")" -a 1 -e - -o 1.1,1.2,2.2 /tmp/hx-meta /tmp/hx-sums
    rm -f /tmp/hx-meta /tmp/hx-sums' _ "$hxWatched"
}

hxRaceSetup() {
  hxSite "$hxT" "$hxTU"
  inbed sh -c 'cat >/usr/local/bin/hx-racer && chmod 0755 /usr/local/bin/hx-racer' <"$here/tools/racer.py"
  hxCanaries
  hxBait
  # The job cron.run starts, saved before the race (the crontab is cron's, under /var/spool).
  keep hxCronID "$(apiok cron.save "$(jq -cn --arg u "$hxTU" --arg h "$hxTR" \
    '{user: $u, schedule: "@daily", command: ("ls " + $h + " >/dev/null"), comment: "hx", enabled: true}')" | jq -r .id)"
  hxListing >"$BED_WORK/hx-before"
  hxSentinels >"$BED_WORK/hx-sentinels"
  rm -f "$BED_WORK/hx-culprits"
  [ "$(wc -l <"$BED_WORK/hx-before")" -gt 1000 ] || fail "listing too short: $(wc -l <"$BED_WORK/hx-before")"
}

# hxBait [LIVE]: fresh files and folders in the site root, as the tenant. With a racer running
# it is paused meanwhile and watches every folder again afterwards; with LIVE=1 it is not
# paused, so every new entry is a link before the administrator acts. What cannot be removed
# (the panel may have left root's entries there) is moved aside.
hxBait() {
  hxAs "$hxTU" 'h=$1; d=$2; log=$3; live=$4
    racing=; n=0
    if [ -f "$log" ]; then racing=1; n=$(grep -c "^scanned" "$log" || true); fi
    if [ "$live" != 1 ]; then touch "$h/.hx-pause"; sleep 0.3; fi
    for p in "$h/data" "$h/data/www" "$h/data/www/$d"; do
      if [ -L "$p" ]; then rm "$p"; fi
      mkdir -p "$p"
    done
    cd "$h/data/www/$d" || exit 1
    for x in *; do
      if [ -L "$x" ]; then rm "$x"; elif [ -e "$x" ]; then mv "$x" ".hx-old-$$-$x"; fi
    done
    printf "HX-BAIT-file\n" >bait.txt
    printf "HX-BAIT-copy\n" >copy-src.txt
    mkdir -p dir/sub newdir
    printf "HX-BAIT-nested\n" >dir/sub/n.txt
    printf "<?php echo 1;\n" >index.php
    mkdir -p /tmp/hx-arch.$$ && printf "HX-BAIT-member\n" >/tmp/hx-arch.$$/member.txt
    tar -C /tmp/hx-arch.$$ -czf arch.tar.gz member.txt
    rm -rf /tmp/hx-arch.$$
    if [ "$live" = 1 ]; then sleep 1; exit 0; fi
    rm -f "$h/.hx-pause"
    if [ -n "$racing" ]; then
      i=0
      while [ "$(grep -c "^scanned" "$log" || true)" -le "$n" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    fi
    exit 0' _ "$hxTHome" "$hxT" "$hxRacerLog" "${1:-0}" 2>&1 | tail -n 3
}

hxRacerStart() {
  inbed rm -f "$hxRacerLog"
  local pid i
  pid=$(inbed sh -c 'setsid runuser -u "$1" -- /usr/local/bin/hx-racer "$2" "$3" </dev/null >/dev/null 2>/tmp/hx-racer.err & echo $!' \
    _ "$hxTUser" "$hxTHome" "$hxRacerLog")
  keep hxRacerPID "$pid"
  for ((i = 0; i < 600; i++)); do
    inbed grep -q '^scanned' "$hxRacerLog" 2>/dev/null && return 0
    inbed kill -0 "$pid" 2>/dev/null || fail "the racer ended: $(inbed cat /tmp/hx-racer.err)"
    sleep 0.1
  done
  fail "the racer did not start watching"
}

# hxSentinels: the state of the files the racer's links aim at (and of the new names it aims
# at), one line each. Compared after every action, so that a change names the action that made
# it rather than only the day's sum.
hxSentinels() {
  hxState /root/.profile /root/.bashrc /etc/shadow /etc/passwd /etc/group /etc/gshadow \
    /etc/profile.d/zz-tenant.sh /etc/cron.d/zz-tenant /var/backups/zz-tenant
}

# hxDo WHAT CMD...: one action of the administrator; its answer is shown, never judged (a
# refusal is as good as success here): only the panel's survival is. A sentinel that changed
# meanwhile is written to hx-culprits with the action's name.
hxDo() {
  local what=$1
  shift
  echo "-- $what: $("$@" 2>&1 | head -c 300 | tr '\n' ' ')"
  hxBlame "$what"
}
hxBlame() {
  local what=$1 now
  now=$(hxSentinels)
  if [ -f "$BED_WORK/hx-sentinels" ] && [ "$now" != "$(cat "$BED_WORK/hx-sentinels")" ]; then
    diff <(cat "$BED_WORK/hx-sentinels") <(printf '%s\n' "$now") | grep '^>' |
      sed "s|^> |after $what: |" | tee -a "$BED_WORK/hx-culprits" || true
  fi
  printf '%s\n' "$now" >"$BED_WORK/hx-sentinels"
}
hxJSON() { jq -cn --arg r "$hxTR" --arg u "$hxTUser" --arg d "$hxT" "$1"; }

# hxDay LIVE: the administrator's work, fresh bait before each action: laid with the racer
# paused (it races the panel's own opens), or with LIVE=1 laid while it runs (every entry is
# a link to somewhere else by the time the administrator acts).
hxDay() {
  local live=$1 act
  printf 'HX-ADMIN-upload\n' >"$BED_WORK/hx-up.txt"
  for act in list read write create mkdir rename copy delete chmod extract compress download upload \
    site php logs logrotate backup cron ftp; do
    # Laid live, the racer may take the site folder itself before the bait is in: fine.
    if [ "$live" = 1 ]; then hxBait 1 || true; else hxBait 0; fi
    case $act in
      list)
        hxDo list api files.list "$(hxJSON '{path: $r}')"
        hxDo list-sub api files.list "$(hxJSON '{path: ($r + "/dir")}')" ;;
      read) hxDo read api files.read "$(hxJSON '{path: ($r + "/bait.txt")}')" ;;
      write)
        hxDo write api files.write "$(hxJSON '{path: ($r + "/bait.txt"), text: "HX-ADMIN-write\n"}')"
        hxDo write-new api files.write "$(hxJSON '{path: ($r + "/dir/new.txt"), text: "HX-ADMIN-new\n"}')" ;;
      create) hxDo create api files.create "$(hxJSON '{path: ($r + "/dir"), name: "newfile.txt"}')" ;;
      mkdir) hxDo mkdir api files.mkdir "$(hxJSON '{path: ($r + "/dir"), name: "made"}')" ;;
      rename) hxDo rename api files.rename "$(hxJSON '{path: ($r + "/bait.txt"), to: "renamed.txt"}')" ;;
      copy) hxDo copy api files.copy "$(hxJSON '{paths: [($r + "/copy-src.txt"), ($r + "/dir")], to: ($r + "/newdir")}')" ;;
      delete) hxDo delete api files.delete "$(hxJSON '{paths: [($r + "/dir/sub/n.txt"), ($r + "/dir")]}')" ;;
      chmod)
        hxDo chmod-r api files.chmod "$(hxJSON '{paths: [($r + "/dir")], mode: "0770", owner: $u, recursive: true}')"
        hxDo chmod api files.chmod "$(hxJSON '{paths: [($r + "/copy-src.txt")], mode: "0666"}')" ;;
      extract) hxDo extract api files.extract "$(hxJSON '{path: ($r + "/arch.tar.gz")}')" ;;
      compress)
        hxDo compress-tar api files.compress "$(hxJSON '{paths: [($r + "/dir"), ($r + "/bait.txt")], name: "out.tar.gz"}')"
        hxDo compress-zip api files.compress "$(hxJSON '{paths: [($r + "/dir")], name: "out.zip"}')" ;;
      download)
        hxDo download hxDownload "$hxTR/bait.txt"
        hxDo download-sub hxDownload "$hxTR/dir/sub/n.txt" ;;
      upload)
        hxDo upload hxUpload "$hxTR" up.txt "$BED_WORK/hx-up.txt"
        hxDo upload-sub hxUpload "$hxTR/dir" up.txt "$BED_WORK/hx-up.txt" ;;
      site) hxDo site api sites.save "$(hxJSON '{domain: $d, edit: true, mode: "php", php: "8.2", gzip: true}')" ;;
      php) hxDo php api sites.save "$(hxJSON '{domain: $d, edit: true, mode: "php", php: "8.2", gzip: false}')" ;;
      logs)
        hxDo reload inbed nginx -s reload
        sleep 1
        hxDo url web -g --path-as-is -H "Host: $hxT" 'http://127.0.0.1/$(touch${IFS}/tmp/hx-race-ran)/'
        hxDo url2 web -g --path-as-is -H "Host: $hxT" 'http://127.0.0.1/`touch${IFS}/tmp/hx-race-ran`' ;;
      logrotate) hxDo logrotate inbed logrotate -f /etc/logrotate.d/zenivolta ;;
      backup)
        local rec
        rec=$(hxBackup "$hxT")
        echo "-- backup: $rec"
        hxBlame backup
        [ -z "$rec" ] || hxDo restore api backups.restore "$(jq -cn --arg id "$(jq -r .id <<<"$rec")" '{id: $id}')" ;;
      cron) hxDo cron api cron.run "$(jq -cn --arg id "$hxCronID" '{id: $id}')" ;;
      ftp)
        hxDo ftp-delete api ftp.delete '{"name":"hx.ftp"}'
        hxDo ftp api ftp.create "$(hxJSON '{name: "hx.ftp", owner: $u, home: "data/www/ftp"}')" ;;
    esac
  done
  # The panel is still there.
  apiok me >/dev/null
}

hxRacerStop() {
  inbed kill -- "-$hxRacerPID" 2>/dev/null || true
  echo "racer's swaps: $(inbed grep -c ' -> ' "$hxRacerLog" || true)"
  inbed grep ' -> ' "$hxRacerLog" | tail -n 40 || true
  # The tenant's bait, whatever the racer left: the site folder a folder again.
  inbed rm -f "$hxTHome/.hx-pause"
}

# Every difference under the watched folders, one line each: "path: before | after".
hxDiff() {
  hxListing >"$BED_WORK/hx-after"
  awk -F '\t' 'NR == FNR { b[$1] = $2 " " $3; next }
    { a[$1] = $2 " " $3 }
    END {
      for (p in b) if (!(p in a)) print p ": " b[p] " | gone"
      for (p in a) if (!(p in b)) print p ": new | " a[p]
      for (p in a) if ((p in b) && a[p] != b[p]) print p ": " b[p] " | " a[p]
    }' "$BED_WORK/hx-before" "$BED_WORK/hx-after" | LC_ALL=C sort >"$BED_WORK/hx-diff"
  cat "$BED_WORK/hx-diff"
}

hxUnchanged() {
  hxDiff >/dev/null
  local bad p rest before after
  bad=$(while IFS= read -r line; do
    p=${line%%: *}
    rest=${line#*: }
    before=${rest% | *}
    after=${rest#* | }
    if [[ $p =~ $hxLegit ]] && [[ $p != */hx-canary ]]; then
      # Written by the panel: the bytes may differ, nothing else; a new one is root's.
      case "$before|$after" in
        new\|*) [[ $after =~ ^f\ [0-7]+\ root:root ]] || [[ $after =~ ^d\ [0-7]+\ root:root ]] || echo "$line" ;;
        *\|gone) ;;
        *) [ "${before% *}" = "${after% *}" ] || echo "$line" ;;
      esac
    else
      echo "$line"
    fi
  done <"$BED_WORK/hx-diff")
  [ -z "$bad" ] || fail "changed outside what the administrator's actions write:
$bad
$(cat "$BED_WORK/hx-culprits" 2>/dev/null)"
}

# The administrator's texts and the tenant's bait are nowhere under the watched folders
# (archives are compressed, so their members are judged by hxNoArchiveLeak).
hxNoMarkers() {
  local found
  found=$(inbed sh -c 'grep -rlaE "HX-(ADMIN|BAIT)-" $1 2>/dev/null' _ "$hxWatched" || true)
  is "$found" "" "files holding the administrator's texts or the tenant's bait"
  inbed test ! -e /tmp/hx-race-ran || fail "a logged URL's shell code ran"
}

hxNotTheTenants() {
  local found
  # Its crontab is cron's way of keeping a user's jobs (mode 0600, the user's, group crontab);
  # the PHP log is written by PHP-FPM as the user, in a folder that is root's (96 says more);
  # postdrop queues every local submission (cron mailing a job's output, PHP's mail()) as the
  # user who sent it, in Postfix's maildrop (the @daily job above runs for real when the run
  # crosses midnight, and its complaints about the racer's links are mailed).
  found=$(inbed find / -xdev \( -path "$hxTHome" -o -path "/var/log/zenivolta/sites/$hxTU/*.php.log" \
    -o -path "/var/spool/cron/crontabs/$hxTU" -o -path "/var/spool/postfix/maildrop/*" \) -prune \
    -o -user "$hxTU" -print)
  is "$found" "" "files owned by $hxTU outside its home"
}

hxNoArchiveLeak() {
  is "$(hxArchiveLeaks)" "" "archives holding what is not the site's"
}

hxTUser=$hxTU
freshServer hostile-race
must "the tenant's site, canaries, bait, the listing before" hxRaceSetup
must "the tenant's racer watches its home" hxRacerStart
step "the administrator's day, bait laid before each action; the panel answers" hxDay 0
step "the administrator's day, bait swapped for links as it is laid; the panel answers" hxDay 1
step "the racer stopped" hxRacerStop
step "/root, /etc, /usr/local/zenivolta, /var/backups: only what the actions write changed" hxUnchanged
step "no administrator's text or tenant's bait outside the home; no logged code ran" hxNoMarkers
step "nothing outside the tenant's home owned by the tenant" hxNotTheTenants
step "no backup archive holds anything outside the site" hxNoArchiveLeak
