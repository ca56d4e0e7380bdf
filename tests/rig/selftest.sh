#!/usr/bin/env bash
# Checks the rig itself: what the command inside sees, that its status comes
# back, that nothing outlives the rig, and that gc and the skip work.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RIG="$HERE/rig.sh"
failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failed=1
  fi
}

# Inside: only loopback and usb0, the default route through phone 1, another
# network namespace than the machine's, and the variables.
host_ns=$(stat -Lc %i /proc/self/ns/net)
inside=$(HOST_NS=$host_ns "$RIG" run --quiet --phone "--sample 1" -- bash -c '
  ip -o link show | awk -F": " "{print \$2}" | cut -d@ -f1 | sort | tr "\n" " "; echo
  ip route show default
  ns=$(stat -Lc %i /proc/self/ns/net) && [ -n "$ns" ] && [ "$ns" != "$HOST_NS" ] && echo own-namespace
  echo "$QK_RIG_PHONES $QK_RIG_PHONE1_ADDR $QK_RIG_PHONE1_PORT ${#QK_RIG_PHONE1_FINGERPRINT}"
  echo "dir=$QK_RIG"')
rc=$?
if [ $rc = 77 ]; then
  echo "rig: skipped (no namespaces here)"
  exit 77
fi
check "run succeeds" [ $rc = 0 ]
check "links are lo and usb0" grep -qx "lo usb0 " <<<"$inside"
check "default route via phone 1 on usb0" grep -q "^default via 192.168.42.1 dev usb0" <<<"$inside"
check "a namespace of its own" grep -qx own-namespace <<<"$inside"
check "phone variables" grep -qx "1 192.168.42.1 41820 64" <<<"$inside"
dir=$(sed -n 's/^dir=//p' <<<"$inside")
id=${dir#/tmp/qkrig.}
check "the folder is gone" [ ! -e "$dir" ]
check "the namespaces are gone" bash -c "! ip netns list | grep -q 'qkrig-$id-'"

"$RIG" run --quiet -- sh -c 'exit 3' 2>/dev/null
check "the command's status comes back" [ $? = 3 ]

# A rig whose owner is gone is removed by the next gc; one without an owner stays.
orphan=$("$RIG" up --quiet --owner 2147483646)
kept=$("$RIG" up --quiet)
"$RIG" gc
check "gc removes a rig whose owner is gone" [ ! -e "$orphan" ]
check "gc keeps a rig without an owner" [ -e "$kept/env" ]
"$RIG" down "$kept"
check "down removes it" [ ! -e "$kept" ]

if command -v setpriv >/dev/null; then
  setpriv --reuid=65534 --regid=65534 --clear-groups "$RIG" run -- true 2>/dev/null
  check "without root the rig skips (77)" [ $? = 77 ]
fi
exit $failed
