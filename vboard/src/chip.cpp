// The chip executor: the image's instructions on the emulated Cortex-M3, the exceptions taken by
// hand (the engine does not take M-profile exceptions from external sources), time counted from
// executed instructions.
//
// How a run goes: the engine is started for exactly the number of instructions that brings
// virtual time to the board's next due event (or the run's end), so the event falls at that
// instruction boundary; between engine runs the due work runs and pending exceptions are taken.
// Within a run, a block hook keeps count of the instructions executed, so that a register access
// (a model callback) happens at its exact virtual time. A run is cut short at the next block when
// an access changed the interrupt state or brought the next due event forward, and right after
// every `cpsie i` (a code hook on the instruction that follows it), so that an interrupt held off
// by PRIMASK is taken at the first boundary after the unmask.
#include "vboard/chip.h"

#include "chip_engine.h"
#include "vboard/chip_timing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace vb {

namespace {

constexpr uint32_t kPeriphBase = layout::kPeripherals.base, kPeriphSize = layout::kPeripherals.size;
// GPIO ports A, B and C: one engine page (1 KiB) each, between the rest of the peripherals.
constexpr uint32_t kGpioBase = layout::kGpioA.base, kGpioPage = layout::kSlotSize;
constexpr unsigned kGpioPorts = layout::kGpioPorts.size();
constexpr uint32_t kGpioEnd = kGpioBase + kGpioPorts * kGpioPage;
constexpr uint32_t kScsBase = layout::kScs.base, kScsSize = layout::kScs.size;
constexpr uint16_t kBranchToSelf = 0xE7FE;                  // b .
constexpr uint16_t kBranchToSelfWide[2] = {0xF7FF, 0xBFFE}; // b.w .
constexpr uint16_t kCpsie = 0xB662;                         // cpsie i
constexpr unsigned kHardFault = 3;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9, kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kIpsrMask = 0x1FF;
// The execution state an exception return restores besides the flags: the IT/ICI bits.
constexpr uint32_t kXpsrItBits = 0x0600FC00, kXpsrThumb = 1u << 24;

// Whether an instruction of the image could see that the engine stays in handler mode after
// an exception return (see Impl::ipsr_lags): an `mrs` of a register that holds IPSR, or an
// `msr CONTROL` (SPSEL and nPRIV act in thread mode only). Every halfword is tried as the start
// of one, so data that looks like one only costs speed.
bool sees_handler_mode(uint16_t h0, uint16_t h1) {
    if (h0 == 0xF3EF && (h1 & 0xF000) == 0x8000) { // mrs Rd, SYSm
        const unsigned sysm = h1 & 0xFFu;
        return sysm >= 1 && sysm <= 7 && sysm != 4; // IAPSR EAPSR XPSR IPSR EPSR IEPSR
    }
    if ((h0 & 0xFFF0) == 0xF380 && (h1 & 0xF300) == 0x8000) // msr SYSm, Rn
        return (h1 & 0xFFu) == 20;                          // CONTROL
    return false;
}

using chiptiming::Exit;

const char *exception_name(unsigned exc) {
    switch (exc) {
    case 2:
        return "NMI";
    case 3:
        return "hard fault";
    case 4:
        return "memory management fault";
    case 5:
        return "bus fault";
    case 6:
        return "usage fault";
    case 11:
        return "SVCall";
    case 14:
        return "PendSV";
    case 15:
        return "SysTick";
    default:
        return exc >= kIrqBase ? "interrupt" : "exception";
    }
}

// What the engine's error means on the chip, in the core's own terms.
std::string fault_of(uc_err e, const char *engine_text) {
    switch (e) {
    case UC_ERR_INSN_INVALID:
        return "undefined instruction";
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED:
        return "unaligned access";
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_FETCH_PROT:
        return "access the memory does not allow";
    default:
        return std::string("the core cannot go on (") + engine_text + ")";
    }
}

// An exception the core raised itself (the engine's number for it), in the core's terms.
std::string raised_by_core(uint32_t intno) {
    switch (intno) {
    case 1:
        return "undefined instruction";
    case 2:
        return "supervisor call (svc) the firmware does not make";
    case 7:
        return "breakpoint instruction (bkpt)";
    case 17:
        return "coprocessor instruction";
    case 18:
        return "invalid state (a branch to ARM code)";
    default:
        return "exception " + std::to_string(intno) + " raised by the core";
    }
}

// Flash as the chip holds it: erased (0xFF) except where something was programmed. The image
// takes a few KiB of the 64; the rest costs a node no memory while nothing reads it: the bytes are
// a private copy-on-write mapping of one erased block that the process's chip nodes share, so a
// page becomes the node's own only when it is written (the image, a debugger's store), and a
// page read but never written is the shared one. Where such a mapping cannot be made, a buffer
// of its own.
class FlashMemory {
    static constexpr size_t kFlashSize = layout::kFlash.size;

  public:
    FlashMemory() {
        if (const int fd = erased_file(); fd >= 0) {
            void *p = ::mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                bytes_ = static_cast<uint8_t *>(p);
                mapped_ = true;
                return;
            }
        }
        own_ = std::make_unique<uint8_t[]>(kFlashSize);
        std::memset(own_.get(), 0xFF, kFlashSize);
        bytes_ = own_.get();
    }
    ~FlashMemory() {
        if (mapped_)
            ::munmap(bytes_, kFlashSize);
    }
    FlashMemory(const FlashMemory &) = delete;
    FlashMemory &operator=(const FlashMemory &) = delete;

    uint8_t *data() { return bytes_; }
    uint8_t &operator[](size_t i) { return bytes_[i]; }
    uint8_t operator[](size_t i) const { return bytes_[i]; }

  private:
    // The process's erased block (a memory file of the flash's size, all 0xFF), made once; -1
    // when the system has none to give.
    static int erased_file() {
        static const int fd = [] {
            const int f = ::memfd_create("erased flash", MFD_CLOEXEC);
            if (f < 0)
                return -1;
            const std::vector<uint8_t> erased(kFlashSize, 0xFF);
            size_t done = 0;
            while (done < kFlashSize) {
                const ssize_t n = ::write(f, erased.data() + done, kFlashSize - done);
                if (n <= 0) {
                    ::close(f);
                    return -1;
                }
                done += static_cast<size_t>(n);
            }
            return f;
        }();
        return fd;
    }

    uint8_t *bytes_ = nullptr;
    bool mapped_ = false;
    std::unique_ptr<uint8_t[]> own_;
};

} // namespace

// A table of records by index whose pages are made when a record in them is first asked for:
// a chip node keeps small records per halfword of flash, and its code takes a small part of it.
template <typename T, unsigned PageBits> class PagedTable {
  public:
    explicit PagedTable(size_t n) : size_(n), pages_((n + kPage - 1) / kPage) {}
    size_t size() const { return size_; }
    T &operator[](size_t i) {
        std::unique_ptr<T[]> &page = pages_[i / kPage];
        if (!page) [[unlikely]]
            page = std::make_unique<T[]>(kPage);
        return page[i % kPage];
    }
    // The record at `i`, or nullptr while its page was never made (every record there is T{}).
    const T *find(size_t i) const {
        const std::unique_ptr<T[]> &page = pages_[i / kPage];
        return page ? &page[i % kPage] : nullptr;
    }

  private:
    static constexpr size_t kPage = size_t(1) << PageBits;
    size_t size_;
    std::vector<std::unique_ptr<T[]>> pages_;
};

// A table of records by index that holds records only for the indexes asked for: the blocks of
// a chip node's code start at a few hundred of the 32768 halfwords of flash, and a record per
// halfword of the code would take several times what these take. The index holds each record's
// address (in pages made on first use); the records are kept in chunks that never move, so a
// record's address stays valid as the table grows.
template <typename T> class SparseTable {
  public:
    explicit SparseTable(size_t n) : index_(n) {}
    size_t size() const { return index_.size(); }
    // The record at `i`, made (as T{}) when `i` is asked for the first time.
    T &operator[](size_t i) {
        T *const *r = index_.find(i);
        if (!r || !*r) [[unlikely]]
            return add(i);
        return **r;
    }
    // The record at `i`, or nullptr while it was never asked for.
    const T *find(size_t i) const {
        T *const *r = index_.find(i);
        return r ? *r : nullptr;
    }
    template <typename F> void for_each(F f) {
        for (size_t k = 0; k < count_; ++k)
            f(chunks_[k / kChunk][k % kChunk]);
    }

  private:
    static constexpr size_t kChunk = 64;
    [[gnu::noinline]] T &add(size_t i) {
        if (count_ % kChunk == 0)
            chunks_.push_back(std::make_unique<T[]>(kChunk));
        const size_t k = count_++;
        index_[i] = &chunks_[k / kChunk][k % kChunk];
        return *index_[i];
    }

    PagedTable<T *, 10> index_;
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t count_ = 0;
};

struct Chip::Impl {
    Impl(Chip &c, Board &b, const Engine &e) : chip(c), board(b), uc_api(e) {
        for (int i = 0; i < 10; ++i)
            entry_ptrs[i] = &entry_regs.v[i];
    }
    ~Impl() {
        if (uc)
            uc_api.close(uc);
    }

    Chip &chip;
    Board &board;
    const Engine &uc_api;
    uc_engine *uc = nullptr;
    FlashMemory flash;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    // What the block hook needs to know of a block start, by (start - flash base) / 2: the size,
    // instruction count and cycle cost of the block the engine last reported there (worked out
    // when the engine reports a block of that size there for the first time), the block that
    // followed it last time (for planning a run, see plan), and whether the address follows a
    // `cpsie i`. One record per halfword keeps the hook to one lookup.
    struct BlockInfo {
        uint16_t size = 0;
        uint8_t count = 0;
        bool after_cpsie = false;
        bool has_it = false; // holds an IT instruction (see on_block)
        Exit exit = Exit::None;
        bool next_by_return = false;    // `next` came after an exception return
        uint8_t next_refill = 0;        // the refill of a branch taken to `next` (no wait states)
        uint8_t steps_cap = 0;          // room at `steps_at`
        uint16_t cycles = 0;            // at 0 wait states, the final branch not taken
        uint16_t lits = 0;              // literal loads from flash
        uint32_t steps_at = 0;          // its instructions in `steps`
        uint32_t next = 0;              // the block that followed it last time (0: not known)
        BlockInfo *next_info = nullptr; // its record, once looked up (not scratch_block)
    };
    SparseTable<BlockInfo> blocks{kFlashSize / 2};
    std::vector<chiptiming::Step> steps; // every block's instructions, one after another
    // By halfword: 1 + the start of the block an instruction there was first worked out in.
    PagedTable<uint32_t, 10> owner{kFlashSize / 2};
    std::vector<chiptiming::Step> scratch_steps;
    BlockInfo scratch_block; // a block outside flash

