#!/usr/bin/env bash
# Builds the fuzz target of the frame receiver and dispatcher straight from the sources (the
# firmware and the chip-support layer, behind a fake of the registers they touch) with clang's
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and runs it for a bounded number of
# inputs from a small seed corpus. Exits non-zero on a finding.
#
#   tests/fuzz/run_fuzz.sh [BUILD_DIR] [RUNS]      defaults: build/fuzz 20000
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-build/fuzz}
runs=${2:-20000}
case "$runs" in
'' | *[!0-9]*)
    echo "run_fuzz: RUNS must be a number of inputs, not '$runs'" >&2
    exit 2
    ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=${CXX_FUZZ:-}
if [ -z "$cxx" ]; then
    for c in clang++ clang++-14; do
        if command -v "$c" >/dev/null; then
            cxx=$c
            break
        fi
    done
fi
[ -n "$cxx" ] || { echo "run_fuzz: clang++ not found" >&2; exit 2; }

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -DNR_DISP=3
       -I"$root/firmware/inc" -I"$root/platform/include" -I"$root/platform/host")
sources=("$root"/firmware/src/{ring_comm,usart_STM,timerTIM2_STM,main,aux_dep,delay,lcd16x2}.cpp
         "$root"/platform/src/{rcc,gpio,usart,tim,nvic,system_stm32f10x}.cpp
         "$root"/platform/host/seam.cpp
         "$root"/tests/fuzz/link_fuzz.cpp)
objs=()
mkdir -p "$out/obj"
for src in "${sources[@]}"; do
    obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
    extra=()
    # The firmware's entry point is renamed so that it sits beside libFuzzer's own main.
    [ "$src" = "$root/firmware/src/main.cpp" ] && extra=(-Dmain=node_main)
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/firmware/inc" "$root/platform/include" "$root/platform/host" -newer "$obj" -name '*.h' | head -1)" ]; then
        "$cxx" "${flags[@]}" "${extra[@]}" -c "$src" -o "$obj"
    fi
    objs+=("$obj")
done
"$cxx" "${flags[@]}" "${objs[@]}" -o "$out/link_fuzz"

# Seeds: frames of each kind as operation scripts (0x00 = the next byte arrives, 0x05 = the main
# loop dispatches, 0x06 = a tick, 0x07 = a button press).
corpus="$out/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
seed() { printf "$2" >"$corpus/$1"; }
seed delivered '\x00\x40\x00\x13\x00\x02\x00\x41\x00\x42\x05'
seed forwarded '\x00\x40\x00\x14\x00\x03\x00\x40\x00\x00\x00\x06\x05'
seed ack '\x00\x40\x00\x13\x00\x01\x00\x06\x05\x07'
seed bad_length '\x00\x40\x00\x13\x00\x0f\x00\x40\x00\x31\x00\x01\x00\x06\x05'
seed stalled '\x00\x40\x00\x13\x06\x06\x06\x06\x06\x06\x06\x06\x00\x40\x07'
seed burst '\x00\x40\x00\x21\x00\x01\x00\x55\x00\x40\x00\x13\x00\x02\x07\x05\x00\x40'

echo "run_fuzz: $runs inputs"
"$out/link_fuzz" -runs="$runs" -seed=1 -max_len=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$corpus"
