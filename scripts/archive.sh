# Sourced by the setup scripts: where the machine's Debian archive is.

archive_uri() {
  # The Debian archive the machine's apt is set up with, from deb822 or
  # one-line sources.
  local f uri
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    if [[ $f == *.sources ]]; then
      uri=$(awk '/^URIs:/{for(i=2;i<=NF;i++) if ($i !~ /security/) {print $i; exit}}' "$f")
    else
      uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^https?:/) {print $i; exit}}' "$f")
    fi
    if [ -n "$uri" ] && [[ $uri == *debian* ]]; then echo "${uri%/}"; return 0; fi
  done
  return 1
}
