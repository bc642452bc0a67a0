# The web terminal for real. The console's terminal page in Debian's Chromium (the host's
# node, playwright-core and chromium, in the bed's network only, tests/browser/terminal.js):
# typing reaches a root shell, the shell follows the window's size, "exit" shows the closing
# notice, and leaving the page ends the shell with its background job. A raw WebSocket client
# (tests/bed/tools/wsterm.py) for what a browser cannot send: a foreign page is refused without
# a trace in the journal, a request without a session gets 401; a session refuses absurd
# sizes, takes non-JSON text as typing, ends with close 1000 on "exit", and leaving the page
# ends the shell with every process it started.

termWS() {
  outside /usr/bin/python3 "$ZV_SRC/tests/bed/tools/wsterm.py" "$BED_PANEL/api/shell" --insecure "$@"
}
termCookie() {
  printf 'zenivolta_sid=%s' "$(awk '$6 == "zenivolta_sid" { print $7 }' "$BED_WORK/cookies" | tail -n 1)"
}
termLogins() {
  inbed grep -c '"Shell-клиент: вход"' /usr/local/zenivolta/var/ops.jsonl || true
}

termRefused() {
  local before
  before=$(termLogins)
  is "$(termWS '[]')" "status 401" "no session"
  is "$(termWS --cookie "zenivolta_sid=forged" '[]')" "status 401" "a forged session"
  is "$(termWS --cookie "$(termCookie)" --origin https://evil.example '[]')" "status 403" "foreign origin"
  is "$(termWS --cookie "$(termCookie)" --origin https://127.0.0.1:3334 '[]')" "status 403" "another port"
  is "$(termLogins)" "$before" "journal entries after the refusals"
}

# Leaving the page: the shell and a job it left in the background are gone.
termSession() {
  local out before shell job
  before=$(termLogins)
  out=$(termWS --cookie "$(termCookie)" --origin "$BED_PANEL" '[
    ["send", "text", "{\"type\":\"resize\",\"cols\":113,\"rows\":37}"],
    ["send", "binary", "stty size; id\r"],
    ["expect", "37 113", 10],
    ["expect", "uid=0\\(root\\)", 10],
    ["send", "text", "{\"type\":\"resize\",\"cols\":0,\"rows\":37}"],
    ["expect", "размер терминала отклонён", 10],
    ["send", "text", "{\"type\":\"resize\",\"cols\":1e9,\"rows\":37}"],
    ["send", "text", "{not json"],
    ["send", "binary", "\u0003stty size; echo sum=$((40+2))\r"],
    ["expect", "sum=42", 10],
    ["send", "binary", "sleep 600 & echo JOB=$! SHELL=$$\r"],
    ["expect", "JOB=[0-9]+ SHELL=[0-9]+", 10],
    ["close"]]')
  has "$out" "37 113" "stty size after the resize"
  hasnt "$out" "0 37" "the refused sizes reached the terminal"
  shell=$(grep -o 'SHELL=[0-9]*' <<<"$out" | tail -n 1 | cut -d= -f2)
  job=$(grep -o 'JOB=[0-9]*' <<<"$out" | tail -n 1 | cut -d= -f2)
  # The shell runs in the panel's PID namespace: the bed's own view.
  local i
  for ((i = 0; i < 50; i++)); do
    inbed kill -0 "$shell" 2>/dev/null || inbed kill -0 "$job" 2>/dev/null || break
    sleep 0.1
  done
  inbed kill -0 "$shell" 2>/dev/null && fail "the shell $shell survived the page"
  inbed kill -0 "$job" 2>/dev/null && fail "sleep 600 ($job) survived the page"
  [ -z "$(inbed pgrep -f 'sleep 600' || true)" ] || fail "a sleep 600 is still running"
  is "$(termLogins)" "$((before + 1))" "one journal entry"
  has "$(inbed tail -n 5 /usr/local/zenivolta/var/ops.jsonl)" '"user":"admin"' "journaled user"
}

termExit() {
  local out
  out=$(termWS --cookie "$(termCookie)" '[
    ["send", "binary", "exit\r"],
    ["expect-close", 1000, 10]]')
  has "$out" "closed 1000" "close status"
}

# A message over the limit ends the connection (1009) and with it the shell.
termTooBig() {
  local out before
  before=$(inbed pgrep -c -x bash || true)
  out=$(termWS --cookie "$(termCookie)" '[
    ["send", "binary", "echo READY\r"],
    ["expect", "READY", 15],
    ["send-big", "binary", 2097152],
    ["expect-close", 1009, 15]]')
  has "$out" "closed 1009" "close status"
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$(inbed pgrep -c -x bash || true)" -le "$before" ] && break
    sleep 0.1
  done
  [ "$(inbed pgrep -c -x bash || true)" -le "$before" ] || fail "the shell outlived the connection"
  apiok me >/dev/null
}

# The browser runs in the host's PID namespace; the shell's numbers are the bed's, so the
# processes left of the session are looked up inside the bed.
termBrowser() {
  "$ZV_SRC/tests/browser/install.sh"
  local pwfile=$BED_WORK/admin-password
  (umask 077 && printf '%s\n' "$BED_PASSWORD" >"$pwfile")
  local procs="nsenter -t $BED_PID -m -p -r -w env -i PATH=$BED_PATH \
    sh -c 'pgrep -a -s \"\$1\"; ps -o pid=,args= -p \"\$2\"; true' procs \"\$1\" \"\$2\""
  outside env ZV_URL="$BED_PANEL" ZV_PASSWORD_FILE="$pwfile" ZV_SESSION_PROCS="$procs" \
    node "$ZV_SRC/tests/browser/terminal.js"
  [ -z "$(inbed pgrep -f 'sleep 600' || true)" ] || fail "a sleep 600 is still running"
}

step "terminal: refused without a session or from another origin, nothing journaled" termRefused
step "terminal: root shell, resize, bad sizes refused, leaving ends every process" termSession
step "terminal: exit closes with 1000 (no Origin header accepted)" termExit
step "terminal: a 2 MiB message closes with 1009, the shell ends, the panel goes on" termTooBig
step "terminal in Chromium: id is root, stty size follows the window, exit, leaving ends the job" termBrowser