    // --- GPIO pages ---
    // The firmware reads its GPIO ports far more often than anything else (the idle loop polls
    // the buttons), and an engine callback per read is most of the cost of such a read. So while
    // a port is settled (clocked, no clock-off episode to end: a read changes nothing) and
    // nothing is pending that a register access would have to act on, its page is mapped as
    // host memory holding what its registers read (the model keeps it so, GpioPort::
    // mirror_registers), read-only: reads need no call, and every write still reaches the model
    // through the write-protection hook, while the engine drops the store itself. Otherwise the
    // page is mapped to the callbacks like the other peripherals.
    struct alignas(kGpioPage) GpioRegs {
        uint32_t w[kGpioPage / 4] = {};
    };
    std::array<GpioRegs, kGpioPorts> gpio_regs{};
    std::array<bool, kGpioPorts> gpio_fast{};
    bool gpio_recheck = false; // a port may be due to go back to host memory (at the next block)
    bool gpio_hold = false;    // keep the pages on the callbacks until the next engine run
    bool it_before = false;    // the block that ran last may have been in an IT block
    // Moving a page between host memory and the callbacks makes the engine rebuild its whole
    // address map (far more than many callback reads cost). A page that had to go back to the
    // callbacks stays there for the next kGpioRest engine runs, so that code which needs the
    // callbacks in every run (an IT block in a poll loop, as in the display driver's wait on a
    // missing display, one run per SysTick) does not move the pages twice a run.
    static constexpr unsigned kGpioRest = 8192;
    unsigned gpio_rest = 0; // engine runs left before the pages may go to host memory again
    uint64_t gpio_moves = 0;
    std::array<GpioPort *, kGpioPorts> gpio_ports{&board.gpio('A'), &board.gpio('B'),
                                                  &board.gpio('C')};

    // --- time ---
    uint64_t instructions = 0; // executed since reset, charged to the board
    uint64_t loop_cycles = 0;  // cycles of `b .` not yet a whole pass (see run)

    // --- the run in progress ---
    bool running = false;
    uint64_t run_done = 0;      // instructions of the blocks finished in this engine run
    uint64_t run_cycles = 0;    // ... their cycles, with the refills of the branches between
    uint64_t synced_done = 0;   // instructions of this engine run already charged
    uint64_t synced_cycles = 0; // ... and their cycles
    uint32_t blk_start = 0;     // the block under way
    uint32_t blk_count = 0;
    uint32_t blk_cycles = 0; // at the wait states it started with (blk_ws)
    unsigned blk_ws = 0;
    BlockInfo *blk = nullptr;
    bool blk_valid = false;
    bool refill_paid = false;  // an exception return or tail-chain paid the next block's fetch
    Tick run_end = 0;          // the time the count was computed for
    uint64_t run_count = 0;    // the count the engine run was started with
    bool cut_at_block = false; // stop at the next block start
    Tick run_stop = 0;         // the end of run(): a stop there goes back to the caller
    bool run_it = false;       // a block with an IT instruction ran in this engine run
    // The block hook did what the run loop does between two runs (see continue_in_engine) and
    // the run stopped all the same: the run loop goes on from there.
    bool handoff = false;
    bool handoff_entered = false;
    enum class Cut : uint8_t { None, Block, Code, Watch };
    Cut cut = Cut::None;
    uint32_t cut_pc = 0;
    uint32_t skip_once = UINT32_MAX; // a code hook not to stop at (the run starts there)

    // --- exceptions ---
    struct Active {
        unsigned exc;
        int interrupted_prio;
    };
    std::vector<Active> active;
    int running_prio = 256;
    unsigned current_exc() const { return active.empty() ? 0 : active.back().exc; }
    // The engine is put in handler mode by the first exception entry and left there: the
    // entries after it write no IPSR and the returns no xPSR (each such write makes the engine
    // rebuild its cached state, the largest part of the register traffic of an exception). Its
    // IPSR then lags behind the exception running (current_exc), which is what the firmware
    // and the debugger see of it (visible_xpsr). Thread code cannot tell the difference: the
    // image has no instruction that could (sees_handler_mode; quick_exceptions is false for
    // one that has), a branch to an EXC_RETURN value there is taken as it is in thread mode
    // (on_intr), and code outside flash puts the engine back in step first (settle_ipsr).
    bool quick_exceptions = true;
    bool ipsr_lags = false;   // the engine's IPSR may differ from current_exc()
    uint32_t engine_ipsr = 0; // what the engine's IPSR holds (as last written)
    uint32_t visible_xpsr(uint32_t raw) const {
        return ipsr_lags ? (raw & ~kIpsrMask) | current_exc() : raw;
    }
    // The engine's IPSR made the exception running, with the flags written after it (the
    // engine rebuilds its cached state then, as at a full entry).
    void settle_ipsr() {
        if (!ipsr_lags)
            return;
        const uint32_t flags = read_reg(UC_ARM_REG_XPSR) & 0xF8000000u;
        engine_ipsr = current_exc();
        write_reg(UC_ARM_REG_IPSR, engine_ipsr);
        write_reg(UC_ARM_REG_APSR_NZCV, flags);
        ipsr_lags = false;
    }
    unsigned stuck = 0;         // exception whose default handler the chip sits in
    Tick stuck_time = 0;        // when it went there
    std::string stuck_reason;   // why: the fault that led there, or the unhandled exception
    std::string last_fault;     // the last fault taken, with its PC
    bool stuck_told = false;    // a run has returned the Stuck stop
    bool pending_fault = false; // a bus fault from a model access, taken at the next stop
    uint64_t bus_faults = 0;
    bool locked = false; // a fault inside the hard fault handler: nothing runs any more

    // --- debugging ---
    std::set<uint32_t> breakpoints;
    std::map<uint32_t, uc_hook> code_hooks; // cpsie followers and breakpoints
    bool stepping = false;                  // a one-instruction step: no cut at its block
    struct WatchRange {
        uint32_t address, length;
        Access kind;
    };
    std::vector<WatchRange> watches;
    uc_hook watch_hook = 0;
    bool watch_hit = false;
    bool watch_skip = false; // executing the instruction that hit a watch
    Stop watch_stop;
    bool stop_for_debug = false;
    bool debug_wrote_reg = false; // set_reg() was called (see exception_return)
    Stop debug_stop;

    // --- engine access ---
    void check(uc_err e, const char *what) const {
        if (e != UC_ERR_OK)
            throw EngineError(std::string("instruction-set emulator: ") + what + ": " +
                              uc_api.strerror(e));
    }
    uint32_t read_reg(int id) const {
        uint32_t v = 0;
        uc_api.reg_read(uc, id, &v);
        return v;
    }
    void write_reg(int id, uint32_t v) const { uc_api.reg_write(uc, id, &v); }

    uint16_t flash_half(uint32_t addr) const {
        uint32_t off = addr - kFlashBase;
        if (addr < kFlashSize)
            off = addr; // the alias at 0
        if (off + 1 >= kFlashSize)
            return 0;
        return static_cast<uint16_t>(flash[off] | flash[off + 1] << 8);
    }
    uint32_t flash_word(uint32_t addr) const {
        return flash_half(addr) | uint32_t(flash_half(addr + 2)) << 16;
    }
    uint32_t *ram_word(uint32_t addr) {
        if (addr < kRamBase || addr - kRamBase > kRamSize - 4 || (addr & 3u))
            return nullptr;
        return reinterpret_cast<uint32_t *>(ram.data() + (addr - kRamBase));
    }

