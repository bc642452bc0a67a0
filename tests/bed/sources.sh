# The apt sources the bed's root is built from: the Debian ones this machine already uses
# (ZV_BED_SOURCES may name other files). Prints one file per line.
bedSources() {
  if [ -n "${ZV_BED_SOURCES:-}" ]; then
    printf '%s\n' $ZV_BED_SOURCES
    return
  fi
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Only Debian's own archive: other vendors' repositories have no place in the bed.
    grep -v '^\s*#' "$f" | grep -qE '/debian(-security)?/?(\s|$)' && echo "$f"
  done
}
