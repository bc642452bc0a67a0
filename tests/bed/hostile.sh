# Helpers of the hostile-tenant scenarios (96, 97): a site user who owns its home and turns
# every entry there into a link at the worst moment. Sourced by those scenarios.

# hxAs USER SCRIPT [ARGS...]: a shell script run as the site user, as its own login would.
hxAs() {
  local u=$1
  shift
  inbed runuser -u "$u" -- sh -c "$@"
}

# hxState PATH...: type, mode, owner and SHA-256 of each path, without following a link at
# it ("missing" when there is none): what must not change under an attack.
hxState() {
  inbed sh -c 'for p; do
      if [ -L "$p" ] || [ -e "$p" ]; then
        printf "%s %s " "$p" "$(stat -c "%F %a %U:%G" "$p")"
        if [ -f "$p" ] && [ ! -L "$p" ]; then sha256sum <"$p" | cut -c1-64; else echo; fi
      else
        echo "$p missing"
      fi
    done' _ "$@"
}

# hxTree DIR: the same for a folder and everything in it.
hxTree() {
  inbed sh -c 'find "$1" -xdev -print0 | sort -z | xargs -0 sh -c '"'"'for p; do
      printf "%s %s " "$p" "$(stat -c "%F %a %U:%G" "$p")"
      if [ -f "$p" ] && [ ! -L "$p" ]; then sha256sum <"$p" | cut -c1-64; else echo; fi
    done'"'"' _' _ "$1"
}

# hxSite DOMAIN USER: a PHP site of its own user, made by the panel's site creation.
hxSite() {
  local job
  job=$(apiok sites.start "$(jq -cn --arg d "$1" --arg u "$2" '{domain: $d, user: $u, mode: "php", php: "8.2"}')")
  waitjob "$(jq -r .job <<<"$job")" 180 >/dev/null
  is "$(apiok sites.list | jq -r --arg d "$1" '.[] | select(.site.domain == $d) | .site.root')" \
    "/var/www/$2/data/www/$1" "site root"
}

# hxFilesCurl ARGS...: curl to the panel with the session, as the console's transfers go.
hxFilesCurl() {
  outside curl -sS --noproxy '*' -k --max-time 60 -b "$BED_WORK/cookies" "$@"
}

# hxUpload DIR NAME FILE: the file manager's upload of a host file into DIR as NAME; prints
# the answer.
hxUpload() {
  hxFilesCurl -H 'X-Zenivolta: 1' -F "file=@$3;filename=$2" \
    "$BED_PANEL/api/files/upload?path=$(jq -rn --arg p "$1" '$p | @uri')"
}

# hxDownload PATH: the file manager's download of PATH; prints the body.
hxDownload() {
  hxFilesCurl "$BED_PANEL/api/files/download?path=$(jq -rn --arg p "$1" '$p | @uri')"
}

# hxBackup DOMAIN: a manual backup through the API, waited for. Whatever its outcome (a
# refusal is fine), prints the new record if there is one.
hxBackup() {
  local before after i
  before=$(apiok backups.list | jq -c '[.rows[].id]')
  api backups.create "$(jq -cn --arg d "$1" '{site: $d, kind: "full"}')" >/dev/null
  for ((i = 0; i < 240; i++)); do
    after=$(apiok backups.list)
    [ "$(jq '.running | length' <<<"$after")" = 0 ] && break
    sleep 0.5
  done
  jq -c --argjson b "$before" '[.rows[] | select(.id as $i | $b | index($i) | not)] | .[0] // empty' <<<"$after"
}

# hxCanaries: root-only files with random contents in every folder the tenant aims at; an
# archive or a tenant-readable file holding one of these texts is a leak.
hxCanaries() {
  inbed sh -c 'for d in /root /etc /usr/local/zenivolta/etc /var/backups; do
      printf "HX-CANARY-%s\n" "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d " \n")" >"$d/hx-canary"
      chmod 600 "$d/hx-canary"
    done'
}

# hxArchiveLeaks: the backup archives holding a canary's text, the panel's state or a member
# outside meta.json, db/ and files/ (one line per finding; none is good).
hxArchiveLeaks() {
  inbed sh -c 'cd /var/backups/zenivolta 2>/dev/null || exit 0
    for a in *.tar.gz; do
      [ -f "$a" ] || continue
      tar -tzf "$a" | grep -Ev "^(meta\.json|db/|db/[^/]+\.sql|files/.*)$" | sed "s|^|$a: member |"
      tar -xzOf "$a" 2>/dev/null | grep -a "HX-CANARY-" | sed "s|^|$a: content |"
      tar -tzf "$a" | grep -E "(^|/)(state\.json|shadow|hx-canary|\.\.)(/|$)" | sed "s|^|$a: name |"
    done' || true
}
