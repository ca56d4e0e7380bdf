#!/usr/bin/env bash
# make run: a demo phone with a sample library and the app, both inside the
# network rig (tests/rig), so the app finds the phone by multicast DNS as a
# laptop finds a phone on its Wi-Fi, and nothing searches the real network.
# With a display the desktop window opens; without one quaylark-web serves
# the page and its address is bridged to this machine's 127.0.0.1. Ctrl-C
# ends both. Everything the demo keeps is under $QK_DEMO_DIR, emptied at start.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/${PRESET:-default}
rig=tests/rig/rig.sh
demo=${QK_DEMO_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/quaylark-demo}
port=${QK_RUN_PORT:-8080}

# Network namespaces need root; the app itself runs as the invoking user.
sudo=()
drop=()
if [ "$(id -u)" != 0 ]; then
  sudo=(sudo)
  drop=(setpriv "--reuid=$(id -u)" "--regid=$(id -g)" --init-groups)
fi

rm -rf "$demo"
mkdir -p "$demo/config" "$demo/Pictures"
rigdir=$("${sudo[@]}" "$rig" up --quiet --owner $$ --phone "--sample 40 --seed 1 --code-period 86400") || {
  echo "run: the network rig could not be built (see above)" >&2
  exit 1
}
pids=()
cleanup() {
  trap - INT TERM EXIT
  # The app first, by its own clean way out, then the bridge and the rig.
  local ns
  ns=$(. "$rigdir/env" && echo "$QK_RIG_LAPTOP_NS")
  "${sudo[@]}" ip netns pids "$ns" 2>/dev/null | xargs -r "${sudo[@]}" kill -TERM 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "${sudo[@]}" "$rig" down "$rigdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# shellcheck disable=SC1091
. "$rigdir/env"
code=$QK_RIG_PHONE1_CODE
cat <<MSG

  Demo phone: $QK_RIG_PHONE1_NAME at $QK_RIG_PHONE1_ADDR (port $QK_RIG_PHONE1_PORT), on the same network as the app
  Pairing code: ${code:0:4}-${code:4:4}

  Press Connect beside the phone in the app and type the code. Copies go where you choose
  (without a display: $demo/Pictures). Ctrl-C ends the demo.

MSG

# Runs a command in the rig's laptop namespace as the invoking user, with the
# display and session variables it needs (sudo would drop them).
in_laptop() {
  "${sudo[@]}" "$rig" exec "$rigdir" -- "${drop[@]}" env \
    HOME="$HOME" PATH="$PATH" XDG_CONFIG_HOME="$demo/config" \
    ${DISPLAY:+DISPLAY="$DISPLAY"} ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
    ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY="$WAYLAND_DISPLAY"} ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"} \
    ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} "$@"
}

# A display reached through a socket file works from the namespace; one over
# TCP (ssh -X, "localhost:10") does not.
display=0
if [ -n "${WAYLAND_DISPLAY:-}" ] || [[ ${DISPLAY:-} == :* ]]; then display=1; fi
if [ "$display" = 1 ] && [ -x "$build/src/shell/gtk/quaylark" ]; then
  echo "run: opening the Quaylark window" >&2
  in_laptop "$build/src/shell/gtk/quaylark" &
  pids+=($!)
  wait "${pids[0]}" || true
  exit 0
fi

[ -n "${DISPLAY:-}" ] && echo "run: the display $DISPLAY is not reachable from the rig; serving the page instead" >&2
out="$demo/web.out"
in_laptop "$build/src/shell/web/quaylark-web" --port 8080 --settings "$demo/config/Quaylark" \
  --choose-folder "$demo/Pictures" --allow-host "127.0.0.1:$port" >"$out" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$out" ] && break
  sleep 0.1
done
link=$(head -n1 "$out")
[ -n "$link" ] || {
  echo "run: quaylark-web did not start" >&2
  exit 1
}
# This machine's 127.0.0.1:$port, each connection carried into the namespace.
cat >"$demo/bridge.sh" <<BRIDGE
#!/bin/sh
exec ${sudo[*]} ip netns exec $QK_RIG_LAPTOP_NS socat STDIO TCP:127.0.0.1:8080
BRIDGE
chmod +x "$demo/bridge.sh"
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$demo/bridge.sh" &
pids+=($!)
echo "  Open: http://127.0.0.1:$port/#${link#*#}"
echo
wait "${pids[0]}" || true
