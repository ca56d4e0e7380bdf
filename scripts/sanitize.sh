#!/usr/bin/env bash
# Builds modules' tests under the sanitizers and runs them:
#   scripts/sanitize.sh [--tsan-only "MODULE..."] MODULE...
# The MODULEs run under ASan+UBSan and under TSan; the --tsan-only ones only
# under TSan (threads are what they are about, and each sanitizer build costs
# minutes). A module's rig test (MODULE_rig_test, in the network rig) runs too.
set -euo pipefail
cd "$(dirname "$0")/.."
tsan_only=()
if [[ ${1:-} == --tsan-only ]]; then
  read -r -a tsan_only <<<"$2"
  shift 2
fi
both=("$@")

run() {
  local preset=$1
  shift
  local modules=("$@")
  [[ ${#modules[@]} -gt 0 ]] || return 0
  local labels targets=() known
  labels=$(IFS='|'; echo "^(${modules[*]})\$")
  cmake --preset "$preset" >/dev/null
  known=$(ninja -C "build/$preset" -t targets all 2>/dev/null | cut -d: -f1)
  for m in "${modules[@]}"; do
    targets+=("${m}_test")
    if grep -qx "${m}_rig_test" <<<"$known"; then targets+=("${m}_rig_test"); fi
  done
  cmake --build --preset "$preset" --target "${targets[@]}"
  # TSan needs a fixed address layout on newer kernels.
  setarch "$(uname -m)" -R ctest --preset "$preset" -L "$labels" --output-on-failure -j2 | tail -n 3
}

run asan "${both[@]}"
run tsan "${both[@]}" "${tsan_only[@]}"