    static uint16_t fetch_half(const void *self, uint32_t addr) {
        return static_cast<const Impl *>(self)->flash_half(addr);
    }
    // The record of the block the engine reports at `a` with `size` bytes, worked out when the
    // size is new there.
    BlockInfo &block_at(uint32_t a, uint32_t size) {
        const uint32_t idx = (a >= kFlashBase ? a - kFlashBase : a) / 2;
        if (idx < kFlashSize / 2) [[likely]] {
            BlockInfo &b = blocks[idx];
            if (b.size == size) [[likely]]
                return b;
        }
        return work_out_block(a, size, idx);
    }
    [[gnu::noinline]] BlockInfo &work_out_block(uint32_t a, uint32_t size, uint32_t idx) {
        BlockInfo *b = &scratch_block;
        if (idx < kFlashSize / 2)
            b = &blocks[idx];
        else if (quick_exceptions) {
            // Code outside flash was not looked through (sees_handler_mode): from here on the
            // engine's IPSR is kept as the core's.
            quick_exceptions = false;
            settle_ipsr();
        }
        if (b != &scratch_block && tail_of_owner(*b, a, size, idx))
            return *b;
        const chiptiming::Block t =
            chiptiming::time_block(&fetch_half, this, a, a + size, &scratch_steps);
        if (b != &scratch_block)
            for (const chiptiming::Step &st : scratch_steps) {
                const uint32_t i = idx + st.offset / 2u;
                if (i < owner.size() && owner[i] == 0)
                    owner[i] = a + 1;
            }
        ++links_gen;
        b->size = static_cast<uint16_t>(size);
        b->count = static_cast<uint8_t>(std::min<unsigned>(t.count, 255));
        b->has_it = t.has_it;
        b->exit = t.exit;
        b->cycles = static_cast<uint16_t>(std::min<uint32_t>(t.cycles, 0xFFFF));
        b->lits = static_cast<uint16_t>(std::min<uint32_t>(t.lits, 0xFFFF));
        b->next = 0;
        b->next_info = nullptr;
        if (b->count > b->steps_cap || b == &scratch_block) {
            b->steps_at = static_cast<uint32_t>(steps.size());
            b->steps_cap = b->count;
            steps.resize(steps.size() + b->count);
        }
        std::copy_n(scratch_steps.begin(), b->count, steps.begin() + b->steps_at);
        return *b;
    }
    // A block that starts inside one worked out before and ends where that one ends (the engine
    // starts a block where a run stopped, or at a branch into the middle of a block): the tail of
    // that one, so that the parts of a block cut short cost what the whole does.
    bool tail_of_owner(BlockInfo &b, uint32_t a, uint32_t size, uint32_t idx) {
        const uint32_t *op = owner.find(idx);
        const uint32_t o = op ? *op : 0;
        if (o == 0 || o - 1 == a)
            return false;
        const uint32_t start = o - 1;
        const BlockInfo &whole = blocks[(start >= kFlashBase ? start - kFlashBase : start) / 2];
        if (whole.size == 0 || start + whole.size != a + size)
            return false;
        const chiptiming::Step *st = steps.data() + whole.steps_at;
        unsigned k = 1;
        while (k < whole.count && st[k].offset < a - start)
            ++k;
        if (k >= whole.count || st[k].offset != a - start)
            return false;
        const chiptiming::Step base = st[k];
        scratch_steps.clear();
        for (unsigned j = k; j < whole.count; ++j)
            scratch_steps.push_back(
                chiptiming::Step{static_cast<uint16_t>(st[j].offset - base.offset),
                                 static_cast<uint16_t>(st[j].cycles_before - base.cycles_before),
                                 static_cast<uint16_t>(st[j].lits_before - base.lits_before)});
        ++links_gen;
        b.size = static_cast<uint16_t>(size);
        b.count = static_cast<uint8_t>(whole.count - k);
        b.has_it = whole.has_it;
        b.exit = whole.exit;
        b.cycles = static_cast<uint16_t>(whole.cycles - base.cycles_before);
        b.lits = static_cast<uint16_t>(whole.lits - base.lits_before);
        b.next = 0;
        b.next_info = nullptr;
        if (b.count > b.steps_cap) {
            b.steps_at = static_cast<uint32_t>(steps.size());
            b.steps_cap = b.count;
            steps.resize(steps.size() + b.count);
        }
        std::copy(scratch_steps.begin(), scratch_steps.end(), steps.begin() + b.steps_at);
        return true;
    }
    unsigned wait_states() const { return board.flash().latency(); }
    // Cycles of the first `k` instructions of block `b` at `ws` wait states.
    uint32_t cycles_of(const BlockInfo &b, unsigned k, unsigned ws) const {
        if (k >= b.count)
            return b.cycles + b.lits * ws;
        const chiptiming::Step &st = steps[b.steps_at + k];
        return st.cycles_before + st.lits_before * ws;
    }
    // The refill of a taken branch that ended block `b` and went to `target`, 0 for none.
    uint32_t refill(const BlockInfo &b, uint32_t from_end, uint32_t target, unsigned ws) const {
        if (target == from_end || b.exit == Exit::None)
            return 0;
        return chiptiming::branch_refill(b.exit, target, flash_half(target)) + ws;
    }
    // Block `b` was followed by the block at `a`: kept as its `next`, with the refill of a branch
    // there worked out once for as long as it goes there.
    void link(BlockInfo &b, uint32_t a, bool by_return) {
        if (b.next == a && a != 0 && b.next_by_return == by_return)
            return;
        if (by_return && b.next_by_return && b.next != 0 && a != 0)
            ++returns_gen; // only where a return went: see walk
        else
            ++links_gen;
        if (b.next != a)
            b.next_info = nullptr;
        b.next = a;
        b.next_by_return = by_return;
        b.next_refill = static_cast<uint8_t>(chiptiming::branch_refill(b.exit, a, flash_half(a)));
    }
    // refill() to the block's `next`, from the block at `start`.
    static uint32_t refill_to_next(const BlockInfo &b, uint32_t start, unsigned ws) {
        if (b.next == start + b.size || b.exit == Exit::None)
            return 0;
        return b.next_refill + ws;
    }

    // --- GPIO pages ---
    GpioPort &port(unsigned k) const { return *gpio_ports[k]; }
    // Nothing is pending that a register access would act on (see after_access): a read that
    // skips the callback misses nothing.
    bool accesses_idle() const { return !board.irq_check() && board.next_due() >= run_end; }
    void map_gpio(unsigned k, bool fast) {
        const uint32_t base = kGpioBase + k * kGpioPage;
        check(uc_api.mem_unmap(uc, base, kGpioPage), "unmap a GPIO page");
        if (fast) {
            check(uc_api.mem_map_ptr(uc, base, kGpioPage, UC_PROT_READ | UC_PROT_WRITE,
                                     gpio_regs[k].w),
                  "map a GPIO page");
            // Read-only through protection (not through the mapping's own permissions): a store
            // then calls the hook and is dropped.
            check(uc_api.mem_protect(uc, base, kGpioPage, UC_PROT_READ), "protect a GPIO page");
        } else {
            map_gpio_callbacks(k);
            gpio_rest = kGpioRest;
        }
        gpio_fast[k] = fast;
        ++gpio_moves;
    }
    void map_gpio_callbacks(unsigned k);
    // A page goes back to the callbacks at once when its port stops being settled (a clock turned
    // off, in a callback of the RCC's page) or accesses stop being idle; it goes to host memory
    // only where `may_map` says that is safe (not inside a callback of that very page), else at
    // the next block.
    void update_gpio(bool may_map) {
        const bool idle = !gpio_hold && gpio_rest == 0;
        for (unsigned k = 0; k < kGpioPorts; ++k) {
            const bool want = idle && port(k).settled();
            if (want == gpio_fast[k])
                continue;
            if (!want)
                map_gpio(k, false);
            else if (may_map)
                map_gpio(k, true);
            else
                gpio_recheck = true;
        }
    }
    // Whether update_gpio would move a page with `hold` and `rest` as gpio_hold and gpio_rest.
    bool gpio_moves_for(bool hold, unsigned rest) const {
        const bool idle = !hold && rest == 0;
        for (unsigned k = 0; k < kGpioPorts; ++k)
            if ((idle && port(k).settled()) != gpio_fast[k])
                return true;
        return false;
    }
    // After a register access: the ports' state may have changed.
    void gpio_after_access() {
        for (unsigned k = 0; k < kGpioPorts; ++k)
            if (gpio_fast[k] != port(k).settled()) {
                update_gpio(false);
                return;
            }
    }
    void hold_gpio() {
        gpio_hold = true;
        update_gpio(false);
    }

    // --- time ---
    // Where an engine run has got to: instructions and cycles since its start.
    struct Done {
        uint64_t n, cycles;
    };
    // Charges what the present engine run executed so far (`done` in all).
    void sync(Done done) {
        if (done.cycles > synced_cycles) {
            charge_cycles(done.cycles - synced_cycles);
            synced_cycles = done.cycles;
        }
        if (done.n > synced_done) {
            instructions += done.n - synced_done;
            synced_done = done.n;
        }
    }
    // Time passes for `cycles`, booked to what runs now: a handler, or the main program.
    void charge_cycles(uint64_t cycles) { charge_cycles(cycles, active.empty()); }
    void charge_cycles(uint64_t cycles, bool thread) {
        while (cycles > 0) {
            const uint64_t part = std::min<uint64_t>(cycles, 1u << 30);
            board.executed(part, thread);
            cycles -= part;
        }
    }
    // Core cycles from now until virtual time reaches `due` (rounded up).
    uint64_t cycles_until(Tick due) const {
        const Tick now = board.now();
        if (due <= now)
            return 0;
        const Tick ct = board.cycle_ticks();
        // One tick per cycle at 72 MHz: no division on the way into every run and return.
        return ct == 1 ? due - now : (due - now + ct - 1) / ct;
    }
    // Index of the instruction at `pc` in the block under way (its count when past the end).
    unsigned index_in_block(uint32_t pc) const {
        if (pc <= blk_start || pc >= blk_start + blk->size)
            return pc == blk_start ? 0 : blk_count;
        const chiptiming::Step *st = steps.data() + blk->steps_at;
        unsigned k = 1;
        while (k < blk_count && st[k].offset < pc - blk_start)
            ++k;
        return k;
    }
    // Where the engine run has got when the instruction at `pc` in the block is under way.
    Done done_at(uint32_t pc) const {
        if (!blk_valid)
            return Done{run_done, run_cycles};
        const unsigned k = index_in_block(pc);
        return Done{run_done + k, run_cycles + cycles_of(*blk, k, blk_ws)};
    }
    // ... when the block under way has run to its end.
    Done done_block() const { return Done{run_done + blk_count, run_cycles + blk_cycles}; }

    // --- exceptions ---
    uint32_t vector(unsigned exc) const { return flash_word(board.scs().vtor() + 4 * exc); }
    // `b .`, in its 16-bit or its 32-bit form: a loop that changes nothing but time.
    bool is_branch_to_self(uint32_t pc) const {
        return flash_half(pc) == kBranchToSelf || (flash_half(pc) == kBranchToSelfWide[0] &&
                                                   flash_half(pc + 2) == kBranchToSelfWide[1]);
    }
    bool is_default_handler(uint32_t target) const { return is_branch_to_self(target & ~1u); }

