#!/usr/bin/env bash
# Builds what the ring needs if it is not up to date (the ring program and the node modules, not
# the tests) and starts the ring simulator: four virtual nodes, addresses 1 to 4, shown in the
# terminal. Arguments go to `ring sim` (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_deps
cmake --preset host >/dev/null
# The compiler's output is shown only when a build fails; a first build says how long it took.
build() { # build WHAT PRESET TARGET
    local what=$1 start=$SECONDS log
    if ! log=$(cmake --build --preset "$2" --target "$3" -j "$(nproc)" 2>&1); then
        echo "$log" >&2
        echo "ring.sh: the $what build failed (above)" >&2
        exit 1
    fi
    if [ $((SECONDS - start)) -ge 2 ]; then
        echo "ring.sh: built the $what in $((SECONDS - start)) s" >&2
    fi
}
if [ ! -x build/host/ring ]; then
    echo "ring.sh: building the ring program first (about half a minute)..." >&2
fi
build "ring program" host ring
# Chip nodes run the chip images: build them too (or again, after a change to the firmware)
# when the ring is asked for any.
for a in "$@"; do
    case "$a" in
    --chip | --chip=*)
        cmake --preset stm32 >/dev/null
        build "chip image" stm32 node_images
        break
        ;;
    esac
done
exec build/host/ring sim "$@"
