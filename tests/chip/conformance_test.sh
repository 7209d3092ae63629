#!/usr/bin/env bash
# The conformance suite against images whose faults are known: scratch copies of the firmware
# sources with one fault each, built with the stm32 toolchain, must fail the behaviour that
# fault breaks (and only the behaviours run for it); an image for another address fails too.
#
#   conformance_test.sh RING SOURCE_DIR WORKDIR
set -uo pipefail
ring=$1 src=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
command -v arm-none-eabi-g++ >/dev/null || { echo "no arm-none-eabi toolchain"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# build NAME FILE SED-EXPRESSION: the sources with one change, built as node 3's image.
build() {
    local name=$1 file=$2 expr=$3 dir=$work/$1
    mkdir -p "$dir"
    cp -r "$src/CMakeLists.txt" "$src/cmake" "$src/firmware" "$src/platform" "$dir/"
    cp "$dir/$file" "$dir/$file.orig"
    sed -i "$expr" "$dir/$file"
    if cmp -s "$dir/$file" "$dir/$file.orig"; then
        fail "$name: the change to $file did not apply (the source has moved on)"
        return 1
    fi
    cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$dir/cmake/arm-none-eabi.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DNODE_TARGET=stm32 -DNR_DISP=3 >"$dir/configure.log" 2>&1 &&
        cmake --build "$dir/build" --target node.elf >"$dir/build.log" 2>&1 ||
        { fail "$name: the variant does not build (see $dir/build.log)"; return 1; }
}

# expect NAME IMAGE BEHAVIOURS PATTERN: `ring check --only BEHAVIOURS` fails (exit 1), each of the
# behaviours fails, and the report says PATTERN.
expect_failure() {
    local name=$1 image=$2 only=$3 pattern=$4 out rc
    out=$("$ring" check "$image" --addr 3 --only "$only" --json --junit "$work/$name.xml" \
        2>"$work/$name.stderr"); rc=$?
    if [ $rc -ne 1 ]; then
        fail "$name: ring check exited $rc, expected 1"; echo "$out" | sed 's/^/    /'; return
    fi
    if ! /usr/bin/python3 -c '
import json, sys
doc = json.loads(sys.stdin.read())
bad = [b["id"] for b in doc["behaviours"] if b["passed"]]
sys.exit(1 if bad or doc["failed"] != len(doc["behaviours"]) else 0)' <<<"$out"; then
        fail "$name: not every behaviour of $only failed"; echo "$out" | sed 's/^/    /'; return
    fi
    local count
    count=$(tr ',' '\n' <<<"$only" | grep -c .)
    /usr/bin/python3 "$here/../system/junit_check.py" "$work/$name.xml" --failures "$count" >/dev/null ||
        fail "$name: the JUnit report: $(/usr/bin/python3 "$here/../system/junit_check.py" "$work/$name.xml" --failures "$count")"
    grep -qF -- "$pattern" <<<"$out" || { fail "$name: no '$pattern' in the report"; echo "$out" | sed 's/^/    /'; return; }
    echo "ok: $name fails $only: $(grep -oF -- "$pattern" <<<"$out" | head -1)"
}

# The acknowledge's address byte with its nibbles swapped: 0x13 for node 3 answering node 1.
build swapped_ack firmware/src/main.cpp \
    's/static_cast<uint8_t>((NR_DISP << 4) | RxTerm\[0\])/static_cast<uint8_t>((RxTerm[0] << 4) | NR_DISP)/' &&
    expect_failure swapped_ack "$work/swapped_ack/build/node.elf" delivery "found 40 13 01 06"
# The receiver's length bound one too high: a length byte of 15 is taken.
build length_bound firmware/src/ring_comm.cpp 's/c > TAMDATA)/c > TAMDATA + 1)/' &&
    expect_failure length_bound "$work/length_bound/build/node.elf" lengths "invalid lengths"
# A frame for another node is not passed on.
build no_forward firmware/src/ring_comm.cpp 's/usart3_putchar(TxRxbuf\[i\]);/(void)TxRxbuf[i];/' &&
    expect_failure no_forward "$work/no_forward/build/node.elf" forward "node 4 delivered: expected 2, found 0"
# The stall time-out after 12 ticks (2.75 s to 3 s) instead of 8.
build late_timeout firmware/inc/my_defines.h 's/#define TIME2s 0x08/#define TIME2s 0x0C/' &&
    expect_failure late_timeout "$work/late_timeout/build/node.elf" cut-frame "a frame cut mid-way"

# Node 5's image as node 3: its ELF says so and is refused; as Intel HEX it carries no address,
# runs, and takes nothing addressed to node 3.
images=$(dirname "$ring")/../stm32/nodes
out=$("$ring" check "$images/node5.elf" --addr 3 2>&1); rc=$?
[ $rc -eq 2 ] && grep -qF "is node 5, not node 3" <<<"$out" && echo "ok: node 5's ELF refused as node 3" ||
    { fail "node 5's ELF as node 3: exit $rc"; echo "$out" | sed 's/^/    /'; }
arm-none-eabi-objcopy -O ihex "$images/node5.elf" "$work/node5.hex"
expect_failure other_address "$work/node5.hex" delivery,status "node 3 sent: expected 40 31 01 06"
out=$("$ring" check "$work/node5.hex" --addr 3 --only delivery 2>&1)
grep -qF "carries no node address" <<<"$out" && echo "ok: the HEX image's address is said to be unchecked" ||
    fail "no warning for the HEX image without an address"
# The text report: the failing behaviour's line with its first failure, and the tally.
grep -qE "^  FAIL  .*node 3 sent: expected 40 31 01 06" <<<"$out" &&
    grep -qF "0 of 1 behaviours passed" <<<"$out" && echo "ok: the text report names the failure" ||
    { fail "the text report of a failing behaviour"; echo "$out" | sed 's/^/    /'; }

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every planted fault fails the behaviour it breaks"