    // The registers exception entry reads: the frame's eight, SP, and PRIMASK (whether the
    // entry may happen at all), in one engine call.
    struct EntryRegs {
        uint32_t v[10]; // r0-r3, r12, lr, pc, xpsr, sp, primask
        uint32_t sp() const { return v[8]; }
        uint32_t primask() const { return v[9]; }
    };
    // The values of a batch of registers, with the table of pointers to them that the engine
    // takes (made once, not on every exception).
    template <size_t N> struct RegBatch {
        uint32_t v[N] = {};
        void *p[N];
        RegBatch() {
            for (size_t i = 0; i < N; ++i)
                p[i] = &v[i];
        }
        RegBatch(const RegBatch &) = delete;
        RegBatch &operator=(const RegBatch &) = delete;
    };
    RegBatch<10> return_batch;
    EntryRegs entry_regs{};
    void *entry_ptrs[10];
    const EntryRegs &read_entry_regs() {
        static int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,     UC_ARM_REG_R2, UC_ARM_REG_R3,
                            UC_ARM_REG_R12, UC_ARM_REG_LR,     UC_ARM_REG_PC, UC_ARM_REG_XPSR,
                            UC_ARM_REG_SP,  UC_ARM_REG_PRIMASK};
        uc_api.reg_read_batch(uc, ids, entry_ptrs, 10);
        entry_regs.v[7] = visible_xpsr(entry_regs.v[7]);
        // In the block hook the engine's PC still holds an earlier instruction's address.
        if (hook_pc != 0)
            entry_regs.v[6] = hook_pc;
        return entry_regs;
    }
    uint32_t hook_pc = 0;      // the start of the block whose hook takes exceptions (0: none)
    uint32_t entered_from = 0; // the return address stacked by the last exception entry
    // Exception entry: the 8-word frame, EXC_RETURN in LR, IPSR, the vector.
    void enter(unsigned exc) { enter(exc, read_entry_regs()); }
    void enter(unsigned exc, const EntryRegs &r) {
        const uint32_t *v = r.v;
        const uint32_t sp = r.sp();
        const uint32_t frame = (sp - 32) & ~7u;
        uint32_t xpsr = v[7];
        if (frame != sp - 32)
            xpsr |= 1u << 9;
        else
            xpsr &= ~(1u << 9);
        uint32_t *w = ram_word(frame);
        if (!w || !ram_word(frame + 28)) {
            lockup("stacking for exception " + std::to_string(exc) + " outside RAM (SP " +
                   hex32(sp) + ")");
            return;
        }
        for (int i = 0; i < 6; ++i)
            w[i] = v[i];
        w[6] = v[6] & ~1u;
        entered_from = w[6];
        w[7] = xpsr | (1u << 24);
        const uint32_t lr = active.empty() ? kExcReturnThread : kExcReturnHandler;
        // Late arrival: an exception of higher priority that becomes pending by the end of the
        // entry (before the handler's first instruction) is taken instead, in the same frame;
        // the first stays pending and follows by tail-chaining (Scs::late_arrival, as the host
        // face decides it).
        charge_cycles(chiptiming::entry_cycles(wait_states()), false);
        if (board.now() >= board.next_due())
            board.due_work();
        exc = board.scs().late_arrival(exc, (r.primask() & 1u) != 0);
        begin_handler(exc, frame, lr, xpsr, false);
    }
    // Whether the flash from `from` to `to` holds an instruction for which the engine must not
    // be left in handler mode (sees_handler_mode): from then on it is not.
    void look_for_handler_mode(uint32_t from, uint32_t to) {
        from = std::max(from & ~1u, kFlashBase);
        to = std::min(to, kFlashBase + kFlashSize - 2);
        for (uint32_t a = from; quick_exceptions && a < to; a += 2)
            if (sees_handler_mode(flash_half(a), flash_half(a + 2))) {
                quick_exceptions = false;
                settle_ipsr();
            }
    }
    // Runs exception `exc` with the frame at `sp` (entry or tail-chain), once the core's own
    // work (stacking, the vector fetch, the handler's first fetch) is charged to the exception.
    // The flags become those of `xpsr`: at an entry (chained false) they are the engine's own.
    void begin_handler(unsigned exc, uint32_t sp, uint32_t lr, uint32_t xpsr, bool chained) {
        const int prio = board.scs().enter(exc);
        active.push_back(Active{exc, running_prio});
        running_prio = prio;
        board.count_exception();
        const uint32_t target = vector(exc);
        if (quick_exceptions && engine_ipsr != 0) {
            // The engine is in handler mode already (ipsr_lags). A tail-chain takes the flags
            // of the frame it keeps, as the full write does.
            static int ids[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_APSR_NZCV};
            uint32_t v[4] = {sp, lr, target | 1u, xpsr & 0xF8000000u};
            void *p[4] = {&v[0], &v[1], &v[2], &v[3]};
            uc_api.reg_write_batch(uc, ids, p, chained ? 4 : 3);
            ipsr_lags = true;
        } else {
            // The flags are written back last but one: that makes the engine rebuild its cached
            // state, without which a later return through EXC_RETURN is taken for a plain branch.
            static int ids[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_APSR_NZCV,
                                UC_ARM_REG_PC};
            uint32_t v[5] = {sp, lr, exc, xpsr & 0xF8000000u, target | 1u};
            void *p[5] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
            uc_api.reg_write_batch(uc, ids, p, 5);
            engine_ipsr = exc;
            ipsr_lags = false;
        }
        handler_pc = target & ~1u;
        if (chip.on_exception)
            chip.on_exception(exc, true);
        if (is_default_handler(target) && stuck == 0) {
            stuck = exc;
            stuck_time = board.now();
            stuck_reason = exc == kHardFault && !last_fault.empty()
                               ? last_fault
                               : std::string(exception_name(exc)) + " with no handler of its own";
            board.misuse("CPU", std::string(exception_name(exc)) + " (exception " +
                                    std::to_string(exc) + ") taken into the default handler at " +
                                    hex32(target & ~1u) + ": the chip stays there");
        }
    }
    uint32_t handler_pc = 0; // the first instruction of the handler entered last
    // Takes the exceptions that are pending and not masked. True when it entered one: the PC is
    // then handler_pc.
    bool take_pending() {
        bool entered = false;
        for (;;) {
            if (locked)
                return false;
            // The registers (PRIMASK among them) are read only when something is pending.
            const unsigned exc = board.scs().take(
                running_prio, [this] { return (read_entry_regs().primask() & 1u) != 0; });
            if (exc == 0)
                return entered;
            enter(exc, entry_regs); // as the check read them
            if (locked)
                return false;
            entered = true;
        }
    }
    // A fault: the hard fault handler (the configurable faults are not enabled by the firmware,
    // so they escalate), or lockup when the hard fault handler itself faults.
    void fault(const std::string &what, uint32_t pc) {
        last_fault = what + " at PC " + hex32(pc);
        board.misuse("CPU", last_fault);
        if (running_prio <= -1) {
            lockup("fault inside the hard fault handler");
            return;
        }
        write_reg(UC_ARM_REG_PC, pc | 1u);
        enter(kHardFault);
    }
    void lockup(const std::string &why) {
        locked = true;
        if (stuck == 0) {
            stuck = kHardFault;
            stuck_time = board.now();
            stuck_reason = "lockup: " + why;
        }
        board.misuse("CPU", "lockup: " + why);
    }

    // Exception return, from the engine's interrupt hook: pops the frame, or tail-chains into
    // the next pending exception.
    void exception_return(uint32_t exc_return, uint32_t sp) {
        sync(done_block());
        refill_paid = true;
        const Active done = active.empty() ? Active{0, 256} : active.back();
        if (chip.on_exception) {
            debug_wrote_reg = false;
            chip.on_exception(done.exc, false);
            if (debug_wrote_reg) // the check changed registers: the return uses what SP holds now
                sp = read_reg(UC_ARM_REG_SP);
        }
        if (!active.empty())
            active.pop_back();
        if (done.exc)
            board.scs().deactivate(done.exc);
        running_prio = done.interrupted_prio;
        if (board.now() >= board.next_due())
            board.due_work();
        // PRIMASK is read only when it can matter: something is pending.
        const unsigned next = board.scs().take(
            running_prio, [this] { return (read_reg(UC_ARM_REG_PRIMASK) & 1u) != 0; });
        if (next != 0) {
            const uint32_t *w = ram_word(sp);
            charge_cycles(chiptiming::tail_chain_cycles(wait_states()), false);
            begin_handler(next, sp, exc_return | 1u, w ? w[7] : 0, true);
        } else {
            const uint32_t *w = ram_word(sp);
            if (!w || !ram_word(sp + 28)) {
                lockup("unstacking outside RAM (SP " + hex32(sp) + ")");
                uc_api.emu_stop(uc);
                return;
            }
            // Registers, then SP past the frame (and its alignment word), the stacked xPSR
            // (IPSR, NZCVQ and the execution state in one write), the flags again (that write
            // makes the engine rebuild its cached state) and the return address.
            static int ids[] = {UC_ARM_REG_R0,        UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                UC_ARM_REG_R12,       UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR,
                                UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
            // The same without the xPSR write, the engine left in handler mode (ipsr_lags):
            // the flags with Q through APSR, which keeps IPSR.
            static int quick_ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,
                                      UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR,
                                      UC_ARM_REG_SP, UC_ARM_REG_APSR, UC_ARM_REG_PC};
            const uint32_t xpsr = w[7];
            uint32_t *v = return_batch.v;
            std::copy_n(w, 6, v);
            v[6] = sp + 32 + ((xpsr >> 9) & 1u) * 4;
            // Quick when the stacked xPSR holds nothing but the flags, the T bit and the
            // exception it returns to (an IT block's state or another IPSR: the full write).
            if (quick_exceptions && engine_ipsr != 0 &&
                (xpsr & (kXpsrItBits | kXpsrThumb | kIpsrMask)) == (kXpsrThumb | current_exc())) {
                v[7] = xpsr & 0xF8000000u;
                v[8] = w[6] | 1u;
                uc_api.reg_write_batch(uc, quick_ids, return_batch.p, 9);
                ipsr_lags = true;
            } else {
                v[7] = xpsr & ~(1u << 9);
                v[8] = xpsr & 0xF8000000u;
                v[9] = w[6] | 1u;
                uc_api.reg_write_batch(uc, ids, return_batch.p, 10);
                engine_ipsr = xpsr & kIpsrMask;
                ipsr_lags = false;
            }
            // The return's own cycles (unstacking, the fetch at the return address) belong to
            // the exception that returns.
            charge_cycles(chiptiming::return_cycles(wait_states()), false);
            // The run goes on: the block hook stops it at the boundary where its end falls.
            // Going on with something pending for the next register access to act on: GPIO
            // reads must reach the callbacks again for the rest of the run.
            if (!accesses_idle())
                hold_gpio();
            return;
        }
        // Stop at the next block, before its first instruction. A stop asked for here would be
        // lost: the engine resumes after a hook that wrote the PC, and runs on to its count.
        cut_at_block = true;
    }

    // --- engine callbacks ---
    static void on_block(uc_engine *, uint64_t addr, uint32_t size, void *user) {
        Impl &self = *static_cast<Impl *>(user);
        const uint32_t a = static_cast<uint32_t>(addr);
        if (self.follows_known(a, size))
            return;
        const bool first = !self.blk_valid; // the run's first block: exceptions were just taken
        if (!first) {
            // The block before has run to its end; a taken branch there refills the pipeline
            // from here, unless an exception return or tail-chain already fetched this block.
            BlockInfo &prev = *self.blk;
            self.run_done += self.blk_count;
            self.run_cycles += self.blk_cycles;
            self.link(prev, a, self.refill_paid);
            if (!self.refill_paid)
                self.run_cycles += refill_to_next(prev, self.blk_start, self.blk_ws);
        }
        self.refill_paid = false;
        // Most blocks follow the one they followed last time: its record is at hand.
        BlockInfo *known = first ? nullptr : self.blk->next_info;
        BlockInfo &b = known && known->size == size ? *known : self.block_at(a, size);
        if (!first && !known && &b != &self.scratch_block && self.blk != &self.scratch_block)
            self.blk->next_info = &b;
        const unsigned ws = self.wait_states();
        self.blk = &b;
        self.blk_start = a;
        self.blk_count = b.count;
        self.blk_ws = ws;
        self.blk_cycles = b.cycles + b.lits * ws;
        self.blk_valid = true;
        // Right after a `cpsie i`: an exception held off by PRIMASK goes in here.
        if (b.after_cpsie && !first && !self.stepping &&
            self.board.scs().next_exception(self.running_prio) != 0)
            self.cut_at_block = true;
        // The engine's count of a run leaves out the instructions an IT block skips, and the
        // run's own count (done_at) does not: after an IT block, a register access charges the
        // instructions up to it as the block hook counts them, which can be more than the
        // engine's count. A read that skipped the callback would not: GPIO reads go through the
        // callbacks for the rest of the run. A run that stopped at a block start may have
        // stopped inside an IT block: the next run starts as if it had one too.
        const bool it_run = self.run_it; // an IT block ran in this run before this block
        if (!self.cut_at_block) {
            const bool it = b.has_it || (first && self.it_before);
            self.it_before = it;
            self.run_it = self.run_it || b.has_it;
            if (it && !self.gpio_hold)
                self.hold_gpio();
        }
        if (self.gpio_recheck) {
            self.gpio_recheck = false;
            self.update_gpio(true);
        }
        if (!self.cut_at_block && !self.stepping &&
            self.ends_early(b, ws, !first && (it_run || b.has_it)))
            self.cut_at_block = true;
        if (self.cut_at_block)
            self.cut_before(a);
    }
    // The common case of the block hook, in short: the block that followed the one before last
    // time follows it again, straight on (no exception return or tail-chain fetched it), holds no
    // IT instruction and does not follow a `cpsie i`, nothing is due to change the GPIO pages and
    // no stop is asked for. True when it did all the block hook does for such a block.
    bool follows_known(uint32_t a, uint32_t size) {
        if (!blk_valid || refill_paid || cut_at_block || gpio_recheck || stepping)
            return false;
        BlockInfo &prev = *blk;
        BlockInfo *const b = prev.next_info;
        if (!b || prev.next != a || prev.next_by_return || b->size != size || b->after_cpsie ||
            b->has_it)
            return false;
        // What link() would keep is kept already; the refill of the branch here is prev's.
        run_done += blk_count;
        run_cycles += blk_cycles + refill_to_next(prev, blk_start, blk_ws);
        const unsigned ws = wait_states();
        blk = b;
        blk_start = a;
        blk_count = b->count;
        blk_ws = ws;
        blk_cycles = b->cycles + b->lits * ws;
        it_before = false;
        if (ends_early(*b, ws, run_it))
            cut_before(a);
        return true;
    }
    // The run stops before the block at `a`, which has not run (it is not counted): the block
    // hook enters what is due here and goes on, or stops the engine.
    void cut_before(uint32_t a) {
        cut_at_block = false;
        blk_count = 0;
        blk_cycles = 0;
        if (!handoff && chained_here() && continue_in_engine(a))
            return; // the engine goes on at the handler
        cut = Cut::Block;
        uc_api.emu_stop(uc);
    }
    // The chain of the run's plan foresaw an exception entered at this stop.
    bool chained_here() const {
        return chain_pos < chain_len && run_done == chain[chain_pos].at && !run_it && !it_before &&
               !stepping && !pending_fault && !locked && !chip.halted_ &&
               !(stuck != 0 && !stuck_told) &&
               board.now() + Tick(run_cycles - synced_cycles) * board.cycle_ticks() < run_stop;
    }
    // At a stop at the start of the block at `a`, in the block hook: what the run loop does
    // between two engine runs (run), done here. When it entered the exception the chain foresaw
    // there, with the due time it foresaw, the engine goes on at the handler as if a new run
    // had started there with the count it has left (any count is safe: the block hook stops a
    // run that would pass the boundary, and one that ends short is planned on). Else it stops
    // (false; or, once an exception was entered, at the handler's first block: the engine
    // resumes at a PC written in a hook), and the run loop goes on from where this left off
    // (handoff). True when the engine goes on at the handler.
    bool continue_in_engine(uint32_t a) {
        sync(Done{run_done, run_cycles});
        const Tick reached = run_end;
        const size_t depth = active.size();
        board.due_work();
        hook_pc = a;
        const bool entered = take_pending();
        hook_pc = 0;
        board.take_irq_check();
        const Tick due = std::min(board.due_work(), run_stop);
        if (board.now() >= reached)
            learn(reached, due, entered && active.size() == depth + 1);
        handoff = true;
        handoff_entered = entered;
        if (!entered)
            return false;
        // The next block is the handler's first: no branch leads there from this one.
        blk_valid = false;
        const ChainStep &c = chain[chain_pos];
        bool go = !locked && stuck == 0 && handler_pc == c.pc && due == c.due && a == c.ret &&
                  !is_branch_to_self(handler_pc);
        // What engine() does as a run starts, for the GPIO pages: only where the pages stay as
        // they are (mapping them from here would stop the engine).
        const bool hold = !accesses_idle();
        const unsigned rest = gpio_rest > 0 ? gpio_rest - 1 : 0;
        if (go && gpio_moves_for(hold, rest))
            go = false;
        if (!go) {
            cut_at_block = true;
            return true;
        }
        handoff = false;
        ++chain_pos;
        refill_paid = false;
        cut = Cut::None;
        run_end = due;
        unmapped_access = nullptr;
        gpio_hold = hold;
        gpio_rest = rest;
        gpio_recheck = false;
        skip_once = UINT32_MAX;
        return true;
    }
    // Whether the run must stop before block `b`, which starts now: its end falls at the start
    // of the block or at a boundary inside it that the engine's count would run past (a run
    // planned along another path than the one taken). The next run is then planned from here.
    //
    // The engine leaves the instructions an IT block skips out of its count, so its count goes
    // past the boundary by as many: after an IT block in the run (`it`), a boundary inside a
    // block is reached from a run that starts at the block.
    bool ends_early(const BlockInfo &b, unsigned ws, bool it) const {
        const Tick ct = board.cycle_ticks();
        const Tick t0 = board.now() + Tick(run_cycles - synced_cycles) * ct;
        if (t0 >= run_end)
            return true;
        if (t0 + Tick(blk_cycles) * ct <= run_end)
            return false; // the end falls after the block (or right at its end)
        unsigned k = 1;
        while (k < b.count && t0 + Tick(cycles_of(b, k, ws)) * ct < run_end)
            ++k;
        return k < b.count && (it || run_done + k < run_count);
    }
    // Where a walk along the known blocks finds the first instruction boundary at or after a
    // time: `n` instructions from its start; `at_start` when that boundary is the start of the
    // block at `next`, reached after `t` cycles.
    struct Walk {
        uint64_t n = 0;
        bool at_start = false;
        uint64_t t = 0;
        uint32_t next = 0;
        bool it = false; // a block on the way holds an IT instruction
    };
    // The walk from `pc`, `t` cycles after now, to the first instruction boundary at or after
    // `left` cycles from now, along the blocks that followed each other last time; an exception
    // return goes to `ret` when that is not 0 (else where the last one there went). Past what is
    // known, an upper bound (no instruction takes less than a cycle).
    Walk walk(uint32_t pc, uint64_t t, uint64_t left, unsigned ws, uint32_t ret) {
        if (t >= left)
            return walk_blocks(pc, t, left, ws, ret, nullptr);
        // The same walk again (the idle loop's periods repeat): as the memo has it, while nothing
        // it went along has changed since.
        const uint64_t budget = left - t;
        WalkMemo &m = walk_memo[(pc * 0x9E3779B1u ^ static_cast<uint32_t>(budget) * 0x85EBCA77u ^
                                 ret * 0xC2B2AE3Du ^ ws) %
                                walk_memo.size()];
        if (m.links == links_gen && m.pc == pc && m.budget == budget && m.ret == ret &&
            m.ws == ws && (!m.by_last_return || m.returns == returns_gen)) {
            Walk w = m.walk;
            if (w.at_start)
                w.t += t;
            return w;
        }
        bool by_last_return = false;
        const Walk w = walk_blocks(pc, 0, budget, ws, ret, &by_last_return);
        m = WalkMemo{pc, ret, budget, links_gen, returns_gen, ws, by_last_return, w};
        Walk shifted = w;
        if (shifted.at_start)
            shifted.t += t;
        return shifted;
    }
    // A walk worked out before, from `pc` with `budget` cycles to go (its `t` from the walk's
    // start): valid while links_gen is as it was, and returns_gen too when it followed where
    // the last exception return from a block went (`by_last_return`).
    struct WalkMemo {
        uint32_t pc = 0, ret = 0;
        uint64_t budget = 0;
        uint64_t links = 0, returns = 0;
        unsigned ws = 0;
        bool by_last_return = false;
        Walk walk;
    };
    std::array<WalkMemo, 512> walk_memo{};
    // Changed whenever what a walk reads of a block changes (its size, count, cycles, IT, where
    // it went and how), except where only the place an exception return went to changed, which
    // changes returns_gen (that is read by a walk only when it is not told where returns go).
    uint64_t links_gen = 1;
    uint64_t returns_gen = 1;
    Walk walk_blocks(uint32_t pc, uint64_t t, uint64_t left, unsigned ws, uint32_t ret,
                     bool *by_last_return) const {
        uint64_t n = 0;
        uint32_t a = pc;
        bool it = false;
        const BlockInfo *next_info = nullptr;
        for (int hop = 0; hop < 64 && t < left; ++hop) {
            const BlockInfo *found = next_info;
            if (!found) {
                const uint32_t idx = (a >= kFlashBase ? a - kFlashBase : a) / 2;
                found = idx < blocks.size() ? blocks.find(idx) : nullptr;
            }
            if (!found || found->size == 0)
                break;
            const BlockInfo &b = *found;
            next_info = b.next_info;
            it = it || b.has_it;
            const uint64_t cost = b.cycles + b.lits * ws;
            if (t + cost >= left) {
                unsigned k = 1;
                while (k < b.count && t + cycles_of(b, k, ws) < left)
                    ++k;
                if (k < b.count || b.next == 0 || b.next_by_return)
                    return Walk{n + k, false, 0, 0, it};
                return Walk{n + k, true, t + cost + refill_to_next(b, a, ws), b.next, it};
            }
            t += cost;
            n += b.count;
            if (b.next == 0)
                break;
            if (b.next_by_return) {
                t += chiptiming::return_cycles(ws);
                a = ret != 0 ? ret : b.next;
                if (ret != 0)
                    next_info = nullptr;
                else if (by_last_return)
                    *by_last_return = true;
            } else {
                t += refill_to_next(b, a, ws);
                a = b.next;
            }
        }
        if (t >= left)
            return n == 0 ? Walk{1, false, 0, 0, it} : Walk{n, true, t, a, it};
        return Walk{n + (left - t), false, 0, 0, true}; // unknown blocks may hold one
    }
    // The instruction count of an engine run from `pc` that ends at the first instruction
    // boundary at or after `due` (see walk). When that boundary is a block start and the run
    // before ended the same way, with one exception entered there, the count goes on through
    // what is likely to follow: the same exception entered there, its next due time as far
    // after this one as the last was, and so on (`chain`). The block hook enters those
    // exceptions without stopping the engine (continue_in_engine) for as long as what happens
    // is what the chain foresaw; anything else stops the run there as before.
    // `ret`: where the handler at `pc` returns to, when the run starts with one just entered.
    uint64_t plan(uint32_t pc, Tick due, uint32_t ret) {
        const unsigned ws = wait_states();
        Walk w = walk(pc, 0, cycles_until(due), ws, ret);
        uint64_t n = w.n;
        chain_len = 0;
        chain_pos = 0;
        // The engine leaves the instructions an IT block skips out of its count, so a run with
        // one goes by the engine's count only as far as a run planned to its first stop would.
        if (!may_chain() || w.it)
            return n;
        const Tick ct = board.cycle_ticks(), now = board.now();
        Tick d = due;
        while (w.at_start && chain_len < kChain && d < run_stop) {
            d = std::min(d + pred_gap, run_stop);
            const uint64_t left = d <= now ? 0 : ct == 1 ? d - now : (d - now + ct - 1) / ct;
            const uint32_t back = w.next;
            const uint64_t at = n;
            w = walk(pred_handler, w.t + chiptiming::entry_cycles(ws), left, ws, back);
            if (w.it && w.at_start)
                break; // the count would run on past an IT block to the step after this one
            chain[chain_len++] = ChainStep{at, pred_handler, back, d};
            n += w.n;
        }
        return n;
    }
    static constexpr unsigned kChain = 16;
    struct ChainStep {
        uint64_t at = 0;  // the instructions of the run before the exception is entered
        uint32_t pc = 0;  // the handler
        uint32_t ret = 0; // the block its return goes to
        Tick due = 0;     // the due time after the entry
    };
    std::array<ChainStep, kChain> chain{};
    unsigned chain_len = 0, chain_pos = 0;
    // What the last stop at a due time did: the handler it entered (0: none, or more than one
    // exception) and how far the next due time was from that one.
    uint32_t pred_handler = 0;
    Tick pred_gap = 0;
    void learn(Tick reached, Tick next_due, bool one_entry) {
        pred_handler = one_entry ? handler_pc : 0;
        pred_gap = next_due > reached ? next_due - reached : 0;
    }
    // Entries from the block hook need a run with nothing the run loop looks at between runs:
    // no debugging and no code in RAM.
    bool may_chain() const {
        return pred_handler != 0 && pred_gap != 0 && !stepping && breakpoints.empty() &&
               watches.empty();
    }
    static void on_code(uc_engine *, uint64_t addr, uint32_t, void *user) {
        Impl &self = *static_cast<Impl *>(user);
        const uint32_t a = static_cast<uint32_t>(addr);
        if (a == self.skip_once) {
            self.skip_once = UINT32_MAX;
            return;
        }
        if (!self.breakpoints.count(a))
            return;
        self.sync(self.done_at(a));
        self.stop_for_debug = true;
        self.debug_stop = Stop{Stop::Reason::Breakpoint, a, 0, Access::Read};
        self.cut = Cut::Code;
        self.cut_pc = a;
        self.uc_api.emu_stop(self.uc);
    }
    static void on_intr(uc_engine *, uint32_t intno, void *user) {
        Impl &self = *static_cast<Impl *>(user);
        // PC (an EXC_RETURN value there is a return) and SP (the frame), in one engine call.
        static int ids[] = {UC_ARM_REG_PC, UC_ARM_REG_SP};
        uint32_t v[2] = {};
        void *p[2] = {&v[0], &v[1]};
        self.uc_api.reg_read_batch(self.uc, ids, p, 2);
        const uint32_t pc = v[0];
        // Thread code branching to the EXC_RETURN range with the engine left in handler mode
        // (ipsr_lags) raises what the engine raises in thread mode: a failed fetch.
        if (intno == 8 && self.ipsr_lags && self.active.empty())
            intno = 3;
        if ((intno == 8 || intno == 3) && pc >= 0xFFFFFFF0u) {
            self.exception_return(pc | 1u, v[1]);
            return;
        }
        // Anything else the core raised (an undefined instruction, a breakpoint instruction, a
        // supervisor call the firmware does not make): a fault.
        self.sync(self.done_at(pc));
        self.pending_fault = true;
        self.fault_what = "usage fault: " + raised_by_core(intno);
        self.fault_pc = pc;
        self.cut = Cut::Code;
        self.uc_api.emu_stop(self.uc);
    }
    std::string fault_what;
    uint32_t fault_pc = 0;

    // A register access: charged up to its instruction, then passed to the model.
    void access_time() { sync(done_at(read_reg(UC_ARM_REG_PC))); }
    void after_access() {
        if (board.take_irq_check() &&
            board.scs().take(running_prio, (read_reg(UC_ARM_REG_PRIMASK) & 1u) != 0) != 0)
            cut_at_block = true;
        if (board.next_due() < run_end)
            cut_at_block = true;
        gpio_after_access();
    }
    void bus_fault(const char *access, uint32_t addr) {
        ++bus_faults;
        const uint32_t pc = read_reg(UC_ARM_REG_PC);
        board.misuse("BUS", std::string("bus fault: ") + access + " unmapped address " +
                                hex32(addr) + " at PC " + hex32(pc));
        if (!pending_fault) {
            pending_fault = true;
            fault_what = std::string("bus fault (") + access + " " + hex32(addr) + ")";
            fault_pc = pc;
        }
        cut_at_block = true;
    }
    template <uint32_t Base>
    static uint64_t on_mmio_read(uc_engine *, uint64_t off, unsigned size, void *user) {
        Impl &self = *static_cast<Impl *>(user);
        const uint32_t addr = Base + static_cast<uint32_t>(off);
        uint32_t v = 0;
        // A poll (the idle loop's GPIO input reads) gives the same value at any time of the run
        // and changes neither the interrupt state nor the next duty: when after_access would
        // find nothing to do either, it needs neither the PC nor the time charged up to it (the
        // instructions are charged at the next access or stop all the same).
        if (!self.board.irq_check() && self.board.next_due() >= self.run_end &&
            self.board.bus().poll(addr, size, v))
            return v;
        self.access_time();
        if (!self.board.bus().read(addr, size, v))
            self.bus_fault("read from", addr);
        self.after_access();
        return v;
    }
    template <uint32_t Base>
    static void on_mmio_write(uc_engine *, uint64_t off, unsigned size, uint64_t value,
                              void *user) {
        Impl &self = *static_cast<Impl *>(user);
        self.access_time();
        if (!self.board.bus().write(Base + static_cast<uint32_t>(off), static_cast<uint32_t>(value),
                                    size))
            self.bus_fault("write to", Base + static_cast<uint32_t>(off));
        self.after_access();
    }
    static bool on_unmapped(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value,
                            void *user) {
        Impl &self = *static_cast<Impl *>(user);
        if (type == UC_MEM_WRITE_PROT && addr >= kGpioBase && addr < kGpioEnd &&
            self.gpio_fast[(addr - kGpioBase) / kGpioPage]) {
            // A write to a GPIO page in host memory: to the model, as on_mmio_write does. An
            // unaligned store comes here once whole and then byte by byte (as it reaches the
            // callbacks): the whole one is left out.
            if ((addr & uint64_t(size - 1)) == 0) {
                self.access_time();
                self.board.bus().write(static_cast<uint32_t>(addr), static_cast<uint32_t>(value),
                                       static_cast<unsigned>(size));
                self.after_access();
            }
            return true; // the engine drops the store into the page
        }
        ++self.bus_faults;
        const char *access =
            type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT   ? "fetch from"
            : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write to"
                                                                         : "read from";
        self.unmapped_access = access;
        self.unmapped_addr = static_cast<uint32_t>(addr);
        return false;
    }
    const char *unmapped_access = nullptr;
    uint32_t unmapped_addr = 0;
    static void on_mem(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t,
                       void *user) {
        Impl &self = *static_cast<Impl *>(user);
        const Access kind = type == UC_MEM_WRITE ? Access::Write : Access::Read;
        for (const WatchRange &w : self.watches) {
            if ((static_cast<unsigned>(w.kind) & static_cast<unsigned>(kind)) == 0)
                continue;
            if (addr + uint64_t(size) <= w.address || addr >= uint64_t(w.address) + w.length)
                continue;
            if (self.watch_skip || self.watch_hit)
                return;
            // Stopping here stops before the access; the run loop then executes this one
            // instruction on its own, so that the stop comes right after it.
            const uint32_t pc = self.read_reg(UC_ARM_REG_PC) & ~1u;
            self.watch_hit = true;
            self.watch_stop = Stop{Stop::Reason::Watch, pc, static_cast<uint32_t>(addr), kind};
            self.sync(self.done_at(pc));
            self.cut = Cut::Watch;
            self.uc_api.emu_stop(self.uc);
            return;
        }
    }

    void open();
    void rebuild_code_hooks();
    void set_code_hook(uint32_t addr);
    Stop run(Tick end, bool single);
    void engine(uint32_t pc, uint64_t n, Tick due, bool single);
};

