// The chip image on the virtual board: the ARM build of the firmware (an ELF for the STM32F103)
// executed instruction by instruction on an emulated Cortex-M3, behind the same bus, NVIC,
// SysTick, peripheral models and misuse log as the host build.
//
//     vb::ChipImage image(vb::ChipImage::image_path(3));   // build/stm32/nodes/node3.elf
//     vb::Board board;
//     vb::Chip chip(board, image);
//     chip.reset();                                        // SP and PC from the vector table
//     chip.run_until(vb::from_seconds(5));
//
// Memory: flash (64 KiB at 0x08000000, with its alias at 0) holds the image's load segments;
// RAM is 20 KiB at 0x20000000, painted with kStackPaint at reset (the reset entry copies the
// initialised data and clears the zeroed data itself); the peripheral region
// (0x40000000-0x40024000) and the system control space (0xE000E000-0xE000EFFF) are the board's
// models. Anything else is a bus fault, logged on the board's misuse log with the address and
// the PC, and taken as the hard fault (the firmware enables none of the configurable faults); an
// access to a hole of the peripheral region completes (reads 0) and its fault follows at the next
// block of instructions, as an imprecise one, since a model's callback cannot stop the engine.
// Undefined instructions and any other exception the core raises (SVC, BKPT) are taken as a
// usage fault, hence the hard fault too. A chip that takes an exception into its default handler
// (`b .`) is stuck there: stuck_exception() says which, stuck_reason() why, the board log
// says where from.
//
// Time: every instruction costs what the Cortex-M3 takes for it (vboard/chip_timing.h), with the
// flash wait states that FLASH_ACR holds when its block starts: each block of instructions the
// engine reports is worked out once and kept, and a taken branch adds its pipeline refill when
// the next block starts elsewhere. Exception entry, return and tail-chaining cost the core's 12,
// 10 and 6 cycles (one non-sequential fetch more at each wait state) and count to the exception.
// The engine is run for exactly the number of instructions up to the first instruction boundary
// at or after the board's next due event (planned along the blocks that followed each other last
// time; the block hook stops a run that takes another path at that boundary), so an interrupt
// that becomes pending there is taken at that instruction boundary; one held off by PRIMASK is
// taken right after the `cpsie i` that lets it in. The engine never stops inside an IT block: an
// event that falls there is taken after the block's last instruction, and step() executes a whole
// IT block.
//
// Debug-facing interface (for a remote debugger; all of it is usable between runs):
// - halt() / resume() / halted(): a halted chip executes nothing, but its board's time still
//   passes in run_until (the peripherals go on, as on a chip held by a debug probe); pending
//   interrupts wait.
// - Breakpoints (set_breakpoint) stop a run before the instruction at the address executes;
//   watches (add_watch) stop it after the instruction that made the access. Either stop halts
//   the chip and run_until returns the Stop; resume() then continues from there (the breakpoint
//   at the PC where it stopped is stepped over once).
// - step(): exactly one instruction, virtual time advanced by that instruction alone. No
//   exception is taken before it; one that is due stays pending for the next run.
// - reg() / set_reg(): r0-r12, sp, lr, pc, xpsr, msp, psp, primask.
// - read_memory() / write_memory(): flash, RAM and peripheral registers. Reads never have side
//   effects (the models are peeked, not read); writes to registers go through the models like
//   the firmware's stores (a debugger's write has the write's effects), each aligned word or
//   halfword as one access of its size. A range with an address where nothing answers writes
//   nothing.
// - symbol(): an ELF symbol's address (functions without the Thumb bit).
#pragma once
#include "vboard/board.h"
#include "vboard/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vb {

// A chip image that cannot be used: the message names the file and the reason.
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The execution engine (the instruction-set emulator library) is not there or does not work.
class EngineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An ELF image of the firmware for the STM32F103: its load segments, its symbols and the node
// address it was built for (the absolute symbol NODE_ADDRESS).
class ChipImage {
  public:
    struct Segment {
        uint32_t address; // load (physical) address: where the bytes sit in flash
        std::vector<uint8_t> bytes;
    };
    struct Symbol {
        std::string name;
        uint32_t address; // functions without the Thumb bit
        uint32_t size;
    };

    // Where the stm32 build puts the image of node `address`: CHIP_IMAGE_DIR/node<address>.elf,
    // or under $VB_CHIP_IMAGE_DIR when that is set.
    static std::string image_path(unsigned address);

    // How the file holds the image: an ELF executable, Intel HEX records, or the raw bytes of
    // flash from 0x08000000 (what other toolchains hand out besides an ELF).
    enum class Format : uint8_t { Elf, Hex, Binary };

    // Reads and checks the image at `path`: an ELF (a 32-bit little-endian ARM executable whose
    // load segments with contents lie in flash), Intel HEX (a file named .hex or .ihex, or one
    // that starts with a record) whose data lies in flash, or a raw binary (named .bin) of at
    // most 64 KiB. HEX and binary images carry no symbols and must start with a vector table.
    // Throws ImageError otherwise (missing, truncated, malformed, another machine, a bad
    // checksum, larger than flash, nothing to load).
    explicit ChipImage(const std::string &path);

