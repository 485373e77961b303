#!/bin/sh
# Fetches and unpacks one Debian source package (apt-get source) into a
# folder of ours, through apt state of our own: a source list made from the
# suites this machine's apt already uses, turned into deb-src lines, its own
# package lists and cache. The system's lists and cache are not touched.
#
#   fetch_debian_source.sh <source package> <version> <folder>
#
# Leaves the unpacked tree in <folder>/<package>-<upstream version>/ and
# prints its path as the last line. Needs dpkg-dev (dpkg-source).
set -eu
[ $# -eq 3 ] || { echo "usage: fetch_debian_source.sh <source package> <version> <folder>" >&2; exit 2; }
package=$1
version=$2
folder=$3

mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
apt_dir="$folder/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# One-line deb entries of sources.list and *.list, and deb822 stanzas of
# *.sources, as deb-src lines with the same options (signed-by...).
# Disabled stanzas and inline keys are left out.
{
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$list"
  done
  for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] || continue
    awk '
      function flush() {
        if (types ~ /(^|[[:space:]])deb($|[[:space:]])/ && enabled != "no" && uris != "" && suites != "") {
          n = split(uris, u, /[[:space:]]+/)
          m = split(suites, s, /[[:space:]]+/)
          options = signed != "" ? "[signed-by=" signed "] " : ""
          for (i = 1; i <= n; ++i) for (j = 1; j <= m; ++j)
            if (u[i] != "" && s[j] != "") print "deb-src " options u[i] " " s[j] " " components
        }
        types = uris = suites = components = signed = enabled = ""
      }
      /^#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ { next }  # continuation lines (an inline key)
      {
        field = tolower($0); sub(/:.*/, "", field)
        value = $0; sub(/^[^:]*:[[:space:]]*/, "", value); sub(/[[:space:]]+$/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suites = value
        else if (field == "components") components = value
        else if (field == "signed-by" && value ~ /^\//) signed = value
        else if (field == "enabled") enabled = tolower(value)
      }
      END { flush() }
    ' "$sources"
  done
} >"$apt_dir/sources.list"
[ -s "$apt_dir/sources.list" ] || { echo "fetch_debian_source.sh: no deb entries in /etc/apt to take suites from" >&2; exit 1; }

apt_private() {
  apt-get -q -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" "$@"
}
# A suite without sources (a third-party repository) fails its part of the
# update; what matters is whether the package is found below.
apt_private update >"$apt_dir/update.log" 2>&1 || true
mkdir -p "$folder/source"
if ! (cd "$folder/source" && apt_private source "$package=$version") >"$apt_dir/source.log" 2>&1; then
  echo "fetch_debian_source.sh: could not fetch the source of $package $version:" >&2
  cat "$apt_dir/update.log" "$apt_dir/source.log" >&2
  exit 1
fi
upstream=${version#*:}
upstream=${upstream%-*}
tree="$folder/source/$package-$upstream"
[ -d "$tree" ] || { echo "fetch_debian_source.sh: $tree was not unpacked" >&2; exit 1; }
echo "$tree"