void Chip::Impl::open() {
    check(uc_api.open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    check(uc_api.ctl(uc, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_CORTEX_M3), "Cortex-M3");
    // Runs end by their instruction count or a stop, never at an address. With an end address
    // the engine drops the translation at that address after every run (a page walk and a
    // cache lookup per run, once per SysTick period); an empty list of exit addresses has none.
    check(uc_api.ctl(uc, UC_CTL_WRITE(UC_CTL_UC_USE_EXITS, 1), 1), "exits");
    check(uc_api.mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
    check(uc_api.mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map the flash alias");
    check(uc_api.mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_WRITE, ram.data()),
          "map RAM");
    check(uc_api.mmio_map(uc, kPeriphBase, kGpioBase - kPeriphBase,
                          reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read<kPeriphBase>), this,
                          reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write<kPeriphBase>), this),
          "map the peripherals");
    for (unsigned k = 0; k < kGpioPorts; ++k)
        map_gpio_callbacks(k);
    check(uc_api.mmio_map(uc, kGpioEnd, kPeriphBase + kPeriphSize - kGpioEnd,
                          reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read<kGpioEnd>), this,
                          reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write<kGpioEnd>), this),
          "map the peripherals");
    check(uc_api.mmio_map(uc, kScsBase, kScsSize,
                          reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read<kScsBase>), this,
                          reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write<kScsBase>), this),
          "map the system control space");
    uc_hook h;
    check(uc_api.hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&on_block), this, 1, 0),
          "block hook");
    check(uc_api.hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&on_intr), this, 1, 0),
          "interrupt hook");
    check(uc_api.hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                          reinterpret_cast<void *>(&on_unmapped), this, 1, 0),
          "bus fault hook");
}

