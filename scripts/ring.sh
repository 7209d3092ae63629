#!/usr/bin/env bash
# Builds the host side if needed and starts the ring simulator: four virtual nodes, addresses
# 1 to 4, shown in the terminal. Arguments go to `ring sim` (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_deps
cmake --preset host >/dev/null
# The first build takes about half a minute: say so rather than sit silent. The compiler's
# output is shown only when the build fails.
if [ ! -x build/host/ring ]; then
  echo "ring.sh: building the host side first (about half a minute)..." >&2
fi
if ! log=$(cmake --build --preset host -j "$(nproc)" 2>&1); then
  echo "$log" >&2
  echo "ring.sh: the build failed (above)" >&2
  exit 1
fi
# Chip nodes run the chip images: build them too when the ring is asked for any.
for a in "$@"; do
  case "$a" in
  --chip | --chip=*)
    cmake --preset stm32 >/dev/null
    if ! log=$(cmake --build --preset stm32 -j "$(nproc)" 2>&1); then
      echo "$log" >&2
      echo "ring.sh: the chip image build failed (above)" >&2
      exit 1
    fi
    break
    ;;
  esac
done
exec build/host/ring sim "$@"
