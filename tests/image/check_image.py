#!/usr/bin/env python3
"""Checks on the chip image (node.elf) and its figures.

  tests/image/check_image.py [build/stm32/node.elf]

Checks: the vector table (initial stack pointer, reset entry, the three handlers, every other slot
the default handler, all with the Thumb bit), the RAM budget (static data plus the stack
reservation within 20 KiB, at least 1 KiB of stack at the top of RAM), no heap, and the worst-case
stack depth against the reservation. The depth comes from the compiler's per-function stack usage:
the image is linked with link-time optimisation, so the .su files are written at the link, into
stack-usage/ beside the image (for a build without it, the .su files anywhere below the image's
directory are read). Only a function with no .su entry (C library, assembly) falls back to its own
stack adjustments in the disassembly. Frames are summed along the call graph taken from the
disassembly; interrupts are stacked on top of the deepest thread-mode chain, one nesting level per
priority.
Prints flash and RAM use, the largest symbols and the deepest chain. Exits non-zero on failure.
Standard library only, plus arm-none-eabi-objdump and arm-none-eabi-c++filt.
"""
import os
import re
import struct
import subprocess
import sys

FLASH_BASE, FLASH_SIZE = 0x08000000, 64 * 1024
RAM_BASE, RAM_SIZE = 0x20000000, 20 * 1024
STACK_TOP = RAM_BASE + RAM_SIZE
MIN_STACK = 0x400
DEVICE_IRQS_MIN = 43                     # medium density: IRQ 0..42
HANDLERS = {15: "SysTick_Handler", 16 + 28: "TIM2_IRQHandler", 16 + 39: "USART3_IRQHandler"}
# Interrupt priorities as the firmware sets them: the tick and the serial receive at 0 (they do
# not pre-empt each other), SysTick at 15. Each level can nest once over the one below it.
PRIORITY_LEVELS = [["SysTick_Handler"], ["TIM2_IRQHandler", "USART3_IRQHandler"]]
EXCEPTION_FRAME = 8 * 4 + 4              # r0-r3, r12, lr, pc, xPSR, plus alignment padding
HEAP_SYMBOLS = {"end", "_end", "__end__", "__heap_start", "__heap_start__", "__HeapBase",
                "__HeapLimit", "_heap_start", "_Min_Heap_Size", "__heap_end__"}
PREFIX = os.environ.get("CROSS_PREFIX", "arm-none-eabi-")

failures = []


def fail(msg):
    failures.append(msg)
    print(f"  FAIL: {msg}")


