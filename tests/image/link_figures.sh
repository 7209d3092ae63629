#!/usr/bin/env bash
# Figures of the ring link on the chip image: code size of the receive interrupt, the frame
# receiver, the dispatcher and the tick interrupt, and the number of instructions on the longest
# path of one received byte through the receive interrupt (entry to return, callees included).
#
#   tests/image/link_figures.sh [build/stm32/node.elf]
#
# The path count is a static analysis of the disassembly: every branch is followed, every call
# (bl) adds the longest path of its callee, a branch into another function is a tail call, and a
# function that was inlined simply is not there to be called. A loop on the path is reported.
set -euo pipefail
elf=${1:-build/stm32/node.elf}
prefix=${CROSS_PREFIX:-arm-none-eabi-}
if [ ! -f "$elf" ]; then
    echo "link_figures: no image at $elf (build the stm32 configuration first)" >&2
    exit 1
fi
for tool in nm objdump; do
    command -v "${prefix}${tool}" >/dev/null || { echo "link_figures: ${prefix}${tool} not found" >&2; exit 1; }
done

goal=${LINK_PATH_GOAL:-40}
"${prefix}objdump" -d --no-show-raw-insn "$elf" >"${TMPDIR:-/tmp}/link_figures.$$.dis"
"${prefix}nm" -C --size-sort -S "$elf" >"${TMPDIR:-/tmp}/link_figures.$$.nm"
trap 'rm -f "${TMPDIR:-/tmp}/link_figures.$$".*' EXIT

python3 - "${TMPDIR:-/tmp}/link_figures.$$.dis" "${TMPDIR:-/tmp}/link_figures.$$.nm" "$goal" <<'EOF'
import re
import sys

dis_path, nm_path, goal = sys.argv[1], sys.argv[2], int(sys.argv[3])

# --- sizes -------------------------------------------------------------------------------------
sizes = {}
for line in open(nm_path):
    parts = line.split(None, 3)
    if len(parts) == 4 and parts[2] in "tTwW":
        name = parts[3].strip()
        sizes[name.split("(")[0]] = int(parts[1], 16)

print("== ring link code size (bytes, from nm)")
for name in ("USART3_IRQHandler", "trata_rx", "valida", "TIM2_IRQHandler", "ring_claim_tx",
             "usart3_putchar"):
    size = sizes.get(name)
    print(f"  {name:20s} {size if size is not None else 'inlined / not present':>6}")

# --- disassembly -------------------------------------------------------------------------------
func_re = re.compile(r"^([0-9a-f]+) <(.+)>:$")
insn_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
funcs = {}   # name -> list of (addr, mnemonic, operands)
order = []
cur = None
for line in open(dis_path):
    line = line.rstrip("\n")
    m = func_re.match(line)
    if m:
        cur = m.group(2)
        funcs[cur] = []
        order.append(cur)
        continue
    m = insn_re.match(line)
    if m and cur is not None:
        mnem, ops = m.group(2), m.group(3).split(";")[0].strip()
        if mnem.startswith("."):
            continue  # literal pool
        funcs[cur].append((int(m.group(1), 16), mnem, ops))

# Demangled lookup: the image is C++, so map plain names to symbols.
def find(name):
    if name in funcs:
        return name
    for f in funcs:
        if f.split("(")[0] == name:
            return f
    for f in funcs:
        if re.match(r"_Z\d+" + re.escape(name) + r"[A-Za-z]", f):
            return f
    return None

COND = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le"
target_re = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")

def is_return(mnem, ops):
    base = mnem.split(".")[0]
    if re.fullmatch(r"bx(" + COND + r")?", base) and ops.startswith("lr"):
        return True
    if re.fullmatch(r"(pop|ldmia|ldm)(" + COND + r")?", base) and "pc" in ops:
        return True
    if re.fullmatch(r"ldr(" + COND + r")?", base) and ops.startswith("pc"):
        return True
    return False

def conditional(mnem):
    base = mnem.split(".")[0]
    for stem in ("bx", "pop", "ldmia", "ldm", "ldr", "b"):
        if base.startswith(stem) and re.fullmatch(r"(" + COND + r")", base[len(stem):] or "x"):
            return True
    return False

memo = {}
notes = []

def longest(fname, stack=()):
    """Instructions on the longest path from the function's entry to its return."""
    if fname in memo:
        return memo[fname]
    if fname in stack:
        notes.append(f"recursion through {fname}")
        return 0
    body = funcs[fname]
    index = {a: i for i, (a, _, _) in enumerate(body)}
    best = {}

    def walk(i, seen):
        if i in best:
            return best[i]
        if i >= len(body):
            return 0
        if i in seen:
            notes.append(f"loop in {fname} at {body[i][0]:#x}: path count is a lower bound")
            return 0
        seen = seen | {i}
        addr, mnem, ops = body[i]
        base = mnem.split(".")[0]
        cost = 1
        if is_return(mnem, ops):
            r = cost + (walk(i + 1, seen) if conditional(mnem) else 0)
            best[i] = max(cost, r)
            return best[i]
        tm = target_re.match(ops)
        if base in ("bl", "blx"):
            if tm:
                callee = find(tm.group(2))
                cost += longest(callee, stack + (fname,)) if callee else 0
            else:
                notes.append(f"indirect call in {fname} at {addr:#x} not counted")
            r = cost + walk(i + 1, seen)
        elif base in ("cbz", "cbnz") or re.fullmatch(r"b(" + COND + r")?", base):
            dest = None
            if base in ("cbz", "cbnz"):
                tm = target_re.match(ops.split(",")[-1].strip())
            if tm:
                if tm.group(2) == fname:
                    dest = ("local", index.get(int(tm.group(1), 16)))
                else:
                    callee = find(tm.group(2))
                    dest = ("tail", longest(callee, stack + (fname,)) if callee else 0)
            taken = 0
            if dest and dest[0] == "local" and dest[1] is not None:
                taken = walk(dest[1], seen)
            elif dest and dest[0] == "tail":
                taken = dest[1]
            cond = base != "b"
            r = cost + max(taken, walk(i + 1, seen) if cond else 0)
        else:
            r = cost + walk(i + 1, seen)
        best[i] = r
        return r

    memo[fname] = walk(0, frozenset())
    return memo[fname]

print("== receive interrupt, longest path of one received byte (instructions)")
handler = find("USART3_IRQHandler")
if handler is None:
    print("  USART3_IRQHandler not found in the image")
    sys.exit(1)
total = longest(handler)
parts = [("USART3_IRQHandler", handler)]
for name in ("trata_rx", "USART_GetITStatus", "USART_ReceiveData", "GPIO_SetBits",
             "GPIO_ResetBits"):
    f = find(name)
    parts.append((name, f))
for name, f in parts:
    if f is None:
        print(f"  {name:20s} inlined / not present")
    else:
        print(f"  {name:20s} longest path {longest(f):3d} instructions (callees included)")
print(f"  total, entry to return: {total} instructions (goal: {goal} or fewer) -> "
      f"{'met' if total <= goal else 'NOT met'}")
for n in sorted(set(notes)):
    print("  note:", n)
EOF
