#!/bin/sh
# Runs inside the Debian system of install_test.sh, in a network namespace
# of its own: the installed program answers --version, then its window opens
# under Xvfb, shows its title, paints its page, is drawn into OUT/window.xwd
# and closes as a person would close it.
#
#   in_system.sh VERSION OUT        (as install_test.sh calls it)
#   in_system.sh --window OUT       (itself, under the display and the bus)
set -eu

if [ "$1" = --window ]; then
  out=$2
  quaylark 2>"$out/stderr" &
  pid=$!
  alive() {
    kill -0 "$pid" 2>/dev/null && return 0
    echo "quaylark ended early:"
    cat "$out/stderr"
    exit 1
  }
  # Waits for a state, checking now and then, up to about two minutes.
  tries=0
  waited() {
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || {
      echo "gave up waiting for $1"
      cat "$out/stderr"
      exit 1
    }
    sleep 0.2
  }
  until xwininfo -root -tree | grep -q '"Quaylark"'; do
    alive
    waited "a window titled Quaylark"
  done
  echo "the window is up: $(xwininfo -root -tree | grep '"Quaylark"' | head -n 1 | sed 's/^ *//')"
  # Painted: the background alone is one colour; the page's words and
  # pictures are hundreds. The pixels follow the dump's header and colour
  # map, whose sizes the header gives (in big-endian order).
  tries=0
  while :; do
    alive
    if xwd -silent -name Quaylark -out "$out/window.xwd" 2>/dev/null; then
      set -- $(od -An -tu4 --endian=big -N 80 "$out/window.xwd")
      skip=$(($1 + 12 * ${20}))
      colours=$(tail -c +$((skip + 1)) "$out/window.xwd" | od -An -tx4 -v -w4 | sort -u | wc -l)
      [ "$colours" -gt 200 ] && break
    fi
    waited "the page to paint"
  done
  echo "the page has painted ($colours colours)"
  # SIGTERM closes the window as a person would: a clean end.
  kill -TERM "$pid"
  wait "$pid" || {
    echo "quaylark ended with $? after SIGTERM:"
    cat "$out/stderr"
    exit 1
  }
  [ -d "$HOME/.config/Quaylark" ] || {
    echo "no settings folder in $HOME/.config"
    exit 1
  }
  exit 0
fi

version=$1 out=$2
said=$(quaylark --version)
[ "$said" = "quaylark $version" ] || {
  echo "quaylark --version said \"$said\", not \"quaylark $version\""
  exit 1
}
echo "$said"
# No accessibility bus in here to wait for, and no GPU behind the virtual
# display: the toolkit and the web view draw in software, where a window dump
# sees it (as under_display.sh has it for the desktop tests).
export HOME=/root NO_AT_BRIDGE=1 GTK_A11Y=none XDG_RUNTIME_DIR=/tmp/runtime
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GSK_RENDERER=cairo
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- sh "$0" --window "$out"
