#!/usr/bin/env bash
# Checks the debug information of the chip images:
#  1. it changes nothing that is loaded: every image of the build is built a second time without
#     debug information (NODE_DEBUG_INFO=OFF, in its own build directory) and the loadable
#     contents of both, with their addresses (Intel hex of all loaded sections), must be equal;
#  2. the debugger finds what a debugging session needs in node.elf: the receive function the
#     compiler inlined into the interrupt handler, the link globals with their types, source
#     lines; in every image.
#
#   tests/image/check_debug_info.sh [STM32_BUILD_DIR]        default: build/stm32
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/stm32}
build=$(cd "$build" && pwd)
plain="$build-nodebug"
prefix=${CROSS_PREFIX:-arm-none-eabi-}
gdb=${GDB:-gdb-multiarch}
fail=0

nr_disp=$(sed -n 's/^NR_DISP:STRING=//p' "$build/CMakeCache.txt")
cmake -S "$root" -B "$plain" -G Ninja --toolchain "$root/cmake/arm-none-eabi.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DNODE_TARGET=stm32 -DNR_DISP="${nr_disp:-3}" \
    -DNODE_DEBUG_INFO=OFF >/dev/null
cmake --build "$plain" >/dev/null

# What the debugger shows in one image, one expected line per command.
check_debugger() {
    local out
    out=$("$gdb" -q -nx -batch -ex 'set pagination off' -ex 'info line trata_rx' \
        -ex 'ptype TxRxbuf' -ex 'ptype autoriza' -ex 'info line ring_comm.cpp:24' "$1" 2>&1)
    local ok=1
    expect() {
        if ! grep -q -E -- "$1" <<<"$out"; then
            echo "  FAIL: $rel: the debugger does not show $2 (no match for '$1')"
            ok=0
        fi
    }
    expect 'Line [0-9]+ of ".*ring_comm\.cpp" starts at address .*<USART3_IRQHandler' \
        "trata_rx inlined into the receive interrupt"
    expect 'type = volatile unsigned char \[18\]' "TxRxbuf's type"
    expect 'type = volatile unsigned char$' "autoriza's type"
    expect 'Line 24 of ".*ring_comm\.cpp" starts at address' "source lines"
    [ $ok -eq 1 ] || { echo "$out"; fail=1; }
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
compared=0
while IFS= read -r elf; do
    rel=${elf#"$build"/}
    if [ ! -f "$plain/$rel" ]; then
        echo "  FAIL: $rel has no counterpart in the build without debug information"
        fail=1
        continue
    fi
    "${prefix}objcopy" -O ihex "$elf" "$tmp/with.hex"
    "${prefix}objcopy" -O ihex "$plain/$rel" "$tmp/without.hex"
    if ! cmp -s "$tmp/with.hex" "$tmp/without.hex"; then
        echo "  FAIL: $rel: the loaded bytes differ with debug information"
        fail=1
    fi
    check_debugger "$elf" "$rel"
    compared=$((compared + 1))
done < <(find "$build" -name '*.elf' -not -path '*/CMakeFiles/*' | sort)
echo "debug information: $compared image(s) compared with a build without it"

[ $fail -eq 0 ] || exit 1
echo "debug information: in each, the debugger finds trata_rx inlined, the link globals' types, lines"
