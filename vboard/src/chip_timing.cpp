/*
 * Estimates how many cycles a straight run of Thumb instructions takes, from its encodings alone.
 * decode16 and decode32 reduce each instruction to the few facts its cost depends on, and
 * time_block walks the run with the previous, current and next instruction in hand, since loads
 * and stores cost more or less depending on their neighbours. The cost of refilling the pipeline
 * after a branch is not in the block's total; branch_refill works it out separately from the exit
 * kind and the target. Nothing is kept between calls.
 */
#include "vboard/chip_timing.h"

#include <bit>

namespace vb::chiptiming {

namespace {

constexpr unsigned kPc = 15, kSp = 13;

// What the cost of an instruction depends on.
struct Insn {
    // Alu and Fixed instructions cost what cycles says; for Load and Store time_block derives the
    // cost from the neighbours and does not read cycles.
    enum class Kind : uint8_t { Alu, Load, Store, Fixed } kind = Kind::Alu;
    uint8_t cycles = 1;     // Fixed (and the base of the others)
    bool literal = false;   // a load from flash relative to the PC
    bool it = false;        // an IT instruction
    Exit exit = Exit::None; // a branch
    uint16_t writes = 0;    // registers it writes (bit per register)
    // The register a store takes its data from is left out, so waiting for data adds no cost; only
    // waiting for an address does.
    uint16_t address = 0;   // registers its address is formed from (loads and stores)
    uint8_t size = 2;       // bytes
};

uint16_t bit(unsigned r) {
    return static_cast<uint16_t>(1u << (r & 15u));
}

// The tests go up through the encoding space, and each relies on the ones before it having failed.
// Flags are not tracked, so a compare writes nothing.
Insn decode16(uint16_t h) {
    Insn i;
    const unsigned lo3 = h & 7u, mid3 = (h >> 3) & 7u, hi3 = (h >> 8) & 7u;
    if (h < 0x4000) { // shifts, add/sub, mov/cmp/add/sub immediate
        const bool imm8 = h >= 0x2000;
        const bool cmp = (h >> 11) == 0x5;
        // 0x2105 (MOVS r1, #5) has its register in bits 8 to 10 and writes r1; 0x2805 (CMP r0, #5)
        // writes none.
        if (!cmp)
            i.writes = bit(imm8 ? hi3 : lo3);
    } else if (h < 0x4400) { // data processing on low registers
        const unsigned op = (h >> 6) & 0xFu;
        if (op != 0x8 && op != 0xA && op != 0xB) // TST, CMP, CMN write no register
            i.writes = bit(lo3);
    } else if (h < 0x4800) { // high-register add/cmp/mov, BX, BLX
        const unsigned op = (h >> 8) & 3u;
        // The register's top bit sits apart, in bit 7: 0x46BD (MOV sp, r7) gives 8 | 5 = 13.
        const unsigned rd = ((h >> 4) & 8u) | lo3;
        if (op == 3) {
            i.exit = Exit::Indirect;
            // Bit 7 tells BLX from BX; BLX leaves the return address in r14.
            if (h & 0x80u)
                i.writes = bit(14);
        } else if (op != 1) {
            if (rd == kPc)
                i.exit = Exit::Indirect;
            else
                i.writes = bit(rd);
        }
    } else if (h < 0x5000) { // LDR literal
        i.kind = Insn::Kind::Load;
        i.literal = true;
        i.writes = bit(hi3);
    } else if (h < 0x6000) { // load/store with a register offset
        const unsigned op = (h >> 9) & 7u;
        // Operations 0 to 2 are STR, STRH and STRB; 3 to 7 are loads, the sign-extending ones
        // included.
        i.kind = op <= 2 ? Insn::Kind::Store : Insn::Kind::Load;
        i.address = bit(mid3) | bit((h >> 6) & 7u);
        if (i.kind == Insn::Kind::Load)
            i.writes = bit(lo3);
    } else if (h < 0x9000) { // load/store word, byte, halfword with an immediate offset
        i.kind = (h & 0x800u) ? Insn::Kind::Load : Insn::Kind::Store;
        i.address = bit(mid3);
        if (i.kind == Insn::Kind::Load)
            i.writes = bit(lo3);
    } else if (h < 0xA000) { // SP-relative load/store
        i.kind = (h & 0x800u) ? Insn::Kind::Load : Insn::Kind::Store;
        i.address = bit(kSp);
        if (i.kind == Insn::Kind::Load)
            i.writes = bit(hi3);
    } else if (h < 0xB000) { // ADR, ADD rd, sp, #imm
        i.writes = bit(hi3);
    } else if (h < 0xC000) {            // miscellaneous
        // Has to come before the extend test below, whose mask also matches 0xB300 and 0xBB00.
        if ((h & 0xF500u) == 0xB100u) { // CBZ, CBNZ
            i.exit = Exit::Direct;
        } else if ((h & 0xFE00u) == 0xB400u) { // PUSH
            i.kind = Insn::Kind::Fixed;
            // One cycle plus one per register, with bit 8 standing for LR: 0xB5F0 (PUSH {r4-r7,
            // lr}) costs 1 + 5 = 6.
            i.cycles = static_cast<uint8_t>(1 + std::popcount(h & 0x1FFu));
        } else if ((h & 0xFE00u) == 0xBC00u) { // POP
            i.kind = Insn::Kind::Fixed;
            i.cycles = static_cast<uint8_t>(1 + std::popcount(h & 0x1FFu));
            i.writes = static_cast<uint16_t>(h & 0xFFu);
            // Bit 8 of a POP is the PC, so this is a return.
            if (h & 0x100u)
                i.exit = Exit::Indirect;
        } else if ((h & 0xFF00u) == 0xBF00u && (h & 0xFu) != 0) {
            i.it = true;
        } else if ((h & 0xFF00u) == 0xB000u) { // ADD/SUB sp, #imm
            i.writes = bit(kSp);
        } else if ((h & 0xF600u) == 0xB200u || (h & 0xFF00u) == 0xBA00u) { // extend, reverse
            i.writes = bit(lo3);
        }
    } else if (h < 0xD000) { // STM, LDM
        i.kind = Insn::Kind::Fixed;
        i.cycles = static_cast<uint8_t>(1 + std::popcount(h & 0xFFu));
        if (h & 0x800u)
            i.writes = static_cast<uint16_t>(h & 0xFFu);
        i.writes |= bit(hi3); // write-back (or the loaded base)
    } else if (h < 0xE000) {  // conditional branch, SVC, UDF
        // Conditions 14 and 15 in this range encode UDF and SVC, which are not counted as
        // branches.
        if ((h & 0x0E00u) != 0x0E00u)
            i.exit = Exit::Direct;
    } else { // B
        i.exit = Exit::Direct;
    }
    return i;
}

Insn decode32(uint16_t h1, uint16_t h2) {
    Insn i;
    i.size = 4;
    const unsigned rn = h1 & 0xFu;
    const unsigned rd = (h2 >> 8) & 0xFu, rt = (h2 >> 12) & 0xFu;
    const unsigned top = h1 >> 9; // bits 15-9
    if (top == 0x74) {            // 1110 100x: load/store multiple, dual, exclusive, table branch
        if ((h1 & 0x40u) == 0) {  // LDM, STM (PUSH.W, POP.W)
            const bool load = h1 & 0x10u;
            i.kind = Insn::Kind::Fixed;
            i.cycles = static_cast<uint8_t>(1 + std::popcount(unsigned(h2)));
            if (load) {
                // Bit 15 is the PC; loading it is recorded as an exit, not as a register write.
                i.writes = static_cast<uint16_t>(h2 & 0x7FFFu);
                if (h2 & 0x8000u)
                    i.exit = Exit::Indirect;
            }
            if (h1 & 0x20u)
                i.writes |= bit(rn);
        } else if ((h1 & 0xFFF0u) == 0xE8D0u && (h2 & 0xFFE0u) == 0xF000u) { // TBB, TBH
            i.kind = Insn::Kind::Fixed;
            i.cycles = 3;
            i.exit = Exit::Indirect;
        } else if ((h1 & 0x120u) == 0 && (h1 & 0x80u) == 0 && (h1 & 0xFFE0u) != 0xE860u &&
                   (h1 & 0xFFE0u) != 0xE8C0u) { // LDREX, STREX
            i.kind = Insn::Kind::Fixed;
            i.cycles = 2;
            i.writes = bit(h1 & 0x10u ? rt : rd);
        } else { // LDRD, STRD
            i.kind = Insn::Kind::Fixed;
            i.cycles = 3;
            if (h1 & 0x10u)
                i.writes = bit(rt) | bit(rd);
            if (h1 & 0x20u)
                i.writes |= bit(rn);
        }
    } else if (top == 0x75) { // 1110 101x: data processing, shifted register
        // With the S bit set and register 15 as destination, these encodings are TST, TEQ, CMN and
        // CMP, which give only flags.
        const bool test = rd == kPc && (h1 & 0x10u);
        if (!test)
            i.writes = bit(rd);
    } else if ((h1 >> 11) == 0x1E) { // 11110: data processing immediate, branches, control
        if ((h2 & 0x8000u) == 0) {
            // Bit 9 of h1 marks the plain immediate forms, which have no flag-setting compare.
            const bool test = rd == kPc && (h1 & 0x10u) && (h1 & 0x200u) == 0;
            if (!test)
                i.writes = bit(rd);
        } else if ((h2 & 0x5000u) != 0) { // B.W, BL
            i.exit = Exit::Direct;
            // Bit 14 of h2 is the link bit, set for BL and clear for B.W.
            if (h2 & 0x4000u)
                i.writes = bit(14);
        } else if (((h1 >> 6) & 0xEu) != 0xE) { // B<cond>.W
            i.exit = Exit::Direct;
        } else if ((h1 & 0xFFE0u) == 0xF3E0u) { // MRS
            i.writes = bit(rd);
        } else if ((h1 & 0xFFF0u) == 0xF3B0u && ((h2 >> 4) & 0xFu) == 0x6u) { // ISB: a refill
            i.kind = Insn::Kind::Fixed;
            i.cycles = 3;
        }
    } else if ((h1 & 0xFE00u) == 0xF800u) { // 1111 100x: loads and stores
        const bool load = h1 & 0x10u;
        i.kind = load ? Insn::Kind::Load : Insn::Kind::Store;
        if (rn == kPc) {
            i.literal = load;
        } else {
            i.address = bit(rn);
            // Bit 7 of h1 marks the 12-bit immediate form. Without it, zeros in bits 6 to 11 of h2
            // mean an index register: F851 0022 (LDR.W r0, [r1, r2, LSL #2]) depends on r1 and r2.
            if ((h1 & 0x80u) == 0 && (h2 & 0x0FC0u) == 0) // register offset
                i.address |= bit(h2 & 0xFu);
        }
        if (load) {
            if (rt == kPc)
                i.exit = Exit::Indirect;
            else
                i.writes = bit(rt);
        }
        if ((h1 & 0x80u) == 0 && (h2 & 0x0800u) && (h2 & 0x0100u)) // write-back
            i.writes |= bit(rn);
    } else if ((h1 & 0xFF80u) == 0xFB00u) { // MUL, MLA, MLS
        const unsigned ra = rt;
        i.writes = bit(rd);
        i.kind = Insn::Kind::Fixed;
        // MUL is encoded as MLA with register 15 as the addend, and lacks the extra cycle for the
        // addition.
        i.cycles = ((h2 >> 4) & 3u) == 0 && ra == kPc ? 1 : 2;
    } else if ((h1 & 0xFF80u) == 0xFB80u) { // long multiply, divide
        const unsigned op = (h1 >> 4) & 7u;
        i.kind = Insn::Kind::Fixed;
        // The decoder sees no operand values, so each gets one fixed figure: 7 for divides and for
        // the long multiplies that accumulate, 5 for the plain long multiplies.
        i.cycles = op == 1 || op == 3 ? 7 : op >= 4 ? 7 : 5;
        if (op == 1 || op == 3)
            i.writes = bit(rd);
        else
            i.writes = bit(rd) | bit(rt);
    } else { // data processing (register), everything else
        i.writes = bit(rd);
    }
    return i;
}

} // namespace

bool is_wide(uint16_t h) {
    // Top five bits of 0x1D, 0x1E or 0x1F start a 32-bit instruction: 0xE7FE gives 0x1C and is
    // narrow, 0xE800 gives 0x1D and is wide.
    return (h >> 11) >= 0x1D;
}

Block time_block(Fetch fetch, const void *ctx, uint32_t start, uint32_t end,
                 std::vector<Step> *steps) {
    Block b;
    if (steps)
        steps->clear();
    Insn prev, cur;
    bool have_prev = false, prev_mem = false;
    uint32_t a = start;
    auto decode_at = [&](uint32_t addr) {
        const uint16_t h = fetch(ctx, addr);
        // The second halfword is read even when it lies at or past end, so fetch must be able to
        // serve it.
        return is_wide(h) ? decode32(h, fetch(ctx, addr + 2)) : decode16(h);
    };
    // An empty range skips the loop and returns a default Block.
    bool have_cur = a < end;
    if (have_cur)
        cur = decode_at(a);
    while (have_cur) {
        const uint32_t next_addr = a + cur.size;
        const bool have_next = next_addr < end;
        Insn next;
        if (have_next)
            next = decode_at(next_addr);
        // Records the totals before this instruction is added, so the first step is all zeros. The
        // fields have 16 bits; offsets and counts must stay below 65536.
        if (steps)
            steps->push_back(Step{static_cast<uint16_t>(a - start), static_cast<uint16_t>(b.cycles),
                                  static_cast<uint16_t>(b.lits)});
        unsigned c = cur.cycles;
        const bool mem = cur.kind == Insn::Kind::Load || cur.kind == Insn::Kind::Store;
        if (mem) {
            const bool next_mem =
                have_next && (next.kind == Insn::Kind::Load || next.kind == Insn::Kind::Store);
            // A load takes 2 cycles and a lone store 1; a store with another access right behind
            // it is charged 2.
            const unsigned alone = cur.kind == Insn::Kind::Store && !next_mem ? 1 : 2;
            // Any kind of previous instruction can cause the wait. LDR r0, [r1] then LDR r2, [r3]
            // costs 2 + 1, as the second overlaps the first; with [r0] as its address the second
            // costs 3, for 5 in all.
            if (have_prev && (cur.address & prev.writes) != 0)
                c = alone + 1; // the address waits for the result: no overlap with the one before
            else
                c = prev_mem ? 1 : alone;
            if (cur.literal)
                ++b.lits;
        }
        if (cur.it)
            b.has_it = true;
        b.cycles += c;
        ++b.count;
        // Overwritten each time round, so the block ends up with the exit of its last instruction.
        b.exit = cur.exit;
        prev = cur;
        have_prev = true;
        // Only single loads and stores count; after a PUSH or LDRD the next access gets no
        // overlap.
        prev_mem = mem;
        a = next_addr;
        cur = next;
        have_cur = have_next;
    }
    return b;
}

unsigned branch_refill(Exit exit, uint32_t target, uint16_t target_half) {
    unsigned p = 1;
    if (exit == Exit::Indirect)
        ++p;
    // A wide instruction at an address with bit 1 set straddles two words, and both must be
    // fetched before it can run. An indirect branch to one at 0x08000102 costs 1 + 1 + 1 = 3; a
    // direct branch to a narrow one costs 1.
    if (is_wide(target_half) && (target & 2u))
        ++p;
    return p > 3 ? 3 : p;
}

} // namespace vb::chiptiming
