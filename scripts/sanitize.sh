#!/usr/bin/env bash
# Builds the named modules' tests under ASan+UBSan and TSan and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
modules=("$@")
labels=$(IFS='|'; echo "^(${modules[*]})\$")
targets=()
for m in "${modules[@]}"; do targets+=("${m}_test"); done
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "${targets[@]}"
  # TSan needs a fixed address layout on newer kernels.
  setarch "$(uname -m)" -R ctest --preset "$preset" -L "$labels" --output-on-failure -j2 | tail -n 3
done
