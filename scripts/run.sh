#!/usr/bin/env bash
# The demo: a simulated phone with a sample library on 127.0.0.1, printing its
# address and pairing code. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
state="${QK_PHONE_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/quaylark-demo-phone}"
mkdir -p "$state"
exec /usr/bin/python3 tools/phone-sim/phone_sim.py --host 127.0.0.1 --port 41820 --sample 40 --seed 1 --state-dir "$state"
