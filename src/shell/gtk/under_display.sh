#!/usr/bin/env bash
# Runs a command with a virtual display (Xvfb) and a session bus of its own,
# as the desktop window's tests need. WebKit draws in software there: a
# virtual display has no GPU.
set -euo pipefail
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GSK_RENDERER=cairo
# No accessibility bus and no desktop portal to wait for.
export NO_AT_BRIDGE=1 GTK_A11Y=none GTK_USE_PORTAL=0
unset WAYLAND_DISPLAY
# The services the bus starts on demand (dconf, the accessibility bus) get a
# home of their own, so they write nothing into the real one.
bus_home=$(mktemp -d "${TMPDIR:-/tmp}/qk-bus-home-XXXXXX")
trap 'rm -rf "$bus_home"' EXIT
xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- \
  sh -c 'dbus-update-activation-environment HOME="$1" XDG_CACHE_HOME="$1/.cache" XDG_CONFIG_HOME="$1/.config" \
           XDG_DATA_HOME="$1/.local/share" && shift && exec "$@"' sh "$bus_home" "$@"