# --- ELF reading --------------------------------------------------------------------------------
class Elf:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", d, 16)
        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        strtab = raw[shstrndx]
        self.sections = []
        for (name, stype, flags, addr, off, size, link, _, _, entsize) in raw:
            self.sections.append({
                "name": self._str(strtab[4], name), "type": stype, "flags": flags, "addr": addr,
                "offset": off, "size": size, "link": link, "entsize": entsize})
        self.symbols = []
        for s in self.sections:
            if s["type"] == 2:  # SHT_SYMTAB
                stroff = self.sections[s["link"]]["offset"]
                for i in range(s["size"] // 16):
                    name, value, size, info, _, shndx = struct.unpack_from(
                        "<IIIBBH", d, s["offset"] + i * 16)
                    self.symbols.append({"name": self._str(stroff, name), "value": value,
                                         "size": size, "type": info & 0xF, "bind": info >> 4,
                                         "shndx": shndx})

    def _str(self, off, idx):
        end = self.data.index(b"\0", off + idx)
        return self.data[off + idx:end].decode("utf-8", "replace")

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def contents(self, s):
        return self.data[s["offset"]:s["offset"] + s["size"]] if s["type"] != 8 else b""


def demangle(names):
    if not names:
        return {}
    try:
        out = subprocess.run([PREFIX + "c++filt"], input="\n".join(names), capture_output=True,
                             text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}
    return dict(zip(names, out))


def short_name(pretty):
    """Bare function name of a demangled or .su name: no return type, scope or arguments."""
    pretty = pretty.replace("(anonymous namespace)", "anon").replace("{anonymous}", "anon")
    head = pretty.split("(")[0].strip()
    head = head.split()[-1] if head.split() else head
    return head.split("::")[-1]


CLONE = re.compile(r"\[clone ([^\]]+)\]")


def su_key(name):
    """Key that matches a function of the image with its .su entry. The compiler's clones of a
    function (.isra, .constprop, .part ...) are kept apart from the function itself: the .su file
    names them "f.constprop", the symbol table "f.constprop.0" or, demangled,
    "f(args) [clone .constprop.0]". Clone numbers are dropped; entries that share a key are
    merged by taking the largest frame."""
    clones = "".join(CLONE.findall(name))
    base = short_name(CLONE.sub("", name))
    if "." in base and not base.startswith("."):
        base, rest = base.split(".", 1)
        clones = "." + rest + clones
    kinds = [k for k in clones.split(".") if k and not k.isdigit()]
    return ".".join([base] + kinds)


# --- checks -----------------------------------------------------------------------------------
def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/stm32/node.elf"
    if not os.path.isfile(path):
        print(f"check_image: no image at {path} (build the stm32 configuration first)",
              file=sys.stderr)
        return 2
    try:
        elf = Elf(path)
    except (ValueError, struct.error) as e:
        print(f"check_image: {e}", file=sys.stderr)
        return 2
    if elf.machine != 40:
        print(f"check_image: {path} is not an ARM image", file=sys.stderr)
        return 2

    syms = {}
    for s in elf.symbols:
        if s["name"] and s["shndx"] != 0:
            syms.setdefault(s["name"], s)
    funcs = sorted({(s["value"] & ~1, s["size"], s["name"]) for s in elf.symbols
                    if s["type"] == 2 and s["shndx"] != 0 and s["size"] > 0})
    pretty = demangle([f[2] for f in funcs])

    print(f"== chip image {path}")
    check_vectors(elf, syms)
    check_memory(elf, syms)
    check_stack(elf, path, syms, funcs, pretty)
    largest(elf, pretty)

    if failures:
        print(f"== image check FAILED ({len(failures)} problem(s))")
        return 1
    print("== image check passed")
    return 0


def check_vectors(elf, syms):
    print("-- vector table")
    vt = elf.section(".isr_vector")
    if vt is None:
        fail("no .isr_vector section")
        return
    if vt["addr"] != FLASH_BASE:
        fail(f".isr_vector at {vt['addr']:#010x}, not at the start of flash {FLASH_BASE:#010x}")
    words = struct.unpack_from(f"<{vt['size'] // 4}I", elf.contents(vt))
    if len(words) < 16 + DEVICE_IRQS_MIN:
        fail(f"{len(words)} vector slots, fewer than the {16 + DEVICE_IRQS_MIN} of the chip")
        return
    print(f"  {len(words)} slots ({len(words) - 16} device interrupts)")
    if words[0] != STACK_TOP:
        fail(f"slot 0 (initial stack pointer) is {words[0]:#010x}, not {STACK_TOP:#010x}")
    else:
        print(f"  slot  0 initial SP      {words[0]:#010x}")

    def expect(slot, name):
        sym = syms.get(name)
        if sym is None:
            fail(f"slot {slot}: symbol {name} is not in the image")
            return
        want = (sym["value"] & ~1) | 1
        if words[slot] != want:
            fail(f"slot {slot} holds {words[slot]:#010x}, not {name} with the Thumb bit "
                 f"({want:#010x})")
        else:
            print(f"  slot {slot:2d} {name:18s} {words[slot]:#010x}")

    expect(1, "Reset_Handler")
    for slot, name in HANDLERS.items():
        expect(slot, name)
    default = syms.get("Default_Handler")
    if default is None:
        fail("Default_Handler is not in the image")
        return
    want = (default["value"] & ~1) | 1
    others = [i for i in range(2, len(words)) if i not in HANDLERS]
    wrong = [i for i in others if words[i] != want]
    if wrong:
        fail(f"slots {wrong} do not hold Default_Handler ({want:#010x})")
    else:
        print(f"  the other {len(others)} slots: Default_Handler {want:#010x}")


def check_memory(elf, syms):
    print("-- memory")
    flash = sum(s["size"] for s in elf.sections if s["flags"] & 2 and s["type"] == 1)
    in_ram = [s for s in elf.sections
              if s["flags"] & 2 and RAM_BASE <= s["addr"] < RAM_BASE + RAM_SIZE]
    stack = elf.section(".stack")
    static = sum(s["size"] for s in in_ram if s["name"] != ".stack")
    data = sum(s["size"] for s in in_ram if s["type"] == 1)
    print(f"  flash: {flash} of {FLASH_SIZE} bytes ({100.0 * flash / FLASH_SIZE:.1f} %), "
          f"code and constants plus {data} bytes of initial data")
    print(f"  static RAM (.data + .bss): {static} bytes")
    if flash > FLASH_SIZE:
        fail(f"flash image of {flash} bytes exceeds {FLASH_SIZE}")
    if stack is None:
        fail("no .stack reservation")
        return None
    top = stack["addr"] + stack["size"]
    print(f"  stack reservation: {stack['size']} bytes at {stack['addr']:#010x}..{top:#010x}; "
          f"{RAM_SIZE - static - stack['size']} bytes of RAM unused")
    if stack["size"] < MIN_STACK:
        fail(f"stack reservation of {stack['size']} bytes, less than {MIN_STACK}")
    if top != STACK_TOP:
        fail(f"stack reservation ends at {top:#010x}, not at the top of RAM {STACK_TOP:#010x}")
    estack = syms.get("_estack")
    if estack is None or estack["value"] != STACK_TOP:
        fail(f"_estack is not {STACK_TOP:#010x}")
    if static + stack["size"] > RAM_SIZE:
        fail(f"static RAM {static} + stack {stack['size']} exceeds {RAM_SIZE} bytes")
    for s in in_ram:
        if s["name"] != ".stack" and s["addr"] + s["size"] > stack["addr"]:
            fail(f"{s['name']} overlaps the stack reservation")
    heap_sections = [s["name"] for s in elf.sections if "heap" in s["name"].lower()]
    heap_syms = sorted(HEAP_SYMBOLS & set(syms))
    if heap_sections or heap_syms:
        fail(f"heap present: sections {heap_sections}, symbols {heap_syms}")
    else:
        note = ""
        if "_malloc_r" in syms:
            note = " (the C library's allocator is linked, but _sbrk refuses every request)"
        print(f"  no heap{note}")
    return stack["size"]


def su_files(elf_path):
    """The .su files that belong to the image: stack-usage/ beside it when the link wrote them
    there, else every .su file below the image's directory."""
    root = os.path.dirname(os.path.abspath(elf_path))
    link_dir = os.path.join(root, "stack-usage")
    if os.path.isdir(link_dir):
        return sorted(os.path.join(link_dir, f) for f in os.listdir(link_dir) if f.endswith(".su"))
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files
                  if f.endswith(".su"))


