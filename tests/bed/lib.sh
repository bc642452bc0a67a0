# Helpers for the bed's scenarios; sourced by run.sh. See README.md for the conventions.
#
# BED_WORK   the run's scratch directory on the host (logs, cookie jar, kept values)
# BED_ROOT   the bed's root as the host sees it (the overlay is mounted only inside the bed,
#            so from the host use inbed to look at files)
# BED_PID    host PID of the bed's PID 1 (tini); every namespace is entered through it
# BED_PANEL  the panel's address inside the bed

BED_PASSED=0
BED_FAILED=0
BED_PANEL=${BED_PANEL:-https://127.0.0.1:3333}
BED_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# step NAME CMD [ARGS...]: runs CMD in a subshell with errexit, prints one line with the
# result and the time taken; on failure the last lines of its output follow, indented.
# Values a later step needs are passed on with keep NAME VALUE.
# Call step as a plain command, never as a condition ("if step", "step && ..."): bash turns
# errexit off inside anything evaluated as a condition, subshells included, so a failing
# check in the middle of CMD would pass unseen. The result is left in BED_LAST_RC (0 = ok)
# and step itself always returns 0.
step() {
  local name=$1
  shift
  local log=$BED_WORK/step.log t0 t1 rc
  t0=$(date +%s%N)
  (
    set -eo pipefail
    shopt -s inherit_errexit
    "$@"
  ) >"$log" 2>&1 </dev/null
  rc=$?
  t1=$(date +%s%N)
  [ -f "$BED_WORK/kept" ] && . "$BED_WORK/kept"
  local secs
  secs=$(printf '%d.%01d' $(((t1 - t0) / 1000000000)) $((((t1 - t0) / 100000000) % 10)))
  if [ $rc = 0 ]; then
    BED_PASSED=$((BED_PASSED + 1))
    printf 'ok    %6ss  %s\n' "$secs" "$name"
  else
    BED_FAILED=$((BED_FAILED + 1))
    printf 'FAIL  %6ss  %s\n' "$secs" "$name"
    tail -n 25 "$log" | sed 's/^/        | /'
  fi
  cat "$log" >>"$BED_WORK/steps.log"
  BED_LAST_RC=$rc
  return 0
}

# keep NAME VALUE: makes a value computed in a step visible to the steps after it.
keep() {
  printf '%s=%q\n' "$1" "$2" >>"$BED_WORK/kept"
}

# figure TEXT: a measurement the run prints at its end (times a report asks for).
figure() {
  printf '%s\n' "$*" >>"$BED_WORK/figures"
}

# fail MESSAGE: ends the current step with a message.
fail() {
  echo "$*" >&2
  return 1
}

# is ACTUAL EXPECTED WHAT / has TEXT NEEDLE WHAT / hasnt TEXT NEEDLE WHAT
is() {
  [ "$1" = "$2" ] || fail "$3: got «$1», want «$2»"
}
has() {
  case $1 in *"$2"*) return 0 ;; esac
  fail "$3: «$2» not found in: $(printf '%s' "$1" | head -c 600)"
}
hasnt() {
  case $1 in *"$2"*) fail "$3: «$2» found in: $(printf '%s' "$1" | head -c 600)" ;; esac
}

# inbed CMD [ARGS...]: runs CMD inside the bed (all its namespaces, its root, a clean
# environment), with the caller's standard input and output.
# In the systemd bed it enters the guest's cgroup namespace too; what should outlive the
# call goes through systemd-run there.
inbed() {
  local ns=(-m -p -n -u -i -r -w)
  [ "${BED_SYSTEMD:-}" = 1 ] && ns=(-a)
  nsenter -t "$BED_PID" "${ns[@]}" \
    env -i PATH=$BED_PATH LANG=C.UTF-8 HOME=/root TERM=dumb "$@"
}

# outside CMD [ARGS...]: runs a host program in the bed's network only: a client from the
# outside world (the host's curl, dig ...) talking to the bed's services over loopback.
outside() {
  nsenter -t "$BED_PID" -n env -i PATH="$PATH" LANG=C.UTF-8 HOME="$BED_WORK" "$@"
}

# web [CURL ARGS...]: an HTTP client in the bed's network that prints the body and then one
# last line with the status code; see status / body.
web() {
  outside curl -sS --noproxy '*' --max-time 20 -w '\n%{http_code}' "$@"
}
status() { printf '%s' "$1" | tail -n 1; }
body() { printf '%s' "$1" | sed '$d'; }

# api ACTION [JSON]: one call as the console makes it (POST, guard header, session cookie);
# prints the answer's JSON. The body travels on stdin, so nothing shows in ps.
api() {
  local req=${2:-}
  [ -n "$req" ] || req='{}'
  printf '%s' "$req" | outside curl -sS --noproxy '*' -k --max-time 120 \
    -b "$BED_WORK/cookies" -H 'X-Zenivolta: 1' -H 'Content-Type: application/json' \
    --data-binary @- "$BED_PANEL/api/$1"
}

# apiok ACTION [JSON]: like api, but fails unless the answer is {"ok": true}; prints "data".
apiok() {
  local out
  out=$(api "$@") || { fail "api $1: no answer"; return 1; }
  if [ "$(jq -r '.ok // false' <<<"$out" 2>/dev/null)" != true ]; then
    fail "api $1: $out"
    return 1
  fi
  jq -c '.data' <<<"$out"
}

# apierr ACTION [JSON]: fails unless the action answered an error; prints the error text.
apierr() {
  local out
  out=$(api "$@") || { fail "api $1: no answer"; return 1; }
  if ! jq -e 'has("error")' <<<"$out" >/dev/null 2>&1; then
    fail "api $1: expected an error, got $out"
    return 1
  fi
  jq -r '.error' <<<"$out"
}

# waitjob ID [SECONDS]: follows a job as the console does until it ends; prints the job.
# Succeeds only when it ended "done"; otherwise prints its error and log.
waitjob() {
  local id=$1 limit=${2:-300} job st i
  for ((i = 0; i < limit; i++)); do
    job=$(apiok jobs.get "$(jq -cn --arg id "$id" '{id: $id}')") || return 1
    st=$(jq -r .status <<<"$job")
    if [ "$st" != running ]; then
      printf '%s\n' "$job"
      [ "$st" = done ] && return 0
      echo "job $id ended $st: $(jq -r '.error // ""' <<<"$job")" >&2
      jq -r '.log // ""' <<<"$job" | tail -n 20 >&2
      return 1
    fi
    sleep 1
  done
  fail "job $id still running after ${limit}s"
}

# eventually CMD [ARGS...]: retries CMD (quietly) for up to BED_SETTLE seconds until it
# succeeds; the last try speaks. For what a reload brings: "nginx -s reload" returns before
# the new workers serve, so a request right after an action may still meet the old ones.
# CMD is evaluated as a condition, so it must say its result with explicit returns.
BED_SETTLE=${BED_SETTLE:-10}
eventually() {
  local end=$((SECONDS + BED_SETTLE))
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  "$@"
}

# running NAME: whether a process of that exact name runs in the bed.
running() {
  inbed pgrep -x "$1" >/dev/null
}

# panellog: the panel's log so far (for messages in failed steps).
panellog() {
  inbed cat /var/log/zenivolta.log
}

summary() {
  [ -s "$BED_WORK/figures" ] && sed 's/^/figure: /' "$BED_WORK/figures"
  echo "$BED_PASSED passed, $BED_FAILED failed"
  [ "$BED_FAILED" = 0 ]
}