    const std::string &path() const { return path_; }
    const std::vector<Segment> &segments() const { return segments_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }
    std::optional<uint32_t> symbol(std::string_view name) const;
    // NODE_ADDRESS, or nullopt when the image does not carry it.
    std::optional<unsigned> node_address() const { return node_address_; }
    uint32_t entry() const { return entry_; }
    Format format() const { return format_; }

  private:
    [[noreturn]] void fail(const std::string &why) const; // throws ImageError
    void load_elf(const std::vector<uint8_t> &file);
    void load_hex(const std::vector<uint8_t> &file);
    void load_binary(const std::vector<uint8_t> &file);
    void check_vectors();

    std::string path_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
    std::optional<unsigned> node_address_;
    uint32_t entry_ = 0;
    Format format_ = Format::Elf;
};

class Chip {
  public:
    static constexpr uint32_t kFlashBase = layout::kFlash.base, kFlashSize = layout::kFlash.size;
    static constexpr uint32_t kRamBase = layout::kRam.base, kRamSize = layout::kRam.size;
    static constexpr uint32_t kStackPaint = 0xDEADBEEF; // every RAM word at reset

    enum class Reg : uint8_t {
        R0,
        R1,
        R2,
        R3,
        R4,
        R5,
        R6,
        R7,
        R8,
        R9,
        R10,
        R11,
        R12,
        SP,
        LR,
        PC,
        XPSR,
        MSP,
        PSP,
        PRIMASK,
    };
    static constexpr unsigned kRegCount = 20;

    enum class Access : uint8_t { Read = 1, Write = 2, Any = 3 };

    // Why a run or a step ended.
    struct Stop {
        enum class Reason : uint8_t {
            Time,       // virtual time reached the run's end
            Halted,     // the chip is halted (halt(), or an earlier stop not yet resumed)
            Breakpoint, // before the instruction at `pc`
            Watch,      // after the instruction at `pc` that made an access at `address`
            Step,       // one instruction done
            Stuck,      // the chip has just gone into its default handler (fault or unhandled
                        // exception); returned once, a later run goes on with the chip stuck
        };
        Reason reason = Reason::Time;
        uint32_t pc = 0;
        uint32_t address = 0; // Watch: the address accessed
        Access access = Access::Read;
    };

    // Opens the engine and maps the image on the board. Throws EngineError when the engine
    // library is missing or refuses, ImageError when the image does not fit the chip.
    Chip(Board &board, const ChipImage &image);
    ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    // Whether the engine library can be loaded; the message when it cannot.
    static std::optional<std::string> engine_missing();

    Board &board() { return board_; }
    const ChipImage &image() const { return image_; }

    // Reset: flash loaded, RAM painted, registers as the core leaves reset (SP from word 0 of
    // the vector table, PC from word 1, thread mode, PRIMASK 0).
    void reset();
    // A system reset in the middle of a run (a debugger's): the board's models back to their
    // reset state (Board::system_reset), then the core as reset() leaves it, in thread mode with
    // no exception active and no longer stuck; virtual time goes on from now, and a halted chip
    // stays halted, at its reset entry. The display, the buttons and the lines are off the chip
    // and keep their state.
    void system_reset();
    bool started() const { return started_; }

    // Runs until virtual time `t`, a breakpoint, a watch, halt, or the chip getting stuck.
    Stop run_until(Tick t);

    // --- debugging ---
    void halt();
    void resume();
    bool halted() const { return halted_; }
    Stop step();
    void set_breakpoint(uint32_t address);
    void clear_breakpoint(uint32_t address);
    // Stops after an access of `kind` that touches [address, address + length).
    void add_watch(uint32_t address, uint32_t length, Access kind);
    void remove_watch(uint32_t address, uint32_t length, Access kind);
    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t value);
    // False when part of the range is neither flash, RAM nor a model's register.
    bool read_memory(uint32_t address, void *out, size_t length) const;
    bool write_memory(uint32_t address, const void *in, size_t length);
    std::optional<uint32_t> symbol(std::string_view name) const { return image_.symbol(name); }

    // --- what the chip's own checks look at ---
    // Host pointer to RAM at `address` (for observers of firmware variables), nullptr outside.
    uint8_t *ram(uint32_t address);
    uint64_t instructions() const;
    // Deepest stack use since reset: bytes from the top of RAM to the lowest word that no longer
    // holds kStackPaint (within the stack, below the zeroed data).
    uint32_t stack_depth() const;
    // Accesses that were not flash, RAM or a model (also on the board's log).
    uint64_t bus_faults() const;
    // The chip sits in its default handler: the exception that took it there, else 0.
    unsigned stuck_exception() const;
    // While stuck: when it went there, and why in the core's terms ("usage fault: undefined
    // instruction at PC 0x08000512", "bus fault (read from 0x30000000) at PC ...", "PendSV with
    // no handler of its own").
    Tick stuck_time() const;
    const std::string &stuck_reason() const;
    // How often the GPIO ports' pages moved between host memory and the register callbacks
    // (each move makes the engine rebuild its whole address map).
    uint64_t gpio_page_moves() const;

    // Called at every exception boundary: `entering` true when exception `exception` is about
    // to run its first instruction (entry or tail-chain), false when its return has begun (its
    // last instruction done). For checks of what the firmware holds at those boundaries.
    std::function<void(unsigned exception, bool entering)> on_exception;

    struct Impl;

  private:
    Board &board_;
    const ChipImage &image_;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
    bool halted_ = false;
};

} // namespace vb
