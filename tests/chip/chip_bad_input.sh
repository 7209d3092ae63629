#!/usr/bin/env bash
# Bad chip images and a missing instruction-set emulator: a clear message and exit 2 (bad input)
# or 3 (environment) before anything runs, never a crash.
#
#   chip_bad_input.sh RING IMAGE_DIR WORKDIR
set -uo pipefail
ring=$1 work=$3
images=$(cd "$2" 2>/dev/null && pwd) || { echo "no chip images in $2 (build the stm32 configuration first)"; exit 1; }
rm -rf "$work" && mkdir -p "$work"
good=$images/node3.elf
[ -f "$good" ] || { echo "no chip image $good (build the stm32 configuration first)"; exit 1; }

# The images: text, a cut-off ELF, one for another machine, a 64-bit one, node 5's.
echo "not an image" >"$work/text.elf"
head -c 200 "$good" >"$work/truncated.elf"
cp "$good" "$work/x86.elf" && printf '\x3e\x00' | dd of="$work/x86.elf" bs=1 seek=18 conv=notrunc status=none
cp "$(type -P true)" "$work/elf64.elf"
# The first program header's load address (offset 52 + 12) moved out of flash.
cp "$good" "$work/outside.elf" && printf '\x00\x00\x00\x30' | dd of="$work/outside.elf" bs=1 seek=64 conv=notrunc status=none
: >"$work/empty.elf"

scenario() { # scenario FILE LINE...: a one-node-3 scenario with the given set-up lines
    local f=$1; shift
    { printf 'nodes 1,2,3\n'; printf '%s\n' "$@"; printf 'run 1\n'; } >"$f"
}

failures=0
check() { # check CODE PATTERN ENV... -- ARGS...
    local code=$1 pattern=$2; shift 2
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    local out rc
    out=$(env "${envs[@]}" timeout 60 "$ring" "$@" 2>&1); rc=$?
    if [ $rc -ne "$code" ] || ! grep -qF -- "$pattern" <<<"$out"; then
        echo "FAIL: ring $* (${envs[*]}): exit $rc, expected $code with '$pattern'; output:"
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: ring $* -> exit $rc: $(head -1 <<<"$out")"
    fi
}

