#!/usr/bin/env bash
# Runs a Windows program under Wine, as the cross build's test runner:
#
#   scripts/wine-run.sh PREFIX_DIR program.exe [args...]
#   scripts/wine-run.sh --stop PREFIX_DIR   ends every process of that prefix
#                                           once the runs in it have ended
#   scripts/wine-run.sh --test PREFIX_DIR test.exe [args...]
#                                           a test program: one that Wine could
#                                           not bring to its start runs again
#
# The Wine prefix is PREFIX_DIR (one per build folder); the first run makes it
# (wineboot), under a lock so tests started at once wait for it. Wine's own
# installers of Mono and Gecko are switched off: they would download.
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
case ${1:-} in
  --stop) stop=1 && shift ;;
  --test) test_mode=1 && shift ;;
esac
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

# What the setup steps print goes to a file of this run, shown only when a
# step fails: Wine's messages would otherwise fill every test's log, and a
# failed step would leave none.
work=$(mktemp -d "${TMPDIR:-/tmp}/qk-wine-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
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

# Ends the prefix's server with its programs and waits until it is gone.
stop_server() {
  "$wineserver" -k2 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

if ((stop)); then
  [[ -d $prefix ]] || exit 0
  exec 8>>"$prefix.lease"
  flock -x 8
  stop_server
  exit 0
fi
mkdir -p "$prefix"
exec 8>>"$prefix.lease"
flock -s 8

# The prefix is made and each server started (wineboot) as the account's own
# user, not as the one a test runs under (USER=... in its environment): the
# wineboot that starts a server writes the environment every program of that
# server gets (USERPROFILE, APPDATA, ...) after its $USER, while Wine works
# out a program's known folders after the program's own $USER.
user=$(id -un 2>/dev/null || echo "${USER:-}")

# The marker names the prefix's setup: a changed setup redoes it.
ready=$prefix/.qk-ready-2
exec 9>>"$prefix.lock"
flock 9
if [[ ! -f $ready ]]; then
  # A server left from an earlier setup would keep the one below from ending.
  stop_server
  # Windows gives .png the content type image/png in the classes root;
  # Wine does not.
  status=0
  detached env USER="$user" "$wine" wineboot --init &&
    detached env USER="$user" "$wine" reg add 'HKCR\.png' /v 'Content Type' /t REG_SZ /d image/png /f ||
    status=$?
  if ((status != 0)); then
    step_failed "making the Wine prefix $prefix" "$status"
    stop_server
    exit 1
  fi
  "$wineserver" -w
  touch "$ready"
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