void Chip::Impl::map_gpio_callbacks(unsigned k) {
    static constexpr uc_cb_mmio_read_t reads[kGpioPorts] = {
        reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read<kGpioBase>),
        reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read<kGpioBase + kGpioPage>),
        reinterpret_cast<uc_cb_mmio_read_t>(&on_mmio_read<kGpioBase + 2 * kGpioPage>)};
    static constexpr uc_cb_mmio_write_t writes[kGpioPorts] = {
        reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write<kGpioBase>),
        reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write<kGpioBase + kGpioPage>),
        reinterpret_cast<uc_cb_mmio_write_t>(&on_mmio_write<kGpioBase + 2 * kGpioPage>)};
    check(
        uc_api.mmio_map(uc, kGpioBase + k * kGpioPage, kGpioPage, reads[k], this, writes[k], this),
        "map a GPIO page");
}

void Chip::Impl::set_code_hook(uint32_t addr) {
    if (code_hooks.count(addr))
        return;
    uc_hook h;
    check(
        uc_api.hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&on_code), this, addr, addr),
        "code hook");
    code_hooks[addr] = h;
    uc_api.ctl(uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), uint64_t(addr), uint64_t(addr + 4));
}

void Chip::Impl::rebuild_code_hooks() {
    for (auto &[addr, h] : code_hooks)
        uc_api.hook_del(uc, h);
    code_hooks.clear();
    for (uint32_t a : breakpoints)
        set_code_hook(a);
}

