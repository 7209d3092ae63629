// Registers declared, not switched: a model lists its registers once (offset, reset value, which
// bits a write sets, which a written 0 clears, which it stores without modelling what they do)
// and a RegisterBank does the rest: the sub-word merge, the masks, the reset, the holes that read
// 0, and one log entry per register for a write that sets a bit the model does not implement.
// What is left to the model is what is particular to it: hooks after a write, values computed at
// a read (a running counter), side effects of a read.
//
//     enum : size_t { kCr1, kSr };
//     constexpr std::array<RegSpec, 2> kSpecs{{
//         {"CR1", 0x00, 0x0000, 0x03FF},
//         {"SR", 0x10, 0x0000, 0, /*clear_w0=*/0x1E5F},
//     }};
//     RegisterBank<2> regs_{kSpecs};
//     ...
//     const RegWrite w = regs_.write(offset, value, size); // then act on w.reg, w.old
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
        0; // writable bits stored but without their function: setting one is logged
};

// Which register a write landed in (or kNoReg for a hole), what it held before, and what the write
// gave before the masks, for registers written by rules of their own.
struct RegWrite {
    static constexpr size_t kNoReg = SIZE_MAX;
    size_t reg = kNoReg;
    uint32_t old = 0;
    uint32_t merged = 0; // the old value with the bytes written merged in, before any mask
};

// Where a bank logs: the model's name and the board's misuse log, as the clock gate does.
using RegLog = void (*)(void *ctx, const char *message);

template <size_t N> class RegisterBank {
  public:
    static constexpr size_t kSlots = 0x400 / 4; // a block's 1 KiB, one slot per word

    constexpr explicit RegisterBank(const std::array<RegSpec, N> &specs) : specs_(specs) {
        slot_.fill(kHole);
        for (size_t i = 0; i < N; ++i)
            slot_[specs_[i].offset / 4] = static_cast<uint8_t>(i);
        reset();
    }

    constexpr void reset() {
        for (size_t i = 0; i < N; ++i)
            values_[i] = specs_[i].reset;
        logged_ = 0;
    }
    constexpr uint32_t &operator[](size_t reg) { return values_[reg]; }
    constexpr uint32_t operator[](size_t reg) const { return values_[reg]; }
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
        return r == RegWrite::kNoReg ? 0 : part(values_[r], offset, size);
    }
    // A write: merged into the bytes it covers, then masked by the register's declaration. A
    // write that sets an unmodelled bit is logged through `log` once per register.
    RegWrite write(uint32_t offset, uint32_t value, unsigned size, RegLog log = nullptr,
                   void *ctx = nullptr) {
        const size_t r = find(offset);
        if (r == RegWrite::kNoReg)
            return {};
        const RegSpec &s = specs_[r];
        const uint32_t old = values_[r];
        const uint32_t merged = merge_subword(old, offset, value, size);
        values_[r] = (old & ~(s.writable | s.clear_w0)) | (merged & s.writable) |
                     (old & merged & s.clear_w0);
        if ((values_[r] & s.unmodelled) && !(logged_ & (uint64_t(1) << r)) && log) {
            logged_ |= uint64_t(1) << r;
            log(ctx, (std::string(s.name) + " bits the model does not implement were set (" +
                      hex(values_[r] & s.unmodelled) + ")")
                         .c_str());
        }
        return {r, old, merged};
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

    std::array<RegSpec, N> specs_;
    std::array<uint8_t, kSlots> slot_{};
    std::array<uint32_t, N> values_{};
    uint64_t logged_ = 0; // registers whose unmodelled bits were logged since the last reset
};

} // namespace vb
