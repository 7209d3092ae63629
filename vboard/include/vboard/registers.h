// Registers declared, not switched: a model lists its registers once (offset, reset value, which
// bits a write sets, which a written 0 clears, which a written 1 sets or clears, which a read
// clears, which it stores without modelling what they do) and a RegisterBank does the rest: the
// sub-word merge, the masks, the reset, the holes that read 0, and one log entry per register
// for a write that sets a bit the model does not implement. What is left to the model is what is
// particular to it: hooks after a write, values computed at a read (a running counter), side
// effects of a read.
//
//     enum : size_t { kCr1, kSr };
//     constexpr std::array<RegSpec, 2> kSpecs{{
//         {"CR1", 0x00, 0x0000, 0x03FF},
//         {"SR", 0x10, 0x0000, 0, /*clear_w0=*/0x1E5F},
//     }};
//     RegisterBank<2> regs_{kSpecs};
//     ...
//     const RegWrite w = regs_.write(offset, value, size); // then act on w.reg, w.old
//
// A block larger than 1 KiB gives its span (RegisterBank<N, 0x1000>). A set/clear pair (an
// enable register written through one address to set bits and another to clear them) is two
// registers, the second an `alias` of the first: it has no value of its own and reads the
// first's. A byte-wide array (one priority a byte) is a run of word registers whose bytes the
// sub-word merge keeps apart. A register whose value is computed when read (a running counter, a
// status made of the model's state) is `computed`: read() and peek() ask the model's hook.
#pragma once
#include "vboard/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vb {

struct RegSpec {
    const char *name;
    uint32_t offset; // word-aligned, relative to the block's base
    uint32_t reset = 0;
    uint32_t writable = 0; // bits a write sets to the value written
    uint32_t clear_w0 = 0; // bits a written 0 clears and a written 1 leaves alone
    uint32_t unmodelled =
        0;                 // writable bits stored but without their function: setting one is logged
    uint32_t set_w1 = 0;   // bits a written 1 sets and a written 0 leaves alone
    uint32_t clear_w1 = 0; // bits a written 1 clears and a written 0 leaves alone
    uint32_t clear_r = 0;  // bits a read clears (a peek leaves them)
    int alias = -1;        // the register whose value this one reads and writes, or -1: its own
    bool computed = false; // a read gives what the model's hook computes, not the stored value
};

// Which register a write landed in (or kNoReg for a hole), what it held before, and what the write
// gave before the masks, for registers written by rules of their own.
struct RegWrite {
    static constexpr size_t kNoReg = SIZE_MAX;
    size_t reg = kNoReg;
    uint32_t old = 0;
    uint32_t merged = 0;  // the old value with the bytes written merged in, before any mask
    uint32_t written = 0; // the bytes written in their place, 0 in the bytes the write left
};

// What a read found: the register (or RegWrite::kNoReg for a hole) and the bytes read.
struct RegRead {
    size_t reg = RegWrite::kNoReg;
    uint32_t value = 0;
};

// Where a bank logs: the model's name and the board's misuse log, as the clock gate does.
using RegLog = void (*)(void *ctx, const char *message);