Chip::Stop Chip::Impl::run(Tick end, bool single) {
    board.set_stop(end);
    run_stop = single ? board.now() : end;
    handoff = false;
    for (;;) {
        bool entered = false;
        if (handoff) {
            // The block hook did the work between the runs (continue_in_engine).
            handoff = false;
            entered = handoff_entered;
            goto next_run;
        }
        if (stuck != 0 && !stuck_told) {
            // Once, at the instant the chip went into its default handler: a debugger shows it.
            stuck_told = true;
            return Stop{Stop::Reason::Stuck, read_reg(UC_ARM_REG_PC) & ~1u, 0, Access::Read};
        }
        if (!single && board.now() >= end)
            return Stop{Stop::Reason::Time, read_reg(UC_ARM_REG_PC), 0, Access::Read};
        if (chip.halted_) {
            // Time passes for the peripherals; nothing executes.
            while (board.now() < end) {
                const Tick due = std::min(board.due_work(), end);
                const Tick ct = board.cycle_ticks();
                charge_cycles(due > board.now() ? (due - board.now() + ct - 1) / ct : 1);
            }
            board.due_work();
            return Stop{Stop::Reason::Halted, read_reg(UC_ARM_REG_PC), 0, Access::Read};
        }
        board.due_work();
        if (pending_fault) {
            pending_fault = false;
            fault(fault_what, fault_pc);
        }
        {
            const Tick reached = run_end;
            const size_t depth = active.size();
            entered = !single && take_pending();
            // What made the interrupt state change before the run has just been looked at:
            // from here on the flag tells of changes by the run's own register accesses.
            if (!single)
                board.take_irq_check();
            if (!single && board.now() >= reached)
                learn(reached, board.due_work(), entered && active.size() == depth + 1);
        }
    next_run:
        const Tick due = std::min(board.due_work(), end);
        const uint32_t pc = entered ? handler_pc : read_reg(UC_ARM_REG_PC) & ~1u;
        if (locked || (!single && is_branch_to_self(pc) && !breakpoints.count(pc))) {
            // `b .` (the default handler, the reset entry's final loop) changes nothing but
            // time: let the time pass up to `due` as if it ran, a pass being the branch and its
            // refill.
            const uint64_t pass =
                1 + chiptiming::branch_refill(Exit::Direct, pc, flash_half(pc)) + wait_states();
            const uint64_t cycles = std::max<uint64_t>(1, cycles_until(due));
            loop_cycles += cycles;
            instructions += loop_cycles / pass;
            loop_cycles %= pass;
            charge_cycles(cycles);
            continue;
        }
        const uint64_t n = single ? 1 : plan(pc, due, entered ? entered_from : 0);
        engine(pc, n, due, single);
        if (watch_hit) {
            // The instruction that made the access, on its own, then halt.
            watch_hit = false;
            watch_skip = true;
            engine(read_reg(UC_ARM_REG_PC) & ~1u, 1, due, true);
            watch_skip = false;
            chip.halted_ = true;
            return watch_stop;
        }
        if (stop_for_debug) {
            stop_for_debug = false;
            chip.halted_ = true;
            skip_once = debug_stop.pc;
            return debug_stop;
        }
        if (single)
            return Stop{Stop::Reason::Step, read_reg(UC_ARM_REG_PC) & ~1u, 0, Access::Read};
    }
}

// One engine run of `n` instructions from `pc`, charged as it went (see sync), with a fault
// taken when it ended in one.
void Chip::Impl::engine(uint32_t pc, uint64_t n, Tick due, bool single) {
    {
        run_done = 0;
        run_cycles = 0;
        synced_done = 0;
        synced_cycles = 0;
        blk_count = 0;
        blk_cycles = 0;
        blk_valid = false;
        refill_paid = false;
        cut = Cut::None;
        cut_at_block = false;
        run_it = false;
        run_end = due;
        run_count = n;
        stepping = single;
        running = true;
        unmapped_access = nullptr;
        gpio_hold = !accesses_idle();
        if (gpio_rest > 0)
            --gpio_rest;
        gpio_recheck = false;
        update_gpio(true);
        const uc_err e = uc_api.emu_start(uc, pc | 1u, 0xFFFFFFFFu, 0, n);
        running = false;
        skip_once = UINT32_MAX;
        if (e != UC_ERR_OK) {
            const uint32_t now_pc = read_reg(UC_ARM_REG_PC) & ~1u;
            sync(done_at(now_pc));
            if (unmapped_access) {
                fault(std::string("bus fault: ") + unmapped_access + " unmapped address " +
                          hex32(unmapped_addr),
                      now_pc);
                board.misuse("BUS", std::string("bus fault: ") + unmapped_access +
                                        " unmapped address " + hex32(unmapped_addr) + " at PC " +
                                        hex32(now_pc));
            } else {
                fault("usage fault: " + fault_of(e, uc_api.strerror(e)), now_pc);
            }
        } else if (cut == Cut::None) {
            // Ended by its count: in the block under way, or right at its end (a branch there
            // refills the pipeline from where it went). Where, the PC tells: the engine's count
            // leaves out what an IT block skipped, so it can end past the instruction its count
            // names.
            const uint32_t now_pc = read_reg(UC_ARM_REG_PC) & ~1u;
            const unsigned k = blk_valid ? index_in_block(now_pc) : 0;
            if (blk_valid && k >= blk_count) {
                Done d = done_block();
                if (!refill_paid)
                    d.cycles += refill(*blk, blk_start + blk->size, now_pc, blk_ws);
                sync(d);
            } else if (blk_valid) {
                sync(Done{run_done + k, run_cycles + cycles_of(*blk, k, blk_ws)});
            }
        } else if (cut == Cut::Block) {
            sync(Done{run_done, run_cycles});
            // The engine's PC in a block hook can still be the address of the branch that led
            // here (a branch straight to the next block does not store it): the run resumes
            // at the block that did not run, not at that branch again.
            write_reg(UC_ARM_REG_PC, blk_start | 1u);
        }
        // Code and Watch cuts were charged in their hooks.
    }
}

// --- Chip ---------------------------------------------------------------------------------------

std::optional<std::string> Chip::engine_missing() {
    std::string why;
    if (!Engine::get(why))
        return why;
    return std::nullopt;
}