def frames_from_su(files):
    """Function key -> bytes, and the keys whose frame has no static bound."""
    frames, dynamic = {}, set()
    for path in files:
        for line in open(path, errors="replace"):
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            where, size, kind = parts[0], parts[1], parts[2]
            m = re.match(r"^.*?:\d+:\d+:(.*)$", where)
            name = su_key(m.group(1) if m else where)
            try:
                n = int(size)
            except ValueError:
                continue
            frames[name] = max(frames.get(name, 0), n)
            if kind.startswith("dynamic") and "bounded" not in kind:
                dynamic.add(name)
    return frames, dynamic


INSN = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4}(?: [0-9a-f]{4})?\s+)?(\S+)\s*(.*)$")
REGLIST = re.compile(r"\{([^}]*)\}")


def reg_count(ops):
    m = REGLIST.search(ops)
    if not m:
        return 0
    n = 0
    for part in m.group(1).split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(re.sub(r"\D", "", b)) - int(re.sub(r"\D", "", a)) + 1
        elif part:
            n += 1
    return n


def check_stack(elf, path, syms, funcs, pretty):
    print("-- stack depth")
    text = subprocess.run([PREFIX + "objdump", "-d", "--no-show-raw-insn", path],
                          capture_output=True, text=True)
    if text.returncode != 0:
        fail(f"objdump failed: {text.stderr.strip()}")
        return
    starts = sorted(f[0] for f in funcs)
    by_addr = {}
    for addr, size, name in funcs:
        by_addr.setdefault(addr, (size, name))
    import bisect

    def owner(addr):
        i = bisect.bisect_right(starts, addr) - 1
        if i < 0:
            return None
        start = starts[i]
        size = by_addr[start][0]
        return start if addr < start + size else None

    insns = {a: [] for a in starts}
    for line in text.stdout.splitlines():
        m = INSN.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        f = owner(addr)
        if f is not None and not m.group(2).startswith("."):
            insns[f].append((addr, m.group(2), m.group(3).split(";")[0].split("@")[0].strip()))

    # Functions whose address is stored as data (callback pointers): candidates of any
    # indirect call.
    thumb = {a | 1: a for a in starts}
    taken = set()
    vt = elf.section(".isr_vector")
    for s in elf.sections:
        if s["flags"] & 2 and s["type"] == 1 and s is not vt:
            body = elf.contents(s)
            for i in range(0, len(body) - 3, 4):
                w = struct.unpack_from("<I", body, i)[0]
                if w in thumb:
                    taken.add(thumb[w])

    files = su_files(path)
    su, dynamic = frames_from_su(files)
    if not su:
        fail(f"no stack-usage (.su) entries for {path}: link it with -fstack-usage")
        return
    frame, calls, indirect = {}, {}, {}
    from_disassembly = set()
    for f, body in insns.items():
        own = 0
        out = set()
        ind = False
        for addr, mnem, ops in body:
            base = mnem.split(".")[0]
            if base == "push" or (base in ("stmdb", "stmfd") and ops.startswith("sp!")):
                own += 4 * reg_count(ops)
            elif base == "vpush":
                own += 8 * reg_count(ops)
            elif base in ("sub", "subw") and re.match(r"^sp,\s*(sp,\s*)?#", ops):
                own += int(re.search(r"#(\d+)", ops).group(1))
            elif base == "str" and re.match(r"^\w+,\s*\[sp,\s*#-(\d+)\]!", ops):
                own += int(re.search(r"#-(\d+)", ops).group(1))
            target = re.match(r"^([0-9a-f]+)\b", ops.split(",")[-1].strip())
            if base in ("bl", "blx") and target:
                t = int(target.group(1), 16)
                out.add(owner(t) if owner(t) is not None else t)
            elif base in ("blx",) or (base == "bx" and not ops.startswith("lr")):
                ind = True
            elif (re.fullmatch(r"b(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?", base)
                  or base in ("cbz", "cbnz")) and target:
                t = int(target.group(1), 16)
                o = owner(t)
                if o is not None and o != f:  # a branch into another function: tail call
                    out.add(o)
        key = su_key(pretty.get(by_addr[f][1], by_addr[f][1]))
        if key in su:
            frame[f] = su[key]
        else:
            frame[f] = own
            from_disassembly.add(f)
        calls[f] = {c for c in out if c in insns}
        indirect[f] = ind
        if key in dynamic:
            fail(f"{key} has a stack frame of unbounded size")

    memo, recursion = {}, set()

    def depth(f, path=()):
        if f in memo:
            return memo[f]
        if f in path:
            recursion.add(by_addr[f][1])
            return 0, []
        best, chain = 0, []
        callees = set(calls[f]) | (taken if indirect[f] else set())
        for c in callees:
            d, ch = depth(c, path + (f,))
            if d > best:
                best, chain = d, ch
        memo[f] = (frame[f] + best, [f] + chain)
        return memo[f]

    def named(name):
        s = syms.get(name)
        return (s["value"] & ~1) if s and (s["value"] & ~1) in insns else None

    def show(chain):
        return " -> ".join(
            f"{su_key(pretty.get(by_addr[f][1], by_addr[f][1]))}"
            f"({frame[f]}{'*' if f in from_disassembly else ''})" for f in chain)

    print(f"  frames: {len(insns) - len(from_disassembly)} functions from {len(su)} .su entries "
          f"in {len(files)} file(s), {len(from_disassembly)} from the disassembly "
          f"(marked *: C library, assembly)")
    total = 0
    reset = named("Reset_Handler")
    if reset is None:
        fail("Reset_Handler not found in the disassembly")
        return
    d, chain = depth(reset)
    print(f"  thread mode: {d} bytes  {show(chain)}")
    total += d
    for level in PRIORITY_LEVELS:
        best, best_chain, best_name = 0, [], None
        for h in level:
            a = named(h)
            if a is None:
                fail(f"{h} not found in the disassembly")
                continue
            hd, hc = depth(a)
            if hd >= best:
                best, best_chain, best_name = hd, hc, h
        if best_name:
            print(f"  + {best_name}: {best} bytes + {EXCEPTION_FRAME} exception frame  "
                  f"{show(best_chain)}")
            total += best + EXCEPTION_FRAME
    if recursion:
        fail(f"recursion through {sorted(recursion)}: stack depth not bounded")
    stack = elf.section(".stack")
    reserve = stack["size"] if stack else 0
    verdict = "within" if total <= reserve else "EXCEEDS"
    print(f"  worst case: {total} bytes, {verdict} the {reserve}-byte reservation")
    if total > reserve:
        fail(f"worst-case stack {total} bytes exceeds the {reserve}-byte reservation")


def largest(elf, pretty):
    print("-- largest symbols")
    objs = [s for s in elf.symbols if s["size"] > 0 and s["type"] in (1, 2) and s["shndx"] != 0]
    seen = set()
    rows = []
    for s in sorted(objs, key=lambda s: -s["size"]):
        key = (s["value"], s["size"])
        if key in seen:
            continue
        seen.add(key)
        rows.append(s)
        if len(rows) == 12:
            break
    names = demangle([s["name"] for s in rows])
    for s in rows:
        kind = "code" if s["type"] == 2 else "data"
        print(f"  {s['size']:6d}  {kind}  {names.get(s['name'], s['name'])}")


if __name__ == "__main__":
    sys.exit(main())
