#!/usr/bin/env bash
# The network rig: a "laptop" and a "phone" network namespace joined by a veth
# pair, the phone's end being the laptop's default gateway and the laptop's end
# named like a USB tethering adapter (usb0). Phone simulators run in the phone
# namespace and announce themselves by multicast DNS; whatever searches the
# network runs in the laptop namespace and never sees the machine's real
# interfaces. See README.md beside this script.
set -u

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PYTHON=/usr/bin/python3
SKIP=77

LAPTOP_IFACE=usb0
PHONE_IFACE=rndis0
LAPTOP_ADDR=192.168.42.129
PREFIX=192.168.42
USBMUX_SERIAL=00008030-001A2B3C4D5E802E

say() { echo "rig: $*" >&2; }
skip() {
  say "skipped: $*"
  exit $SKIP
}

usage() {
  cat >&2 <<'EOF'
usage:
  rig.sh run [OPTIONS] -- CMD [ARG...]   build a rig, run CMD in the laptop namespace, tear down
  rig.sh up [OPTIONS]                    build a rig; prints its folder (RIG) on stdout
  rig.sh exec RIG -- CMD [ARG...]        run CMD in the laptop namespace with the rig's variables
  rig.sh phone-exec RIG -- CMD [ARG...]  run CMD in the phone namespace
  rig.sh control RIG N PATH [JSON]       call phone N's control endpoint (GET, or POST with JSON)
  rig.sh down RIG                        tear the rig down
  rig.sh gc                              remove rigs whose owner process is gone
options:
  --phone "ARGS"   add a phone simulator with these extra flags (repeatable; default one phone);
                   phone 1 listens on 192.168.42.1:41820 (the gateway), phone N on 192.168.42.N;
                   "--no-mdns" among ARGS turns its multicast DNS announcement off
  --usbmux         run the fake USB multiplexer in the laptop namespace, listing phone 1
  --quiet          no progress lines
  --owner PID      (up) the process the rig belongs to: gc removes it once PID is gone;
                   without it the rig stays until down
EOF
  exit 2
}

QUIET=0
log() { [ "$QUIET" = 1 ] || say "$*"; }

# Namespaces of rigs are named qkrig-<id>-laptop / qkrig-<id>-phone; the rig's
# folder /tmp/qkrig.<id> holds its owner's pid, the pids it started, the
# phones' state folders and the env file.
ns_laptop() { echo "qkrig-$1-laptop"; }
ns_phone() { echo "qkrig-$1-phone"; }
rig_id() { basename "$1" | sed 's/^qkrig\.//'; }

teardown() {
  local dir=$1 id pid ns
  [ -d "$dir" ] || return 0
  id=$(rig_id "$dir")
  if [ -f "$dir/pids" ]; then
    while read -r pid; do kill -TERM "$pid" 2>/dev/null; done <"$dir/pids"
    for _ in $(seq 30); do
      local alive=0
      while read -r pid; do kill -0 "$pid" 2>/dev/null && alive=1; done <"$dir/pids"
      [ $alive = 0 ] && break
      sleep 0.1
    done
    while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$dir/pids"
  fi
  # Anything still inside the rig's namespaces was started in them by the rig's
  # user; a namespace with processes in it would outlive its name.
  for ns in "$(ns_laptop "$id")" "$(ns_phone "$id")"; do
    if ip netns list 2>/dev/null | grep -qw "^$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    fi
  done
  rm -rf "$dir"
}

