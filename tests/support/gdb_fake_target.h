// A debug target without a core behind it, for the protocol server's tests and fuzzer: 20
// registers, 1 KiB of flash at 0x08000000 and 4 KiB of RAM at 0x20000000, watchpoints on RAM only.
// Run control is only recorded; the test says when the target stops.
#pragma once
#include "gdb_server.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FakeTarget : ringtool::gdb::Target {
    static constexpr uint32_t kFlash = 0x08000000, kRam = 0x20000000, kSize = 1024, kRamSize = 4096;
    std::array<uint32_t, ringtool::gdb::kRegCount> regs{};
    std::vector<uint8_t> flash = std::vector<uint8_t>(kSize), ram = std::vector<uint8_t>(kRamSize);
    bool is_halted = true;
    int resumes = 0, steps = 0, interrupts = 0, detaches = 0, kills = 0;
    ringtool::gdb::Points points;
    // `monitor` commands: what the target answers (nullopt: it has none), and what it was asked.
    std::optional<std::string> monitor_text;
    std::vector<std::string> monitor_asked;

    FakeTarget() {
        for (unsigned r = 0; r < regs.size(); ++r)
            regs[r] = 0x11111111u * r;
        for (uint32_t i = 0; i < kSize; ++i)
            flash[i] = static_cast<uint8_t>(i);
    }
    uint8_t *at(uint32_t addr) {
        if (addr >= kFlash && addr - kFlash < kSize)
            return &flash[addr - kFlash];
        if (addr >= kRam && addr - kRam < kRamSize)
            return &ram[addr - kRam];
        return nullptr;
    }
    uint32_t read_register(unsigned r) override { return regs.at(r); }
    bool write_register(unsigned r, uint32_t v) override {
        regs.at(r) = v;
        return true;
    }
    size_t read_memory(uint32_t addr, std::span<uint8_t> out) override {
        size_t n = 0;
        for (; n < out.size(); ++n) {
            const uint8_t *p = at(static_cast<uint32_t>(addr + n));
            if (!p || addr + n < addr)
                break;
            out[n] = *p;
        }
        return n;
    }
    bool write_memory(uint32_t addr, std::span<const uint8_t> bytes) override {
        for (size_t n = 0; n < bytes.size(); ++n)
            if (!at(static_cast<uint32_t>(addr + n)))
                return false;
        for (size_t n = 0; n < bytes.size(); ++n)
            *at(static_cast<uint32_t>(addr + n)) = bytes[n];
        return true;
    }
    bool point_allowed(const ringtool::gdb::Point &p) override {
        if (!p.watch())
            return at(p.addr) != nullptr;
        return p.addr >= kRam && uint64_t(p.addr) + p.len <= uint64_t(kRam) + kRamSize;
    }
    void points_changed(const ringtool::gdb::Points &p) override { points = p; }
    void resume(bool step) override {
        ++(step ? steps : resumes);
        is_halted = false;
    }
    std::optional<std::string> monitor(std::string_view command) override {
        monitor_asked.emplace_back(command);
        return monitor_text;
    }
    void interrupt() override { ++interrupts; }
    void detach() override {
        ++detaches;
        is_halted = false;
    }
    void kill() override { ++kills; }
    bool halted() const override { return is_halted; }
};
