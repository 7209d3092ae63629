#!/usr/bin/env bash
# Builds the fuzz targets straight from the sources with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded number of inputs from a small seed
# corpus: the frame receiver and dispatcher (the firmware and the chip-support layer, behind a
# fake of the registers they touch), and the debugger's protocol server (its packet reader and
# session, in front of a fake target). Exits non-zero on a finding.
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
       -Wall -Wextra)

# build NAME EXTRA_FLAGS_VAR SOURCES...: objects rebuilt when their source or a header is newer.
build() {
    local name=$1 extra_var=$2
    shift 2
    local -n extra_flags=$extra_var
    local objs=() src obj more
    mkdir -p "$out/obj"
    for src in "$@"; do
        obj="$out/obj/$name-$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
        more=()
        # The firmware's entry point is renamed so that it sits beside libFuzzer's own main.
        [ "$src" = "$root/firmware/src/main.cpp" ] && more=(-Dmain=node_main)
        if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/firmware/inc" "$root/platform/include" "$root/platform/host" "$root/tools/ring" "$root/tests/support" -newer "$obj" -name '*.h' | head -1)" ]; then
            "$cxx" "${flags[@]}" "${extra_flags[@]}" "${more[@]}" -c "$src" -o "$obj"
        fi
        objs+=("$obj")
    done
    "$cxx" "${flags[@]}" "${objs[@]}" -o "$out/$name"
}

link_flags=(-DNR_DISP=3 -I"$root/firmware/inc" -I"$root/platform/include" -I"$root/platform/host")
build link_fuzz link_flags \
    "$root"/firmware/src/{ring_comm,usart_STM,timerTIM2_STM,main,aux_dep,delay,lcd16x2}.cpp \
    "$root"/platform/src/{rcc,gpio,usart,tim,nvic,system_stm32f10x}.cpp \
    "$root"/platform/host/seam.cpp \
    "$root"/tests/fuzz/link_fuzz.cpp
gdb_flags=(-I"$root/tools/debugger" -I"$root/ringframe/include" -I"$root/tests/support")
build gdb_fuzz gdb_flags \
    "$root"/tools/debugger/{gdb_packet,gdb_session,gdb_server}.cpp \
    "$root"/tests/fuzz/gdb_fuzz.cpp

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

echo "run_fuzz: link_fuzz, $runs inputs"
"$out/link_fuzz" -runs="$runs" -seed=1 -max_len=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$corpus"

# Seeds for the protocol server: a session as the debugger opens it, memory and register
# traffic, points and run control with stops (0x01 and a reason), escapes, repeats, bad
# checksums and an interrupt.
gcorpus="$out/gdb_corpus"
rm -rf "$gcorpus"
mkdir -p "$gcorpus"
gseed() { printf "$2" >"$gcorpus/$1"; }
gseed open '$qSupported:multiprocess+;swbreak+#c7$qXfer:features:read:target.xml:0,ffb#79$?#3f$g#67'
gseed memory '$m20000000,40#8e$M20000000,2:abcd#b1$X20000004,2:}]}\#ad$m8000000,4#8b+-'
gseed run '$Z0,8000100,2#3f$Z2,20000010,1#71$c#63\x01\x00$s#73\x01\x01$c#63\x03\x01\x03$z0,8000100,2#5f$D#44'
gseed broken '$g#00$m0* ,4#00$}#00$0*#5a$QStartNoAckMode#b0$vCont;s:1;c#ce\x01\xff$c#63$k#6b'
echo "run_fuzz: gdb_fuzz, $runs inputs"
"$out/gdb_fuzz" -runs="$runs" -seed=1 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/gdb-" "$gcorpus"