// `Span`: the bytes of the block the bank decodes (a 1 KiB block by default).
template <size_t N, uint32_t Span = 0x400> class RegisterBank {
  public:
    static constexpr size_t kSlots = Span / 4; // one slot per word of the block

    constexpr explicit RegisterBank(const std::array<RegSpec, N> &specs) : specs_(specs) {
        slot_.fill(kHole);
        for (size_t i = 0; i < N; ++i) {
            slot_[specs_[i].offset / 4] = static_cast<uint8_t>(i);
            store_[i] = static_cast<uint8_t>(specs_[i].alias < 0 ? i : size_t(specs_[i].alias));
        }
        reset();
    }

    constexpr void reset() {
        for (size_t i = 0; i < N; ++i)
            values_[i] = specs_[i].reset;
        logged_ = 0;
    }
    // The value of a register that holds its own (not an alias: name the register it aliases).
    constexpr uint32_t &operator[](size_t reg) { return values_[reg]; }
    constexpr uint32_t operator[](size_t reg) const { return values_[reg]; }
    // Byte `i` of a byte-wide array whose first word is register `first`.
    constexpr uint8_t byte(size_t first, size_t i) const {
        return static_cast<uint8_t>(values_[first + i / 4] >> (8 * (i % 4)));
    }
    const RegSpec &spec(size_t reg) const { return specs_[reg]; }
    // A register's value by reference, for a reader that follows it (a clock gate).
    const uint32_t &ref(size_t reg) const { return values_[reg]; }

    // The register at `offset` (any byte of it), or RegWrite::kNoReg.
    size_t find(uint32_t offset) const {
        const uint32_t s = offset / 4;
        return s < kSlots && slot_[s] != kHole ? slot_[s] : RegWrite::kNoReg;
    }
    // The bytes a read of `size` at `offset` gives of register value `word`.
    static uint32_t part(uint32_t word, uint32_t offset, unsigned size) {
        return extract_subword(word, offset, size);
    }
    // A plain read: the stored value's bytes, 0 in a hole.
    uint32_t read(uint32_t offset, unsigned size) const {
        const size_t r = find(offset);
        return r == RegWrite::kNoReg ? 0 : part(values_[store_[r]], offset, size);
    }
    // A read with the register's rules: a computed register's value is `compute(reg)`, and the
    // bits the register clears on a read are cleared.
    template <class Compute> RegRead read(uint32_t offset, unsigned size, Compute &&compute) {
        const RegRead got = peek(offset, size, compute);
        if (got.reg != RegWrite::kNoReg)
            values_[store_[got.reg]] &= ~specs_[got.reg].clear_r;
        return got;
    }
    // The same read without its side effects (for a debugger).
    template <class Compute> RegRead peek(uint32_t offset, unsigned size, Compute &&compute) const {
        const size_t r = find(offset);
        if (r == RegWrite::kNoReg)
            return {};
        const uint32_t v = specs_[r].computed ? compute(r) : values_[store_[r]];
        return {r, part(v, offset, size)};
    }
    // A write: merged into the bytes it covers, then masked by the register's declaration. A
    // write that sets an unmodelled bit is logged through `log` once per register.
    RegWrite write(uint32_t offset, uint32_t value, unsigned size, RegLog log = nullptr,
                   void *ctx = nullptr) {
        const size_t r = find(offset);
        if (r == RegWrite::kNoReg)
            return {};
        const RegSpec &s = specs_[r];
        uint32_t &v = values_[store_[r]];
        const uint32_t old = v;
        const uint32_t merged = merge_subword(old, offset, value, size);
        const uint32_t written = merge_subword(0, offset, value, size);
        v = (old & ~(s.writable | s.clear_w0)) | (merged & s.writable) |
            (old & merged & s.clear_w0);
        v = (v | (written & s.set_w1)) & ~(written & s.clear_w1);
        if ((v & s.unmodelled) && !(logged_ & (uint64_t(1) << r)) && log) {
            logged_ |= uint64_t(1) << r;
            log(ctx, (std::string(s.name) + " bits the model does not implement were set (" +
                      hex(v & s.unmodelled) + ")")
                         .c_str());
        }
        return {r, old, merged, written};
    }

  private:
    static constexpr uint8_t kHole = 0xFF;
    static_assert(N < kHole && N <= 64, "a bank holds at most 64 registers");
    static std::string hex(uint32_t v) {
        static const char digits[] = "0123456789ABCDEF";
        std::string s = "0x";
        for (int shift = 28; shift >= 0; shift -= 4)
            s += digits[(v >> shift) & 0xFu];
        return s;
    }

    // The values first: a model's hot paths read them beside its own state.
    std::array<uint32_t, N> values_{};
    uint64_t logged_ = 0; // registers whose unmodelled bits were logged since the last reset
    std::array<uint8_t, N> store_{}; // where each register's value is kept (an alias's elsewhere)
    std::array<uint8_t, kSlots> slot_{};
    std::array<RegSpec, N> specs_;
};

} // namespace vb
