#!/usr/bin/env bash
# Builds the flight program and runs it on the simulated board. The board root
# (flash, firmware, device links) is KELVANE_ROOT, by default build/sim-root.
# Ends with ctrl+\ (SIGQUIT), as the program says.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kelvane -j "$(nproc)"

export KELVANE_ROOT="${KELVANE_ROOT:-$top/build/sim-root}"
mkdir -p "$KELVANE_ROOT"
echo "board root: $KELVANE_ROOT"
exec build/bin/kelvane
