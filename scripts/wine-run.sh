#!/usr/bin/env bash
# Runs a Windows program under Wine, as the cross build's test runner:
#
#   scripts/wine-run.sh PREFIX_DIR program.exe [args...]
#   scripts/wine-run.sh --stop PREFIX_DIR   ends every process of that prefix
#                                           once the runs in it have ended
#   scripts/wine-run.sh --test PREFIX_DIR test.exe [args...]
#                                           a test program: one that Wine could
#                                           not bring to its start runs again
#   scripts/wine-run.sh --prepare PREFIX_DIR
#                                           makes the prefix if it is missing or
#                                           incomplete, and ends
#
# The Wine prefix is PREFIX_DIR (one per build folder); the first run makes it
# (wineboot), under a lock so tests started at once wait for it. Wine's own
# installers of Mono and Gecko are switched off: they would download.
# QK_WINE names the wine64 to use (its wineserver beside it) in place of the
# installed one.
#
# A prefix is made beside PREFIX_DIR and moved there only once its first boot
# has ended well: Wine's first boot writes the prefix's update stamp before it
# fills the system folder, so a boot cut short (a caller's time limit, a killed
# test) would leave a prefix that every later boot takes as up to date and
# whose programs cannot load kernel32.dll ("status c0000135", exit status 53).
# A first boot that fails is made once more; a prefix whose system folder
# lacks the core libraries is made again.
#
# Wine's server is started here, never by a program. Debian's wineserver runs
# with -p0: it begins to shut down the moment its last program ends, and a
# program that starts in that moment finds it going ("wine client error:
# recvmsg: Connection reset by peer"). So the server started here stays (-p)
# while any run holds PREFIX_DIR.lease (shared, for as long as its program
# runs), and the last run to end (the one that gets the lease exclusively)
# ends it and waits until it is gone; a run that starts meanwhile waits for
# the lease and then starts a new server.
set -Eeuo pipefail
# A step that fails says so: its output is not shown, and a test would
# otherwise fail without a word.
trap 'echo "wine-run: line $LINENO failed (status $?)" >&2' ERR

stop=0
test_mode=0
prepare=0
case ${1:-} in
  --stop) stop=1 && shift ;;
  --test) test_mode=1 && shift ;;
  --prepare) prepare=1 && shift ;;
esac
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64

wine=${QK_WINE:-$(command -v wine64 || true)}
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
if [[ ! -x $wine ]]; then
  echo "wine-run: wine64 is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=wineserver

# What the setup steps print goes to a file of this run, shown only when a
# step fails: Wine's messages would otherwise fill every test's log, and a
# failed step would leave none.
work=$(mktemp -d "${TMPDIR:-/tmp}/qk-wine-run.XXXXXX")
# A prefix being made when the script ends (a signal) is not left to run on.
making=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  if [[ -n $making ]]; then
    stop_server "$making"
    rm -rf "$making"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
steps=$work/steps.log

# Runs a command with none of this script's descriptors. Wine's server and
# the system processes (services.exe, winedevice.exe, ...) that the first
# program of a server starts outlive that program and keep what it was given;
# a pipe of the caller among them keeps a caller that reads to the end (the
# test discovery) waiting until they go. Their output therefore goes to a
# file of their own, which the steps' log takes in once the step has ended.
detached() {
  local out status=0
  out=$(mktemp "$work/step.XXXXXX")
  (
    for fd in "/proc/$BASHPID/fd"/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
    exec "$@" </dev/null >"$out" 2>&1
  ) || status=$?
  { echo "== $* (status $status)" && cat "$out"; } >>"$steps"
  return "$status"
}

# Says which setup step failed, with what it printed.
step_failed() {
  echo "wine-run: $1 failed (status $2); what the setup printed:" >&2
  tail -n 40 "$steps" | sed 's/^/  /' >&2
}

# Ends the server of a prefix (this one by default) with its programs and
# waits until it is gone.
stop_server() {
  WINEPREFIX=${1:-$prefix} "$wineserver" -k2 2>/dev/null || true
  WINEPREFIX=${1:-$prefix} "$wineserver" -w 2>/dev/null || true
}

# Folders beside the prefix that a run killed while it made the prefix left,
# and what still runs in them. Only a run holding the prefix's lock makes one,
# and every run holds the lease: call with either held exclusively.
remove_unfinished() {
  local old
  for old in "$prefix".new.*; do
    if [[ -d $old ]]; then
      stop_server "$old"
      rm -rf "$old"
    fi
  done
}

if ((stop)); then
  compgen -G "$prefix.new.*" >/dev/null || [[ -d $prefix ]] || exit 0
  exec 8>>"$prefix.lease"
  flock -x 8
  remove_unfinished
  stop_server
  exit 0
fi
mkdir -p "$(dirname "$prefix")"
exec 8>>"$prefix.lease"
flock -s 8

