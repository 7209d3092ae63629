// Cycle costs of the chip image's instructions on the Cortex-M3 of an STM32F103, for the chip
// executor (vb::Chip), which works a block of instructions out once and keeps the result with it.
//
// The figures are the core's at zero wait states: data processing 1; MUL 1, MLA/MLS 2, long
// multiplies 5 and long multiply-accumulates 7 (operands that do not end early), divides 7 (the
// middle of 2 to 12: the divider stops early on small quotients); a single load 2, a store 1 when
// the next instruction does not touch memory (its data phase overlaps that instruction) and 2
// when it does; neighbouring single loads and stores pipeline, each after the first costing 1; a
// load or store whose address is the result of the instruction just before it waits one cycle
// more and does not pipeline; LDM/STM/PUSH/POP and LDRD/STRD 1 + N; IT 1; TBB/TBH 3; branches 1,
// and a taken one adds the pipeline refill P (see branch_refill).
//
// Flash wait states (FLASH_ACR LATENCY, 0 to 2): the prefetch buffer hides them from sequential
// fetches, so straight-line code pays none; a literal load from flash pays them (`lits`), and so
// does the fetch at the target of a taken branch or at the start of an exception handler or of the
// code an exception returns to.
#pragma once
#include <cstdint>
#include <vector>

namespace vb::chiptiming {

// How a block of instructions ends.
enum class Exit : uint8_t {
    None,     // not in a branch (the engine ended the block for another reason)
    Direct,   // a branch to an address in the instruction (B, BL, CBZ): fetched early
    Indirect, // a branch to a register or a loaded value (BX, POP {pc}, LDR pc, TBB)
};

// One instruction of a block: where it is and what the instructions before it cost.
struct Step {
    uint16_t offset = 0;        // bytes from the block's start
    uint16_t cycles_before = 0; // core cycles of the instructions before it, at 0 wait states
    uint16_t lits_before = 0;   // literal loads from flash among them
};

struct Block {
    unsigned count = 0;  // instructions
    uint32_t cycles = 0; // all of them at 0 wait states, the final branch not taken
    uint32_t lits = 0;   // literal loads from flash (each pays the wait states)
    Exit exit = Exit::None;
    bool has_it = false; // holds an IT instruction
    // Cycles at `ws` wait states.
    uint32_t at(unsigned ws) const { return cycles + lits * ws; }
};

// A halfword of the image at an address (0 outside it).
using Fetch = uint16_t (*)(const void *ctx, uint32_t address);

bool is_wide(uint16_t first_half);

// Works out the instructions in [start, end). With `steps`, also one Step per instruction
// (replacing what it held).
Block time_block(Fetch fetch, const void *ctx, uint32_t start, uint32_t end,
                 std::vector<Step> *steps = nullptr);

// The pipeline refill P of a taken branch that ends in `exit` and lands at `target`, whose first
// halfword is `target_half`: 1, one more when the address was not known early (an indirect
// branch), one more when the target is a 32-bit instruction that straddles a word.
unsigned branch_refill(Exit exit, uint32_t target, uint16_t target_half);

// Exception entry (the 8-word frame, the vector fetch, the handler's first fetch), return and
// tail-chain, at `ws` wait states: 12, 10 and 6 at zero, each with one non-sequential fetch.
constexpr unsigned kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;
inline unsigned entry_cycles(unsigned ws) {
    return kEntryCycles + ws;
}
inline unsigned return_cycles(unsigned ws) {
    return kReturnCycles + ws;
}
inline unsigned tail_chain_cycles(unsigned ws) {
    return kTailChainCycles + ws;
}

} // namespace vb::chiptiming