Chip::Chip(Board &board, const ChipImage &image) : board_(board), image_(image) {
    std::string why;
    const Engine *e = Engine::get(why);
    if (!e)
        throw EngineError(why);
    impl_ = std::make_unique<Impl>(*this, board, *e);
    impl_->open();
    for (unsigned k = 0; k < kGpioPorts; ++k)
        impl_->port(k).mirror_registers(impl_->gpio_regs[k].w);
    for (const ChipImage::Segment &s : image.segments())
        std::memcpy(impl_->flash.data() + (s.address - kFlashBase), s.bytes.data(), s.bytes.size());
    // An interrupt whose slot names the default handler has no handler of its own.
    board_.set_handler_check([this](unsigned exc) {
        return exc < kIrqBase + kIrqCount && !impl_->is_default_handler(impl_->vector(exc));
    });
    // Every `cpsie i` in the code: the engine ends a block with it, so the block hook sees the
    // boundary right after it.
    for (const ChipImage::Segment &s : image.segments())
        for (size_t k = 0; k + 1 < s.bytes.size(); k += 2)
            if ((s.bytes[k] | s.bytes[k + 1] << 8) == kCpsie) {
                const uint32_t next = s.address + static_cast<uint32_t>(k) + 2 - kFlashBase;
                if (next / 2 < impl_->blocks.size())
                    impl_->blocks[next / 2].after_cpsie = true;
            }
    // Whether any instruction would see the engine in handler mode where the core is in thread
    // mode.
    impl_->look_for_handler_mode(kFlashBase, kFlashBase + kFlashSize);
}

Chip::~Chip() {
    board_.set_handler_check(nullptr);
    for (unsigned k = 0; k < kGpioPorts; ++k)
        impl_->port(k).mirror_registers(nullptr);
}

void Chip::reset() {
    Impl &m = *impl_;
    for (size_t k = 0; k + 3 < m.ram.size(); k += 4)
        std::memcpy(m.ram.data() + k, &kStackPaint, 4);
    const uint32_t sp = m.flash_word(kFlashBase);
    const uint32_t pc = m.flash_word(kFlashBase + 4);
    m.write_reg(UC_ARM_REG_MSP, sp);
    m.write_reg(UC_ARM_REG_SP, sp);
    m.write_reg(UC_ARM_REG_PRIMASK, 0);
    m.write_reg(UC_ARM_REG_PC, pc | 1u);
    m.settle_ipsr(); // the core keeps its IPSR through this reset (a system reset clears it)
    m.active.clear();
    m.running_prio = 256;
    started_ = true;
}

void Chip::system_reset() {
    board_.system_reset();
    Impl &m = *impl_;
    // Thread mode, the flags clear, LR as the core leaves reset.
    m.write_reg(UC_ARM_REG_IPSR, 0);
    m.write_reg(UC_ARM_REG_APSR_NZCV, 0);
    m.engine_ipsr = 0;
    m.ipsr_lags = false;
    m.write_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    m.write_reg(UC_ARM_REG_CONTROL, 0);
    m.stuck = 0;
    m.stuck_time = 0;
    m.stuck_reason.clear();
    m.stuck_told = false;
    m.pending_fault = false;
    m.loop_cycles = 0;
    m.skip_once = UINT32_MAX;
    reset();
}

Chip::Stop Chip::run_until(Tick t) {
    if (!started_)
        reset();
    return impl_->run(t, false);
}

void Chip::halt() {
    halted_ = true;
}
void Chip::resume() {
    if (halted_)
        impl_->skip_once = impl_->read_reg(UC_ARM_REG_PC) & ~1u;
    halted_ = false;
}

Chip::Stop Chip::step() {
    if (!started_)
        reset();
    const bool was = halted_;
    halted_ = false;
    impl_->skip_once = impl_->read_reg(UC_ARM_REG_PC) & ~1u;
    Stop s = impl_->run(board_.now(), true);
    halted_ = was;
    return s;
}

void Chip::set_breakpoint(uint32_t address) {
    impl_->breakpoints.insert(address & ~1u);
    impl_->set_code_hook(address & ~1u);
}
void Chip::clear_breakpoint(uint32_t address) {
    impl_->breakpoints.erase(address & ~1u);
}

void Chip::add_watch(uint32_t address, uint32_t length, Access kind) {
    impl_->watches.push_back(Impl::WatchRange{address, length, kind});
    if (!impl_->watch_hook)
        impl_->check(impl_->uc_api.hook_add(
                         impl_->uc, &impl_->watch_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                         reinterpret_cast<void *>(&Impl::on_mem), impl_.get(), 1, 0),
                     "watch hook");
}
void Chip::remove_watch(uint32_t address, uint32_t length, Access kind) {
    auto &w = impl_->watches;
    w.erase(std::remove_if(w.begin(), w.end(),
                           [&](const Impl::WatchRange &r) {
                               return r.address == address && r.length == length && r.kind == kind;
                           }),
            w.end());
    if (w.empty() && impl_->watch_hook) {
        impl_->uc_api.hook_del(impl_->uc, impl_->watch_hook);
        impl_->watch_hook = 0;
    }
}

namespace {
int engine_reg(Chip::Reg r) {
    static const int ids[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                              UC_ARM_REG_R4,   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                              UC_ARM_REG_R8,   UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                              UC_ARM_REG_R12,  UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                              UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK};
    return ids[static_cast<unsigned>(r)];
}
} // namespace

uint32_t Chip::reg(Reg r) const {
    uint32_t v = impl_->read_reg(engine_reg(r));
    if (r == Reg::PC)
        v &= ~1u;
    if (r == Reg::XPSR)
        v = impl_->visible_xpsr(v);
    return v;
}
void Chip::set_reg(Reg r, uint32_t value) {
    if (r == Reg::PC)
        value |= 1u;
    if (r == Reg::XPSR) { // the engine's IPSR is what is written
        impl_->engine_ipsr = value & kIpsrMask;
        impl_->ipsr_lags = false;
    }
    impl_->write_reg(engine_reg(r), value);
    impl_->debug_wrote_reg = true;
}

bool Chip::read_memory(uint32_t address, void *out, size_t length) const {
    auto *o = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (a >= kFlashBase && a - kFlashBase < kFlashSize)
            o[i] = impl_->flash[a - kFlashBase];
        else if (a < kFlashSize)
            o[i] = impl_->flash[a];
        else if (a >= kRamBase && a - kRamBase < kRamSize)
            o[i] = impl_->ram[a - kRamBase];
        else {
            uint32_t v = 0;
            if (!board_.bus().peek(a & ~3u, 4, v))
                return false;
            o[i] = static_cast<uint8_t>(v >> (8 * (a & 3u)));
        }
    }
    return true;
}

bool Chip::write_memory(uint32_t address, const void *in, size_t length) {
    const auto *p = static_cast<const uint8_t *>(in);
    bool flash_written = false;
    // The refills worked out for the branches into the code (see link) follow what it holds now.
    struct Relink {
        Impl &m;
        const bool &written;
        uint32_t from, to;
        ~Relink() {
            if (!written)
                return;
            m.look_for_handler_mode(from - 2, to);
            ++m.links_gen;
            m.blocks.for_each([this](Impl::BlockInfo &b) {
                if (b.next != 0)
                    b.next_refill = static_cast<uint8_t>(
                        chiptiming::branch_refill(b.exit, b.next, m.flash_half(b.next)));
            });
        }
    } relink{*impl_, flash_written, address, address + static_cast<uint32_t>(length)};
    const auto in_flash = [](uint32_t a) { return a >= kFlashBase && a - kFlashBase < kFlashSize; };
    const auto in_ram = [](uint32_t a) { return a >= kRamBase && a - kRamBase < kRamSize; };
    // All or nothing: a range running into an address where nothing answers writes nothing.
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        uint32_t offset = 0;
        if (!in_flash(a) && !in_ram(a) && !board_.bus().decode(a, offset))
            return false;
    }
    for (size_t i = 0; i < length;) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (in_flash(a)) {
            impl_->flash[a - kFlashBase] = p[i++];
            flash_written = true;
            impl_->uc_api.ctl(impl_->uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), uint64_t(a & ~1u),
                              uint64_t((a & ~1u) + 2));
        } else if (in_ram(a)) {
            impl_->ram[a - kRamBase] = p[i++];
        } else {
            // A register takes each aligned word or halfword of the range as one access of that
            // size, as a store of it would: a word with a key (AIRCR) or with effects on write
            // (BSRR, the NVIC's set and clear registers) is written once, whole. What is left
            // at an odd start or end goes as halfwords and bytes.
            const size_t left = length - i;
            const unsigned size = (a & 3u) == 0 && left >= 4   ? 4
                                  : (a & 1u) == 0 && left >= 2 ? 2
                                                               : 1;
            uint32_t value = 0;
            for (unsigned b = 0; b < size; ++b)
                value |= uint32_t(p[i + b]) << (8 * b);
            board_.bus().write(a, value, size);
            i += size;
        }
    }
    return true;
}

uint8_t *Chip::ram(uint32_t address) {
    if (address < kRamBase || address - kRamBase >= kRamSize)
        return nullptr;
    return impl_->ram.data() + (address - kRamBase);
}

uint64_t Chip::instructions() const {
    return impl_->instructions;
}

uint32_t Chip::stack_depth() const {
    uint32_t top = kRamBase + kRamSize;
    if (auto e = image_.symbol("_estack"))
        top = *e;
    const auto bss_end = image_.symbol("_ebss");
    if (!bss_end) {
        // An image without symbols: its stack goes down from the top of RAM to the first word
        // still painted.
        for (uint32_t a = top; a >= kRamBase + 4; a -= 4) {
            uint32_t v;
            std::memcpy(&v, impl_->ram.data() + (a - 4 - kRamBase), 4);
            if (v == kStackPaint)
                return top - a;
        }
        return top - kRamBase;
    }
    const uint32_t from = (*bss_end + 3u) & ~3u;
    for (uint32_t a = from; a + 4 <= top; a += 4) {
        uint32_t v;
        std::memcpy(&v, impl_->ram.data() + (a - kRamBase), 4);
        if (v != kStackPaint)
            return top - a;
    }
    return 0;
}

uint64_t Chip::bus_faults() const {
    return impl_->bus_faults;
}

unsigned Chip::stuck_exception() const {
    return impl_->stuck;
}

Tick Chip::stuck_time() const {
    return impl_->stuck_time;
}

const std::string &Chip::stuck_reason() const {
    return impl_->stuck_reason;
}

uint64_t Chip::gpio_page_moves() const {
    return impl_->gpio_moves;
}

} // namespace vb
