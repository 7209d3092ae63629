#!/usr/bin/env bash
# Builds the host side if needed and starts the ring simulator: four virtual nodes, addresses
# 1 to 4, shown in the terminal. Arguments go to `ring sim` (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_deps
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" >/dev/null
exec build/host/ring sim "$@"