for case in "text:not an ELF file" "truncated:truncated" "x86:built for another machine" \
            "elf64:not a 32-bit" "empty:not an ELF file" "missing:cannot read it" \
            "outside:does not lie in flash"; do
    name=${case%%:*} pattern=${case#*:}
    scenario "$work/$name.scn" "chip 3 $name.elf"
    check 2 "$pattern" -- sim --scenario "$work/$name.scn"
done
scenario "$work/other_node.scn" "chip 3 $images/node5.elf"
check 2 "is node 5, not node 3" -- sim --scenario "$work/other_node.scn"
scenario "$work/two_files.scn" "chip 3 a.elf b.elf"
check 2 "two_files.scn:2: chip takes a node and at most one image file" -- sim --scenario "$work/two_files.scn"
scenario "$work/not_in_ring.scn" "chip 4"
check 2 "not_in_ring.scn:2: node 4 is not in the ring" -- sim --scenario "$work/not_in_ring.scn"
check 2 "--chip: node 9 is not in the ring" -- sim --chip 9 --seconds 1
check 2 "--chip: bad node address 'x'" -- sim --chip x --seconds 1

# Intel HEX and raw binary images: what other toolchains hand out.
arm-none-eabi-objcopy -O ihex "$good" "$work/good.hex"
arm-none-eabi-objcopy -O binary "$good" "$work/good.bin"
# The second record's checksum changed (its last two hex digits).
sed '2s/..\(\r\?\)$/00\1/' "$work/good.hex" >"$work/checksum.hex"
cmp -s "$work/good.hex" "$work/checksum.hex" && sed -i '2s/..\(\r\?\)$/01\1/' "$work/checksum.hex"
head -n 5 "$work/good.hex" >"$work/no_end.hex"
printf ':020000042000DA\n:0400000001020304F2\n:00000001FF\n' >"$work/in_ram.hex"
printf ':0400000001020G04F2\n:00000001FF\n' >"$work/not_hex.hex"
printf ':0400000001020304\n:00000001FF\n' >"$work/short.hex"
head -c 70000 /dev/zero >"$work/large.bin"
head -c 1024 /dev/zero >"$work/no_vectors.bin"
: >"$work/empty.bin"
for case in "checksum.hex:bad checksum" "no_end.hex:without its end-of-file record" \
            "in_ram.hex:data at 0x20000000 does not lie in flash" "not_hex.hex:'0G' is not a hex byte" \
            "short.hex:the record says 4 data bytes and holds 3" \
            "large.bin:a raw binary of 70000 bytes, larger than flash" \
            "no_vectors.bin:no vector table at 0x08000000" "empty.bin:empty"; do
    name=${case%%:*} pattern=${case#*:}
    check 2 "$pattern" -- sim --chip "3=$work/$name" --seconds 1
done
check 2 "--chip 3=: no image file after '='" -- sim --chip 3= --seconds 1
check 2 "--chip: N=FILE names one node" -- sim --chip "1,3=$work/good.hex" --seconds 1
check 2 "is node 5, not node 3" -- sim --chip "3=$images/node5.elf" --seconds 1
check 2 "--image is a chip image: give --chip too" -- node --addr 3 --image "$work/good.hex"
# ... and good ones run, said to be unchecked for their address.
for f in good.hex good.bin; do
    check 0 "carries no node address (no NODE_ADDRESS symbol): it runs as node 3, unchecked" -- \
        sim --chip "3=$work/$f" --chip 1 --seconds 3.5
done
# Without the firmware's symbols the ring tells the node's frames from its lines alone.
printf '%s\n' 'nodes 1,2,3,4' 'chip 3 good.hex' 'at 4 inject 3 frame 1>3 "HI"' \
    'at 4.3 inject 3 frame 1>2 "YO"' 'at 4.6 inject 3 frame 1>3 hex 06' \
    'at 4.9 inject 3 frame 0>2 "Z"' 'by 4.5 expect 3 line 1 "->HI            "' \
    'expect 3 delivered 1' 'expect 3 forwarded 1' 'expect 3 consumed 1' 'expect 3 dropped 1' \
    'expect 3 other 0' 'run 5.5' >"$work/hex_image.scn"
check 0 "6 of 6 checks passed" -- sim --scenario "$work/hex_image.scn"
check 0 "ring node: warning: chip image $work/good.bin carries no node address" -- \
    node --addr 3 --chip --image "$work/good.bin" --seconds 0.2

# ring check: its arguments and outputs.
check 2 "cannot read it" -- check "$work/missing.elf" --addr 3
check 2 "--addr" -- check "$good" --addr 16
check 2 "--only: no behaviour 'nope'" -- check "$good" --addr 3 --only delivery,nope
check 2 "--skip: no behaviour 'nope'" -- check "$good" --addr 3 --skip nope
check 2 "not an ELF file" -- check "$work/text.elf" --addr 3
check 3 "cannot" -- check "$good" --addr 3 --only startup --junit "$work/no/such/dir/report.xml"

# A node that gets stuck: an image whose reset entry is an undefined instruction (udf), so that
# the chip goes into its default handler at once. The run fails (exit 1) and says why in the
# chip's terms, unless the scenario expects it; `expect N stuck` and `running` check it.
reset=$(arm-none-eabi-nm "$good" | awk '$3 == "Reset_Handler" { print $1 }')
offset=
while read -r kind off va _ size _; do
    if [ "$kind" = LOAD ] && (( 16#$reset >= va && 16#$reset < va + size )); then
        offset=$((off + 16#$reset - va))
    fi
done < <(arm-none-eabi-readelf -lW "$good")
cp "$good" "$work/udf.elf" && printf '\xff\xde' | dd of="$work/udf.elf" bs=1 seek="$offset" conv=notrunc status=none
stuck="usage fault: undefined instruction at PC 0x${reset^^}"
scenario "$work/stuck.scn" "chip 3 udf.elf"
check 1 "$stuck; the chip stays in its default handler (a scenario that means it says: expect 3 stuck)" -- sim --scenario "$work/stuck.scn"
check 1 '"chip_stuck": {' -- sim --scenario "$work/stuck.scn" --json
scenario "$work/stuck_expected.scn" "chip 3 udf.elf" "at 0.5 expect 3 stuck" "expect 2 running"
check 0 "2 of 2 checks passed" -- sim --scenario "$work/stuck_expected.scn"
scenario "$work/running_expected.scn" "chip 3 udf.elf" "expect 3 running"
check 1 "running_expected.scn:3: at 1 s: node 3 running: expected running, found stuck since 0.0" -- sim --scenario "$work/running_expected.scn"
scenario "$work/stuck_window.scn" "chip 3 udf.elf" "by 0.5 expect 3 stuck"
check 0 "1 of 1 checks passed" -- sim --scenario "$work/stuck_window.scn"
scenario "$work/host_stuck.scn" "expect 2 stuck"
check 1 "node 2 stuck: expected stuck, but it is no chip node" -- sim --scenario "$work/host_stuck.scn"
scenario "$work/stuck_word.scn" "expect 3 stuck now"
check 2 "stuck_word.scn:2: unexpected 'now' at the end of the line" -- sim --scenario "$work/stuck_word.scn"

# A directory is no image; the build's images missing or older than the firmware's sources.
mkdir -p "$work/dir.elf"
scenario "$work/dir.scn" "chip 3 dir.elf"
check 2 "dir.elf: not a regular file" -- sim --scenario "$work/dir.scn"
check 3 "no chip image $work/none/node3.elf (build the stm32 configuration: cmake --preset stm32 && cmake --build --preset stm32)" \
    "VB_CHIP_IMAGE_DIR=$work/none" -- sim --chip 3 --seconds 0.01
check 3 "no chip image $work/none/node3.elf (build the stm32 configuration" \
    "VB_CHIP_IMAGE_DIR=$work/none" -- node --addr 3 --chip --seconds 0.01
# ... which an image of one's own does not need.
check 0 "ring node 3: serial port" "VB_CHIP_IMAGE_DIR=$work/none" -- node --addr 3 --chip --image "$good" --seconds 0.01
mkdir -p "$work/old" && cp "$good" "$work/old/node3.elf" && touch -d 2001-01-01 "$work/old/node3.elf"
check 0 "warning: the chip image $work/old/node3.elf is older than " \
    "VB_CHIP_IMAGE_DIR=$work/old" -- sim --chip 3 --seconds 0.01
touch "$work/old/node3.elf"
out=$(VB_CHIP_IMAGE_DIR=$work/old "$ring" sim --chip 3 --seconds 0.01 2>&1 >/dev/null)
if [ -n "$out" ]; then
    echo "FAIL: an up-to-date image was warned of: $out"
    failures=$((failures + 1))
fi

# No instruction-set emulator library: an environment problem, said as such.
nolib=VB_UNICORN_LIBRARY=$work/no/libunicorn.so.2
check 3 "cannot load the instruction-set emulator" "$nolib" -- sim --chip 3 --seconds 1
check 3 "cannot load the instruction-set emulator" "$nolib" -- node --addr 3 --chip --seconds 1
check 3 "has no uc_open" "VB_UNICORN_LIBRARY=libc.so.6" -- sim --chip all --seconds 1
# ...and a ring of host nodes does not need it.
check 0 "ring 1>2>3>4" "$nolib" -- sim --seconds 0.1

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all bad chip inputs refused as they should be"