# The prefix is made and each server started (wineboot) as the account's own
# user, not as the one a test runs under (USER=... in its environment): the
# wineboot that starts a server writes the environment every program of that
# server gets (USERPROFILE, APPDATA, ...) after its $USER, while Wine works
# out a program's known folders after the program's own $USER.
user=$(id -un 2>/dev/null || echo "${USER:-}")

# The marker names the prefix's setup: a changed setup redoes it.
marker=.qk-ready-2
# What every program loads: a system folder without them is a prefix cut short.
core_libs=(ntdll.dll kernelbase.dll kernel32.dll msvcrt.dll)

# The first of the core libraries DIR's system folder lacks, if any.
missing_lib() {
  local lib
  for lib in "${core_libs[@]}"; do
    if [[ ! -f $1/drive_c/windows/system32/$lib ]]; then
      echo "$lib"
      return
    fi
  done
}

# Makes the prefix in a folder beside it, boots it the first time, and moves
# it into place once that boot ended well and left the core libraries; a boot
# that failed is shown and made once more in a new folder. Ends the script
# when the second fails too.
make_prefix() {
  local attempt status lacks
  for attempt in 1 2; do
    making=$(mktemp -d "$prefix.new.XXXXXX")
    : >"$steps"
    # Windows gives .png the content type image/png in the classes root;
    # Wine does not.
    status=0
    detached env WINEPREFIX="$making" USER="$user" "$wine" wineboot --init &&
      detached env WINEPREFIX="$making" USER="$user" "$wine" reg add 'HKCR\.png' /v 'Content Type' /t REG_SZ /d image/png /f ||
      status=$?
    if ((status == 0)); then
      # Its server ends by itself once the boot's programs have; it writes the
      # registry as it goes, and nothing of it may run on in the final place.
      WINEPREFIX=$making "$wineserver" -w
      lacks=$(missing_lib "$making")
      if [[ -z $lacks ]]; then
        touch "$making/$marker"
        mv -T "$making" "$prefix"
        making=
        return 0
      fi
      echo "== the system folder lacks $lacks" >>"$steps"
      status=1
    fi
    step_failed "making the Wine prefix $prefix (attempt $attempt of 2)" "$status"
    stop_server "$making"
    rm -rf "$making"
    making=
  done
  exit 1
}

exec 9>>"$prefix.lock"
flock 9
if [[ ! -f $prefix/$marker || -n $(missing_lib "$prefix") ]]; then
  remove_unfinished
  if [[ -e $prefix ]]; then
    lacks=$(missing_lib "$prefix")
    why=${lacks:+its system folder lacks $lacks}
    echo "wine-run: the Wine prefix $prefix is incomplete (${why:-its setup did not end}); making it again" >&2
    stop_server
    rm -rf "$prefix"
  fi
  make_prefix
fi
if ((prepare)); then
  exit 0
fi
# Starts the prefix's server, unless it runs already (exit status 2), and
# boots it. A server that does not boot is stopped and started once more: no
# program runs on it yet, since every run starts its program only after this
# lock, and a server found stopped had no run left in a program.
for attempt in 1 2; do
  status=0
  boot=0
  detached "$wineserver" -p || status=$?
  ((status != 2)) || break
  if ((status != 0)); then
    step_failed "starting wineserver" "$status"
    exit 1
  fi
  detached env USER="$user" "$wine" wineboot || boot=$?
  ((boot != 0)) || break
  stop_server
  if ((attempt == 1)); then
    echo "wine-run: Wine's boot ended with status $boot; starting the server once more" >&2
  fi
done
if ((boot != 0)); then
  step_failed "booting Wine" "$boot"
  exit 1
fi
exec 9>&-

# The program runs as a child, so that the lease is given back after it;
# signals to this script go on to it (Ctrl+C is how a shell is ended), and
# one that comes before it runs ends the script.
program=
signalled=0
# shellcheck disable=SC2317 # called by the traps below
forward() {
  [[ -n $program ]] || exit $((128 + $(kill -l "$1")))
  signalled=1
  kill -"$1" "$program" 2>/dev/null || true
}
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP
# Runs the program and sets status to how it ended.
run_program() {
  "$wine" "$@" 8>&- <&0 &
  program=$!
  while kill -0 "$program" 2>/dev/null; do
    wait "$program" || true
  done
  status=0
  wait "$program" || status=$?
}

# A test program marks its own start (tests/support/started_marker.cpp). One
# that failed before it got there failed in Wine, not in its tests, and has
# printed nothing: it is told, and run once more (unless it was stopped).
marker=
if ((test_mode)); then
  marker=$work/started
  export QK_STARTED_FILE="Z:${marker//\//\\}"
fi
run_program "$@"
if ((status != 0 && !signalled)) && [[ -n $marker && ! -e $marker ]]; then
  echo "wine-run: $1 ended with status $status before it started; running it once more" >&2
  run_program "$@"
fi
if ((status != 0)); then
  echo "wine-run: $1 ended with status $status" >&2
fi

if flock -n -x 8; then
  stop_server
fi
exit "$status"
