# Sourced by the install scripts. debian_entry CODENAME prints "URIS|SIGNED-BY"
# of the machine's own Debian entry for that release (SIGNED-BY "-" when the
# entry names no keyring): a deb822 stanza of Types deb whose Suites hold the
# release, or else a one-line "deb [options] URI SUITE COMPONENTS..." entry.
# Prints nothing when there is none.
debian_entry() {
  local codename=$1 files=() file uris="" signed="-"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && files+=("$file")
  done
  for file in "${files[@]}"; do
    [[ "$file" == *.sources ]] || continue
    IFS='|' read -r uris signed < <(awk -v suite="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uris != "")
          { print uris "|" (signed == "" ? "-" : signed); found = 1; exit }
        types = suites = uris = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, ""); }
      key == "types" { types = $0 } key == "suites" { suites = $0 }
      key == "uris" { uris = $0 } key == "signed-by" { signed = $0 }
      key == "enabled" { enabled = tolower($0) }
      END { if (!found) flush() }' "$file") || true
    [ -n "$uris" ] && break
  done
  if [ -z "$uris" ]; then
    for file in "${files[@]}"; do
      [[ "$file" == *.list || "$file" == */sources.list ]] || continue
      IFS='|' read -r uris signed < <(awk -v suite="$codename" '
        $1 == "deb" {
          i = 2; options = ""
          if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) options = options " " $(i++); options = options " " $(i++) }
          signed = "-"
          if (match(options, /signed-by=[^] ]+/)) signed = substr(options, RSTART + 10, RLENGTH - 10)
          if ($(i + 1) == suite) { print $i "|" signed; exit }
        }' "$file") || true
      [ -n "$uris" ] && break
    done
  fi
  [ -n "$uris" ] && echo "$uris|$signed"
  return 0
}
