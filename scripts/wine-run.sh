#!/usr/bin/env bash
# Runs a Windows program under Wine, as the cross build's test runner:
#
#   scripts/wine-run.sh PREFIX_DIR program.exe [args...]
#   scripts/wine-run.sh --stop PREFIX_DIR   ends every process of that prefix
#
# The Wine prefix is PREFIX_DIR (one per build folder); the first run makes it
# (wineboot), under a lock so tests started at once wait for it. Wine's own
# installers of Mono and Gecko are switched off: they would download.
set -euo pipefail

stop=0
if [[ ${1:-} == --stop ]]; then
  stop=1
  shift
fi
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64

wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
if [[ ! -x $wine ]]; then
  echo "wine-run: wine64 is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=wineserver
if ((stop)); then
  [[ -d $prefix ]] && "$wineserver" -k 2>/dev/null || true
  exit 0
fi

# The marker names the prefix's setup: a changed setup redoes it.
ready=$prefix/.qk-ready-2
if [[ ! -f $ready ]]; then
  mkdir -p "$prefix"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -f $ready ]]; then
    "$wine" wineboot --init >/dev/null 2>&1
    # Windows gives .png the content type image/png in the classes root;
    # Wine does not.
    "$wine" reg add 'HKCR\.png' /v 'Content Type' /t REG_SZ /d image/png /f >/dev/null 2>&1
    "$wineserver" -w
    touch "$ready"
  fi
  exec 9>&-
fi

exec "$wine" "$@"
