#!/usr/bin/env bash
# Prints a folder with cpp-httplib's whole header for the Windows cross build.
# Debian's libcpp-httplib-dev ships the header split from its definitions,
# which live in its Linux shared library; the Windows build takes the whole
# header from Debian's source package of the same version instead. Cached
# beside scripts/win-deps.sh's prefixes, one folder per version.
#
#   scripts/win-httplib.sh     fetch when missing, print the folder
set -euo pipefail

installed=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)
cache=${QK_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quaylark/win-deps}
dir=$cache/httplib-$installed
if [[ -f $dir/httplib.h ]]; then
  echo "$dir"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock-httplib"
flock 9
if [[ ! -f $dir/httplib.h ]]; then
  work=$(mktemp -d "$cache/.work-httplib-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The installed version; where the archive no longer serves it, the newest
  # it does (the same as scripts/win-deps.sh).
  known=$(apt-cache showsrc --only-source cpp-httplib 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu)
  fetched=""
  for version in $( (grep -xF "$installed" <<<"$known" || true) && grep -vxF "$installed" <<<"$known" || true); do
    if (cd "$work" && apt-get source -qq --only-source "cpp-httplib=$version" >"$work/fetch.log" 2>&1); then
      fetched=$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h -path "$work/cpp-httplib-*" | head -1)
      break
    fi
  done
  if [[ -z $fetched ]]; then
    [[ -f $work/fetch.log ]] && cat "$work/fetch.log" >&2
    echo "win-httplib: apt-get source cpp-httplib failed (scripts/deps.sh adds the deb-src entry)" >&2
    exit 1
  fi
  mkdir "$work/out"
  cp "$fetched" "$work/out/"
  mv "$work/out" "$dir"
fi
echo "$dir"