gc() {
  local dir owner
  for dir in /tmp/qkrig.*; do
    [ -d "$dir" ] || continue
    # No owner file yet: a rig being built. "none": kept until down.
    owner=$(cat "$dir/owner" 2>/dev/null) || continue
    [ "$owner" = none ] && continue
    kill -0 "$owner" 2>/dev/null || teardown "$dir"
  done
  # Namespaces whose folder is gone.
  local ns id
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^qkrig-' || true); do
    id=${ns#qkrig-}
    id=${id%-laptop}
    id=${id%-phone}
    [ -d "/tmp/qkrig.$id" ] && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}

# up OWNER_PID PHONE_ARGS... -> builds the rig, prints its folder.
up() {
  local owner=$1 usbmux=$2
  shift 2
  local phones=("$@")
  [ ${#phones[@]} -gt 0 ] || phones=("")
  [ "$(id -u)" = 0 ] || skip "network namespaces need root"
  command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
  [ -x "$PYTHON" ] || skip "$PYTHON is not installed"
  $PYTHON -c 'import zeroconf' 2>/dev/null || skip "python3-zeroconf is not installed"

  local dir id laptop phone
  dir=$(mktemp -d /tmp/qkrig.XXXXXXXX) || skip "cannot make a folder under /tmp"
  echo "$owner" >"$dir/owner.tmp" && mv "$dir/owner.tmp" "$dir/owner"
  : >"$dir/pids"
  id=$(rig_id "$dir")
  laptop=$(ns_laptop "$id")
  phone=$(ns_phone "$id")
  if ! ip netns add "$laptop" 2>"$dir/err"; then
    local why
    why=$(cat "$dir/err")
    teardown "$dir"
    skip "cannot make network namespaces here ($why)"
  fi
  local ok=1
  {
    ip netns add "$phone" &&
      ip link add "$LAPTOP_IFACE" netns "$laptop" type veth peer name "$PHONE_IFACE" netns "$phone" &&
      ip -n "$laptop" link set lo up &&
      ip -n "$phone" link set lo up &&
      ip -n "$laptop" addr add "$LAPTOP_ADDR/24" dev "$LAPTOP_IFACE" &&
      ip -n "$laptop" link set "$LAPTOP_IFACE" up &&
      ip -n "$phone" link set "$PHONE_IFACE" up
  } 2>>"$dir/err" || ok=0
  local n
  for n in $(seq ${#phones[@]}); do
    [ $ok = 1 ] || break
    ip -n "$phone" addr add "$PREFIX.$n/24" dev "$PHONE_IFACE" 2>>"$dir/err" || ok=0
  done
  [ $ok = 1 ] && { ip -n "$laptop" route add default via "$PREFIX.1" dev "$LAPTOP_IFACE" &&
    ip -n "$phone" route add 224.0.0.0/4 dev "$PHONE_IFACE"; } 2>>"$dir/err" || ok=0
  if [ $ok = 0 ]; then
    local why
    why=$(cat "$dir/err")
    teardown "$dir"
    skip "cannot build the namespaces' network ($why)"
  fi
  # The veth pair needs a moment before multicast flows (duplicate address
  # detection and the link coming up on both ends).
  for _ in $(seq 50); do
    ip -n "$laptop" link show "$LAPTOP_IFACE" 2>/dev/null | grep -q 'LOWER_UP' && break
    sleep 0.1
  done

  local env="$dir/env"
  {
    printf 'export QK_RIG=%q\n' "$dir"
    printf 'export QK_RIG_SCRIPT=%q\n' "$HERE/rig.sh"
    printf 'export QK_RIG_LAPTOP_NS=%q\n' "$laptop"
    printf 'export QK_RIG_PHONE_NS=%q\n' "$phone"
    printf 'export QK_RIG_LAPTOP_IFACE=%q\n' "$LAPTOP_IFACE"
    printf 'export QK_RIG_LAPTOP_ADDR=%q\n' "$LAPTOP_ADDR"
    printf 'export QK_RIG_GATEWAY=%q\n' "$PREFIX.1"
    printf 'export QK_RIG_PHONES=%q\n' "${#phones[@]}"
  } >"$env"

  for n in $(seq ${#phones[@]}); do
    local -a extra=()
    read -r -a extra <<<"${phones[$((n - 1))]}"
    local mdns=(--mdns) a
    local -a args=()
    for a in "${extra[@]}"; do
      if [ "$a" = --no-mdns ]; then mdns=(); else args+=("$a"); fi
    done
    local sdir="$dir/phone$n"
    mkdir -p "$sdir"
    ip netns exec "$phone" "$PYTHON" "$ROOT/tools/phone-sim/phone_sim.py" --host "$PREFIX.$n" --port 41820 \
      --state-dir "$sdir" "${mdns[@]}" "${args[@]}" >"$sdir/log" 2>&1 &
    echo $! >>"$dir/pids"
    local waited=0
    until [ -s "$sdir/state.json" ]; do
      if ! kill -0 "$(tail -n1 "$dir/pids")" 2>/dev/null || [ $waited -ge 600 ]; then
        say "phone $n did not start:"
        cat "$sdir/log" >&2
        teardown "$dir"
        exit 1
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
    local key var
    for key in port fingerprint deviceId name code controlPort; do
      var=$(echo "$key" | sed 's/\([A-Z]\)/_\1/g' | tr 'a-z' 'A-Z')
      printf 'export QK_RIG_PHONE%d_%s=%q\n' "$n" "$var" "$(jq -r ".$key" "$sdir/state.json")" >>"$env"
    done
    printf 'export QK_RIG_PHONE%d_ADDR=%q\n' "$n" "$PREFIX.$n" >>"$env"
    printf 'export QK_RIG_PHONE%d_STATE=%q\n' "$n" "$sdir/state.json" >>"$env"
    log "phone $n: https://$PREFIX.$n:41820 ($(jq -r .name "$sdir/state.json"), ${mdns[*]:-no mdns})"
  done

  local fake="$ROOT/tools/phone-sim/fake_usbmux.py"
  if [ "$usbmux" = 1 ] && [ ! -f "$fake" ]; then
    # Tests of the USB route skip themselves when QK_RIG_USBMUX is unset.
    say "no fake USB multiplexer ($fake): the rig runs without one"
    usbmux=0
  fi
  if [ "$usbmux" = 1 ]; then
    # It listens on the laptop namespace's own loopback (127.0.0.1:27015), where
    # the multiplexer client looks, lists one device and turns a Connect to its
    # port 41820 into a stream to phone 1.
    ip netns exec "$laptop" "$PYTHON" "$fake" --listen tcp:127.0.0.1:27015 --phone "$PREFIX.1:41820" \
      --serial "$USBMUX_SERIAL" --ready-file "$dir/usbmux.ready" >"$dir/usbmux.log" 2>&1 &
    echo $! >>"$dir/pids"
    for _ in $(seq 100); do
      [ -s "$dir/usbmux.ready" ] && break
      sleep 0.1
    done
    if [ ! -s "$dir/usbmux.ready" ]; then
      say "the fake USB multiplexer did not start:"
      cat "$dir/usbmux.log" >&2
      teardown "$dir"
      exit 1
    fi
    printf 'export QK_RIG_USBMUX=%q\n' "127.0.0.1:27015" >>"$env"
    printf 'export QK_RIG_USBMUX_SERIAL=%q\n' "$USBMUX_SERIAL" >>"$env"
    log "fake USB multiplexer on 127.0.0.1:27015 (laptop namespace)"
  fi
  echo "$dir"
}

# Runs a command in the laptop namespace with the rig's variables. ip netns exec
# gives the command a mount namespace of its own; in it a system usbmuxd socket,
# if the machine has one, is hidden so only the rig's multiplexer answers.
in_laptop() {
  local dir=$1
  shift
  [ -f "$dir/env" ] || {
    say "no rig at $dir"
    exit 2
  }
  local laptop
  laptop=$(ns_laptop "$(rig_id "$dir")")
  ip netns exec "$laptop" bash -c '
    if [ -e /run/usbmuxd ]; then mount --bind /dev/null /run/usbmuxd 2>/dev/null; fi
    . "$0"; exec "$@"' "$dir/env" "$@"
}

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
case "$cmd" in
  run | up)
    phones=()
    usbmux=0
    owner=none
    while [ $# -gt 0 ]; do
      case "$1" in
        --phone)
          [ $# -ge 2 ] || usage
          phones+=("$2")
          shift 2
          ;;
        --usbmux)
          usbmux=1
          shift
          ;;
        --quiet)
          QUIET=1
          shift
          ;;
        --owner)
          [ $# -ge 2 ] || usage
          owner=$2
          shift 2
          ;;
        --)
          shift
          break
          ;;
        *) usage ;;
      esac
    done
    gc
    if [ "$cmd" = up ]; then
      # The rig outlives this script: it ends with down, or once its --owner
      # process is gone (gc).
      up "$owner" "$usbmux" "${phones[@]+"${phones[@]}"}" | tail -n1
      exit "${PIPESTATUS[0]}"
    fi
    [ $# -gt 0 ] || usage
    # Built in a subshell so a skip or failure exits only that.
    dir=$(up $$ "$usbmux" "${phones[@]+"${phones[@]}"}")
    rc=$?
    [ $rc = 0 ] || exit $rc
    trap 'teardown "$dir"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    in_laptop "$dir" "$@"
    rc=$?
    if [ $rc != 0 ] && [ $rc != $SKIP ]; then
      # The rig goes with its logs: show their ends for the failure's sake.
      for log in "$dir"/phone*/log "$dir/usbmux.log"; do
        [ -s "$log" ] || continue
        say "last lines of ${log#"$dir"/}:"
        tail -n 20 "$log" >&2
      done
    fi
    exit $rc
    ;;
  exec)
    [ $# -ge 3 ] && [ "$2" = -- ] || usage
    dir=$1
    shift 2
    in_laptop "$dir" "$@"
    ;;
  phone-exec)
    [ $# -ge 3 ] && [ "$2" = -- ] || usage
    dir=$1
    shift 2
    ip netns exec "$(ns_phone "$(rig_id "$dir")")" "$@"
    ;;
  control)
    [ $# -ge 3 ] || usage
    dir=$1 n=$2 path=$3
    port=$(jq -r .controlPort "$dir/phone$n/state.json") || exit 1
    if [ $# -ge 4 ]; then
      ip netns exec "$(ns_phone "$(rig_id "$dir")")" curl -sS --fail-with-body -d "$4" "http://127.0.0.1:$port$path"
    else
      ip netns exec "$(ns_phone "$(rig_id "$dir")")" curl -sS --fail-with-body "http://127.0.0.1:$port$path"
    fi
    ;;
  down)
    [ $# -eq 1 ] || usage
    teardown "$1"
    ;;
  gc) gc ;;
  *) usage ;;
esac
