// Chip nodes: the ARM image of the firmware executed on the emulated core of a virtual board.
// Start-up as the chip runs it, faults, the debug-facing interface, and the chip's own figures.
// (The comparison with the host build runs every scenario: tests/system/chip_compare_test.py.)
#include "late_arrival_cases.h"
#include "node_fixture.h"
#include "vboard/chip.h"
#include "vboard/chip_timing.h"
#include "vboard/node.h"
#include "vboard/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace {

using vb::Chip;
using vb::ChipImage;
using vb::from_ms;
using vb::from_seconds;
using vb::Node;

std::unique_ptr<Node> chip_node(unsigned address = 3) {
    Node::Options o;
    o.address = address;
    o.chip = true;
    return std::make_unique<Node>(o);
}

uint32_t sym(const Chip &c, const char *name) {
    auto a = c.symbol(name);
    if (!a)
        throw std::runtime_error(std::string("chip image has no symbol ") + name);
    return *a;
}

// An entry to or a return from an exception as the chip reports it, with the time and the SP
// and LR the chip holds at that boundary.
struct Boundary {
    unsigned exc;
    bool entering;
    vb::Tick t;
    uint32_t sp, lr;
};

// Records in `seen` each boundary of exception `a` or `b` on the chip node `node`.
void record_boundaries(Node &node, std::vector<Boundary> &seen, unsigned a, unsigned b) {
    Chip &chip = *node.chip();
    chip.on_exception = [&node, &chip, &seen, a, b](unsigned exc, bool entering) {
        if (exc == a || exc == b)
            seen.push_back(
                {exc, entering, node.now(), chip.reg(Chip::Reg::SP), chip.reg(Chip::Reg::LR)});
    };
}

// The stm32 build's images, one per address, each carrying its address for the ring to check,
// and loadable: load segments in flash, the vector table at its start.
TEST(ChipStartUp, EveryNodeImageCarriesItsAddress) {
    for (unsigned a = 1; a <= 15; ++a) {
        const ChipImage image(ChipImage::image_path(a));
        EXPECT_EQ(image.node_address(), a) << image.path();
        ASSERT_FALSE(image.segments().empty());
        EXPECT_EQ(image.segments().front().address, Chip::kFlashBase) << image.path();
        EXPECT_TRUE(image.symbol("Reset_Handler").has_value());
    }
}

// The flash an image fills, byte by byte (nullopt where it puts nothing).
std::vector<std::optional<uint8_t>> flash_of(const ChipImage &image) {
    std::vector<std::optional<uint8_t>> f(Chip::kFlashSize);
    for (const ChipImage::Segment &s : image.segments())
        for (size_t k = 0; k < s.bytes.size(); ++k)
            f[s.address - Chip::kFlashBase + k] = s.bytes[k];
    return f;
}

// The build's Intel HEX and raw binary of node.elf fill flash with the same bytes as the ELF,
// carry no address, and start where the vector table says.
TEST(ChipStartUp, HexAndBinaryImagesHoldTheElfsFlash) {
    const std::string dir = std::string(CHIP_IMAGE_DIR) + "/..";
    const ChipImage elf(dir + "/node.elf"), hex(dir + "/node.hex"), bin(dir + "/node.bin");
    EXPECT_EQ(elf.format(), ChipImage::Format::Elf);
    EXPECT_EQ(hex.format(), ChipImage::Format::Hex);
    EXPECT_EQ(bin.format(), ChipImage::Format::Binary);
    const auto want = flash_of(elf);
    EXPECT_EQ(flash_of(hex), want);
    // The binary is the flash from its start to the end of the last segment, gaps filled.
    const auto got = flash_of(bin);
    for (size_t k = 0; k < want.size(); ++k)
        if (want[k]) {
            ASSERT_EQ(got[k], want[k]) << "offset " << k;
        }
    for (const ChipImage *i : {&hex, &bin}) {
        EXPECT_FALSE(i->node_address().has_value());
        EXPECT_TRUE(i->symbols().empty());
        EXPECT_EQ(i->entry() & ~1u, elf.entry() & ~1u);
    }
}

// An image without an address runs as the node it is given for, with a warning; one that names
// another address is refused.
TEST(ChipStartUp, AnImageWithoutAnAddressRunsAsTheNodeGiven) {
    Node::Options o;
    o.address = 5;
    o.chip = true;
    o.image = std::string(CHIP_IMAGE_DIR) + "/../node.hex"; // node 3's build
    Node n(o);
    ASSERT_TRUE(n.image_warning().has_value());
    EXPECT_NE(n.image_warning()->find("runs as node 5, unchecked"), std::string::npos);
    o.image = ChipImage::image_path(3);
    EXPECT_THROW(Node{o}, vb::ImageError);
    o.address = 3;
    EXPECT_FALSE(Node(o).image_warning().has_value());
}

// Flash as each chip node holds it: the image's bytes and erased (0xFF) everywhere else, at
// 0x08000000 and at its alias at 0, for the debugger and for the code's own loads alike; a store
// into one node's flash (a debugger's) is that node's alone, even where both were erased.
TEST(ChipMemory, FlashIsTheImageAndErasedAndEachNodesOwn) {
    auto a = chip_node(3), b = chip_node(4);
    for (Node *n : {a.get(), b.get()}) {
        const auto want = flash_of(n->chip()->image());
        std::vector<uint8_t> got(Chip::kFlashSize), alias(Chip::kFlashSize);
        ASSERT_TRUE(n->chip()->read_memory(Chip::kFlashBase, got.data(), got.size()));
        ASSERT_TRUE(n->chip()->read_memory(0, alias.data(), alias.size()));
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ(got[k], want[k].value_or(0xFF)) << "node " << n->address() << " at " << k;
        EXPECT_EQ(alias, got);
    }
    // Into erased flash of node 3: a word, and `ldr r0, [r1]; b .` to load through r1.
    const uint32_t code = Chip::kFlashBase + 0xE000, word = Chip::kFlashBase + 0xE100;
    const uint8_t load[] = {0x08, 0x68, 0xFE, 0xE7}, value[] = {0x78, 0x56, 0x34, 0x12};
    ASSERT_TRUE(a->chip()->write_memory(code, load, sizeof load));
    ASSERT_TRUE(a->chip()->write_memory(word, value, sizeof value));
    for (Node *n : {a.get(), b.get()})
        n->start();
    struct Load {
        uint32_t from;
        uint32_t want_a; // node 3 after the store
    };
    const Load loads[] = {{word, 0x12345678},
                          {word - Chip::kFlashBase, 0x12345678},
                          {word + 4, 0xFFFFFFFF},
                          {Chip::kFlashBase + 0xFFFC, 0xFFFFFFFF}};
    for (const Load &l : loads) {
        Chip &c = *a->chip();
        c.halt();
        c.set_reg(Chip::Reg::PC, code);
        c.set_reg(Chip::Reg::R1, l.from);
        ASSERT_EQ(c.step().reason, Chip::Stop::Reason::Step);
        EXPECT_EQ(c.reg(Chip::Reg::R0), l.want_a) << std::hex << "node 3 loads at " << l.from;
        uint32_t in_b = 0;
        ASSERT_TRUE(b->chip()->read_memory(l.from, &in_b, 4));
        EXPECT_EQ(in_b, 0xFFFFFFFFu) << std::hex << "node 4 reads at " << l.from;
    }
}

// The reset entry as executed: stack pointer from the vector table, initialised data copied from
// flash, zeroed data cleared, all before main's first instruction.
TEST(ChipStartUp, ResetEntryCopiesDataAndClearsBssBeforeMain) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    node->start();
    chip.set_breakpoint(sym(chip, "main"));
    const Chip::Stop s = chip.run_until(from_seconds(1));
    ASSERT_EQ(s.reason, Chip::Stop::Reason::Breakpoint);
    EXPECT_EQ(s.pc, sym(chip, "main"));
    EXPECT_TRUE(chip.halted());

    const uint32_t sdata = sym(chip, "_sdata"), edata = sym(chip, "_edata");
    const uint32_t sidata = sym(chip, "_sidata");
    ASSERT_GT(edata, sdata);
    std::vector<uint8_t> ram(edata - sdata), init(edata - sdata);
    ASSERT_TRUE(chip.read_memory(sdata, ram.data(), ram.size()));
    ASSERT_TRUE(chip.read_memory(sidata, init.data(), init.size()));
    EXPECT_EQ(ram, init) << "initialised data not copied from flash";

    const uint32_t sbss = sym(chip, "_sbss"), ebss = sym(chip, "_ebss");
    std::vector<uint8_t> bss(ebss - sbss);
    ASSERT_TRUE(chip.read_memory(sbss, bss.data(), bss.size()));
    EXPECT_EQ(bss, std::vector<uint8_t>(bss.size(), 0)) << "zeroed data not cleared";
    // Above the data, the RAM still holds the paint of the reset.
    uint32_t above = 0;
    ASSERT_TRUE(chip.read_memory(ebss + 64, &above, 4));
    EXPECT_EQ(above, Chip::kStackPaint);

    // main is called with the stack at the top of RAM (the reset entry's frame aside) and in
    // thread mode.
    EXPECT_LE(chip.reg(Chip::Reg::SP), sym(chip, "_estack"));
    EXPECT_GE(chip.reg(Chip::Reg::SP), sym(chip, "_estack") - 16);
    EXPECT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 0u);
    EXPECT_EQ(chip.bus_faults(), 0u);
    EXPECT_EQ(chip.stuck_exception(), 0u);
}

// A frame for the node: the receive interrupt (through the image's vector table), the display,
// the acknowledge on the line.
TEST(ChipNode, DeliversAFrameAndAcknowledgesIt) {
    auto node = chip_node();
    nodetest::LineFeeder feed(*node);
    std::vector<uint8_t> sent;
    node->board().usart3().on_tx_byte = [&](vb::Tick, uint8_t b, vb::Tick) { sent.push_back(b); };
    node->start();
    node->run_until(from_seconds(3.5));
    EXPECT_EQ(node->line(0), "T>   Q>   C>    ");
    EXPECT_EQ(node->line(1), "->              ");
    feed.send(from_seconds(3.5), nodetest::frame(1, 3, "HI"));
    node->run_until(from_seconds(3.6));
    EXPECT_EQ(node->line(0), "T>01 Q>02 C>001 ");
    EXPECT_EQ(node->line(1), "->HI            ");
    EXPECT_EQ(sent, nodetest::ack_frame(3, 1));
    EXPECT_FALSE(node->led(Node::Led::Rx));
    EXPECT_GT(node->board().exceptions_taken(), 3'000'000u); // the 1 us SysTick ran throughout
}

// An access outside flash, RAM and the models: a bus fault, logged with its address and PC, the
// image's own hard fault handler (its default handler) runs, and the chip stays there.
TEST(ChipFaults, BusFaultGoesToTheDefaultHandlerAndTheChipStaysThere) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    node->start();
    node->run_until(from_seconds(3.5));
    const std::string screen0 = node->line(0), screen1 = node->line(1);
    // A load through r3: point it at nothing and run that load.
    const uint32_t handler = sym(chip, "SysTick_Handler");
    chip.set_reg(Chip::Reg::R3, 0x30000000);
    chip.set_reg(Chip::Reg::PC, handler + 2); // ldr r2, [r3]
    uint16_t insn = 0;
    ASSERT_TRUE(chip.read_memory(handler + 2, &insn, 2));
    ASSERT_EQ(insn & 0xF800u, 0x6800u) << "expected a load through a register there";
    node->run_until(from_seconds(4));
    EXPECT_EQ(chip.bus_faults(), 1u);
    EXPECT_EQ(chip.stuck_exception(), 3u);
    const std::string log = node->board().log().dump();
    EXPECT_NE(log.find("0x30000000"), std::string::npos) << log;
    EXPECT_NE(log.find("PC " + vb::hex32(handler + 2)), std::string::npos) << log;
    EXPECT_NE(log.find("default handler"), std::string::npos) << log;
    // The handler is the image's Default_Handler, and the node is frozen as it was.
    EXPECT_EQ(chip.reg(Chip::Reg::PC), sym(chip, "Default_Handler"));
    EXPECT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 3u);
    EXPECT_EQ(node->line(0), screen0);
    EXPECT_EQ(node->line(1), screen1);
}

// Every kind of address outside flash, RAM and the models: nothing mapped at all, a hole in the
// peripheral region (no model there: the access completes and the fault follows it, as an
// imprecise bus fault), the core's debug space. Each is logged with address and PC and ends in
// the default handler. (From main's first instruction: no need to boot.)
TEST(ChipFaults, EveryAddressOutsideFlashRamAndModelsIsABusFault) {
    for (const uint32_t addr : {0x30000000u, 0x40007000u, 0x22000000u, 0xE0001000u}) {
        SCOPED_TRACE(vb::hex32(addr));
        auto node = chip_node();
        Chip &chip = *node->chip();
        node->start();
        chip.set_breakpoint(sym(chip, "main"));
        ASSERT_EQ(chip.run_until(from_ms(10)).reason, Chip::Stop::Reason::Breakpoint);
        chip.clear_breakpoint(sym(chip, "main"));
        const uint32_t load = sym(chip, "SysTick_Handler") + 2; // ldr r2, [r3]
        chip.set_reg(Chip::Reg::R3, addr);
        chip.set_reg(Chip::Reg::PC, load);
        chip.resume();
        node->run_until(node->now() + from_ms(1));
        EXPECT_EQ(chip.bus_faults(), 1u);
        EXPECT_EQ(chip.stuck_exception(), 3u);
        EXPECT_EQ(chip.reg(Chip::Reg::PC), sym(chip, "Default_Handler"));
        const std::string log = node->board().log().dump();
        EXPECT_NE(log.find(vb::hex32(addr) + " at PC " + vb::hex32(load)), std::string::npos)
            << log;
    }
}

// An undefined instruction (written into flash through the debug interface): a usage fault,
// escalated to the hard fault, into the image's default handler, logged with its PC.
TEST(ChipFaults, UndefinedInstructionEndsInTheDefaultHandler) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    node->start();
    chip.set_breakpoint(sym(chip, "main"));
    ASSERT_EQ(chip.run_until(from_ms(10)).reason, Chip::Stop::Reason::Breakpoint);
    chip.clear_breakpoint(sym(chip, "main"));
    const uint32_t at = sym(chip, "SysTick_Handler");
    const uint16_t udf = 0xDEFF; // udf #255
    ASSERT_TRUE(chip.write_memory(at, &udf, 2));
    chip.set_reg(Chip::Reg::PC, at);
    chip.resume();
    node->run_until(node->now() + from_ms(1));
    EXPECT_EQ(chip.stuck_exception(), 3u);
    EXPECT_EQ(chip.reg(Chip::Reg::PC), sym(chip, "Default_Handler"));
    const std::string log = node->board().log().dump();
    EXPECT_NE(log.find("usage fault"), std::string::npos) << log;
    EXPECT_NE(log.find("PC " + vb::hex32(at)), std::string::npos) << log;
    EXPECT_EQ(chip.bus_faults(), 0u);
}

// A chip node stuck in its default handler does not stop the ring: the other nodes go on. A
// debugger's hook hears of it once, at the handler, and the run goes on past it.
TEST(ChipFaults, TheRingRunsOnPastAStuckChipNode) {
    vb::Ring::Options opt;
    opt.nodes = {{1, true, true}, {2, true, true}, {3, true, true}};
    opt.chips = {{3, ""}};
    opt.threads = 3;
    vb::Ring ring(opt);
    ring.run_until(from_seconds(3.5));
    Chip &chip = *ring.node(2).chip();
    std::vector<Chip::Stop> stops;
    ring.node(2).on_chip_stop = [&](const Chip::Stop &s) { stops.push_back(s); };
    chip.set_reg(Chip::Reg::PC, 0x30000000);              // a jump to nothing: a fetch bus fault
    ring.press(0, Node::Button::BTN4, from_seconds(3.6)); // node 1 to node 2
    ring.release(0, Node::Button::BTN4, from_seconds(3.7));
    ring.run_until(from_seconds(4.2));
    EXPECT_EQ(chip.stuck_exception(), 3u);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].reason, Chip::Stop::Reason::Stuck);
    EXPECT_EQ(stops[0].pc, sym(chip, "Default_Handler"));
    EXPECT_FALSE(chip.halted());
    EXPECT_EQ(ring.node(2).now(), ring.now());
    EXPECT_EQ(ring.counts(1).delivered, 1u);
    EXPECT_EQ(ring.node(1).line(1), "->KORVAX-8      ");
}

// The debug-facing interface: one step is one instruction and its time; registers; memory
// without side effects; breakpoints stop before the instruction, watches after the access.
TEST(ChipDebug, StepRegistersMemoryBreakpointsAndWatches) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    node->start();
    node->run_until(from_seconds(3.5));

    chip.halt();
    const vb::Tick t0 = node->now();
    node->run_until(t0 + from_ms(1)); // halted: time passes, nothing executes
    EXPECT_EQ(node->now(), t0 + from_ms(1));
    const uint64_t n0 = chip.instructions();
    const uint32_t pc0 = chip.reg(Chip::Reg::PC);
    const vb::Tick before = node->now();
    const Chip::Stop s = chip.step();
    EXPECT_EQ(s.reason, Chip::Stop::Reason::Step);
    EXPECT_EQ(chip.instructions(), n0 + 1);
    EXPECT_NE(chip.reg(Chip::Reg::PC), pc0);
    // One instruction's cycles at 72 MHz (a taken branch's refill included): no more than a
    // divide's.
    EXPECT_GE(node->now() - before, 1u);
    EXPECT_LE(node->now() - before, 7u);

    chip.set_reg(Chip::Reg::R7, 0x12345678);
    EXPECT_EQ(chip.reg(Chip::Reg::R7), 0x12345678u);

    // A received byte waiting in the port: peeking at DR does not take it.
    nodetest::LineFeeder feed(*node);
    feed.send(node->now(), {0x55});
    node->run_until(node->now() + from_ms(2)); // halted: the byte waits, RXNE set
    uint32_t sr = 0, dr = 0;
    ASSERT_TRUE(chip.read_memory(0x40004800, &sr, 4));
    ASSERT_TRUE(chip.read_memory(0x40004804, &dr, 4));
    EXPECT_EQ(dr & 0xFFu, 0x55u);
    EXPECT_TRUE(sr & (1u << 5)) << "RXNE";
    ASSERT_TRUE(chip.read_memory(0x40004800, &sr, 4));
    EXPECT_TRUE(sr & (1u << 5)) << "RXNE cleared by a peek";
    uint8_t nothing = 0;
    EXPECT_FALSE(chip.read_memory(0x60000000, &nothing, 1));

    // A write watch on the frame buffer's length byte: the receive interrupt's store stops the
    // run right after it, in the handler.
    chip.resume();
    node->run_until(node->now() + from_ms(2)); // the 0x55 is taken and ignored
    const uint32_t length_byte = sym(chip, "TxRxbuf") + 2;
    chip.add_watch(length_byte, 1, Chip::Access::Write);
    feed.send(node->now(), nodetest::frame(1, 3, "WW"));
    const Chip::Stop w = chip.run_until(node->now() + from_ms(20));
    EXPECT_EQ(w.reason, Chip::Stop::Reason::Watch);
    EXPECT_EQ(w.address, length_byte);
    EXPECT_TRUE(chip.halted());
    EXPECT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 16u + 39u);
    uint8_t len = 0;
    ASSERT_TRUE(chip.read_memory(length_byte, &len, 1));
    EXPECT_EQ(len, 2u);
    chip.remove_watch(length_byte, 1, Chip::Access::Write);
    chip.resume();
    node->run_until(node->now() + from_ms(20));
    EXPECT_EQ(node->line(1), "->WW            ");

    // A breakpoint on the receive handler stops before its first instruction, in handler mode.
    const uint32_t rx = sym(chip, "USART3_IRQHandler");
    chip.set_breakpoint(rx);
    chip.resume();
    feed.send(node->now() + from_ms(30), nodetest::frame(1, 3, "XY"));
    const Chip::Stop b = chip.run_until(node->now() + from_ms(60));
    EXPECT_EQ(b.reason, Chip::Stop::Reason::Breakpoint);
    EXPECT_EQ(chip.reg(Chip::Reg::PC), rx);
    EXPECT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 16u + 39u);
    EXPECT_EQ(chip.reg(Chip::Reg::LR), 0xFFFFFFF9u);
    // Resuming steps over the breakpoint once, and it hits again at the next byte.
    chip.resume();
    const Chip::Stop b2 = chip.run_until(node->now() + from_ms(5));
    EXPECT_EQ(b2.reason, Chip::Stop::Reason::Breakpoint);
    chip.clear_breakpoint(rx);
    chip.resume();
    node->run_until(node->now() + from_ms(60));
    EXPECT_EQ(node->line(1), "->XY            ");
}

// The GPIO ports' registers as the image reads and writes them: every register and a reserved
// word read what the model holds, stores reach the model (write-only and read-only registers
// included) and are seen by the next load in the same block or IT block, and a port whose clock
// is off reads 0 and logs each clock-off episode once, also when the image turns the clock off
// itself right before the load.
TEST(ChipGpio, RegistersReadAndWriteAsTheModelHasThem) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    vb::Board &board = node->board();
    node->start();
    node->run_until(from_seconds(3.5)); // booted and idle: the ports are clocked and set up

    // Short programs in the unused end of flash, each ending in a branch to itself where a
    // breakpoint stops it; interrupts held off.
    constexpr uint32_t kCode = Chip::kFlashBase + Chip::kFlashSize - 0x100;
    constexpr uint32_t kRcc = 0x40021018, kGpiob = 0x40010C00;
    struct Regs {
        uint32_t r0 = 0, r1 = 0, r3 = 0, r5 = 0;
    };
    auto run = [&](std::vector<uint16_t> code, const Regs &in) {
        code.push_back(0xE7FE); // b .
        EXPECT_TRUE(chip.write_memory(kCode, code.data(), 2 * code.size()));
        const uint32_t end = kCode + 2 * static_cast<uint32_t>(code.size() - 1);
        chip.set_breakpoint(end);
        chip.set_reg(Chip::Reg::PRIMASK, 1);
        chip.set_reg(Chip::Reg::R0, in.r0);
        chip.set_reg(Chip::Reg::R1, in.r1);
        chip.set_reg(Chip::Reg::R3, in.r3);
        chip.set_reg(Chip::Reg::R5, in.r5);
        chip.set_reg(Chip::Reg::PC, kCode);
        chip.resume();
        const Chip::Stop s = chip.run_until(node->now() + from_ms(1));
        EXPECT_EQ(s.reason, Chip::Stop::Reason::Breakpoint);
        EXPECT_EQ(chip.reg(Chip::Reg::PC), end);
        chip.clear_breakpoint(end);
    };
    constexpr uint16_t kLdrR2R3 = 0x681A, kLdrR4R5 = 0x682C, kStrR1R3 = 0x6019, kStrR1R0 = 0x6001;
    auto model = [&](uint32_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(board.bus().read(addr, 4, v));
        return v;
    };
    auto count = [&](const std::string &what) {
        const std::string log = board.log().dump();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };

    // Lock register with pins in it (no key sequence: it holds what was written).
    ASSERT_TRUE(board.bus().write(kGpiob + 0x18, 0x1234, 4));
    for (const uint32_t port : {0x40010800u, kGpiob, 0x40011000u})
        for (const uint32_t offset :
             {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x18u, 0x1Cu, 0x3FCu}) {
            SCOPED_TRACE(vb::hex32(port + offset));
            run({kLdrR2R3}, {.r3 = port + offset});
            EXPECT_EQ(chip.reg(Chip::Reg::R2), model(port + offset));
        }

    // A store and loads after it in the same block, and in the same IT block.
    const uint32_t odr = kGpiob + 0x0C;
    struct Store {
        const char *what;
        std::vector<uint16_t> code;
        uint32_t reg, value;
    };
    const Store stores[] = {
        {"set a pin", {kStrR1R3, kLdrR2R3, kLdrR4R5}, kGpiob + 0x10, 1u << 12},
        {"reset a pin", {kStrR1R3, kLdrR2R3, kLdrR4R5}, kGpiob + 0x14, 1u << 12},
        {"upper half of ODR", {kStrR1R3, kLdrR2R3, kLdrR4R5}, odr, 0xFFFF0000u | model(odr)},
        {"input register", {kStrR1R3, kLdrR2R3, kLdrR4R5}, kGpiob + 0x08, 0xFFFFFFFFu},
        // cmp r0, r0; itt eq; streq; ldreq (last: what follows an IT block runs differently)
        {"in an IT block", {0x4280, 0xBF04, kStrR1R3, kLdrR2R3, kLdrR4R5}, kGpiob + 0x10, 1u << 12},
    };
    auto store = [&](const Store &st) {
        SCOPED_TRACE(st.what);
        run(st.code, {.r1 = st.value, .r3 = st.reg, .r5 = odr});
        EXPECT_EQ(chip.reg(Chip::Reg::R2), model(st.reg));
        EXPECT_EQ(chip.reg(Chip::Reg::R4), model(odr));
        EXPECT_EQ(model(odr) >> 12 & 1u, st.value == 1u << 12 && st.reg == kGpiob + 0x10 ? 1u : 0u);
    };
    for (size_t i = 0; i + 1 < std::size(stores); ++i)
        store(stores[i]);

    // Clock off: reads give 0, one log entry per episode.
    const std::string off_read = "read of GPIOB while its clock is off";
    const uint32_t enr = board.rcc().apb2enr();
    ASSERT_TRUE(enr & (1u << 3));
    const uint32_t idr = kGpiob + 0x08;
    ASSERT_TRUE(board.bus().write(kRcc, enr & ~(1u << 3), 4));
    run({kLdrR2R3, kLdrR2R3}, {.r3 = idr});
    EXPECT_EQ(chip.reg(Chip::Reg::R2), 0u);
    EXPECT_EQ(count(off_read), 1u);
    ASSERT_TRUE(board.bus().write(kRcc, enr, 4));
    run({kLdrR2R3}, {.r3 = odr});
    EXPECT_EQ(chip.reg(Chip::Reg::R2), model(odr));
    // The image turns the clock off itself and loads right after, in the same block.
    run({kStrR1R0, kLdrR2R3}, {.r0 = kRcc, .r1 = enr & ~(1u << 3), .r3 = odr});
    EXPECT_EQ(chip.reg(Chip::Reg::R2), 0u);
    EXPECT_EQ(count(off_read), 2u);
    // ... and on again: the first load ends the episode, the next one after the clock goes off
    // again is logged.
    run({kStrR1R0, kLdrR2R3}, {.r0 = kRcc, .r1 = enr, .r3 = odr});
    EXPECT_EQ(chip.reg(Chip::Reg::R2), model(odr));
    run({kStrR1R0, kLdrR2R3, kLdrR2R3}, {.r0 = kRcc, .r1 = enr & ~(1u << 3), .r3 = idr});
    EXPECT_EQ(chip.reg(Chip::Reg::R2), 0u);
    EXPECT_EQ(count(off_read), 3u);
    EXPECT_EQ(count("write to GPIOB"), 0u);
    run({kStrR1R3}, {.r1 = 1u << 12, .r3 = kGpiob + 0x10});
    EXPECT_EQ(count("write to GPIOB while its clock is off"), 1u);
    ASSERT_TRUE(board.bus().write(kRcc, enr, 4));
    store(stores[std::size(stores) - 1]);
    EXPECT_EQ(chip.bus_faults(), 0u);
}

// With its display unplugged, every display access waits for the driver's poll bound, in code
// that needs the register callbacks in every engine run: the GPIO pages go to the callbacks
// and stay there a while rather than moving back and forth (each move rebuilds the engine's
// address map) twice a run. So too for a node whose display is there.
TEST(ChipGpio, PagesStayPutThroughTheDisplayDriversPolls) {
    for (bool display : {false, true}) {
        Node::Options o;
        o.address = 3;
        o.chip = true;
        o.display = display;
        Node node(o);
        node.start();
        node.run_until(from_seconds(3.5)); // start-up writes the display
        EXPECT_LT(node.chip()->gpio_page_moves(), 2000u) << (display ? "plugged" : "unplugged");
        EXPECT_GT(node.chip()->gpio_page_moves(), 0u); // host memory once the ports are set up
        EXPECT_EQ(node.line(0).rfind(display ? "T>" : "    ", 0), 0u);
    }
}

// Halting changes nothing but wall time: a run that stops at breakpoints in the receive handler
// and in the main loop, takes single steps there and at a watch on autoriza, and goes on each
// time, executes the same instructions, takes the same exceptions at the same boundaries and
// puts the same bytes on the line at the same instants as the run without stops. The node runs
// in short rounds as in a ring, through the hook a debugger uses.
TEST(ChipDebug, StopsStepsAndResumesLeaveTheRunAsWithoutThem) {
    struct Outcome {
        uint64_t instructions, cycles, exceptions;
        vb::Tick now;
        std::vector<std::pair<vb::Tick, uint8_t>> sent;
        std::string screen;
        unsigned stops = 0;
    };
    auto run = [](bool debugged) {
        auto node = chip_node();
        Chip &chip = *node->chip();
        nodetest::LineFeeder feed(*node);
        Outcome o{};
        node->board().usart3().on_tx_byte = [&](vb::Tick t, uint8_t b, vb::Tick) {
            o.sent.emplace_back(t, b);
        };
        const uint32_t rx = sym(chip, "USART3_IRQHandler");
        const uint32_t putchar = sym(chip, "_Z14usart3_putcharh");
        const uint32_t autoriza = sym(chip, "autoriza");
        if (debugged) {
            chip.set_breakpoint(rx);
            node->on_chip_stop = [&](const Chip::Stop &s) {
                ++o.stops;
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(chip.step().reason, Chip::Stop::Reason::Step);
                if (s.reason == Chip::Stop::Reason::Breakpoint && s.pc == rx) {
                    chip.clear_breakpoint(rx); // in the handler: on to the main loop
                    chip.set_breakpoint(putchar);
                } else if (s.reason == Chip::Stop::Reason::Breakpoint) {
                    chip.clear_breakpoint(putchar); // in the main loop: on to the watch
                    chip.add_watch(autoriza, 1, Chip::Access::Write);
                } else {
                    chip.remove_watch(autoriza, 1, Chip::Access::Write);
                    chip.set_breakpoint(rx); // the next frame's first byte
                }
                chip.resume();
            };
        }
        node->start();
        feed.send(from_seconds(3.2), nodetest::frame(1, 3, "HI"));
        feed.send(from_seconds(3.4), nodetest::frame(2, 3, "OK"));
        for (vb::Tick t = 0; t < from_seconds(3.6);) {
            t = std::min(t + vb::from_us(250), from_seconds(3.6));
            node->run_until(t);
        }
        o.instructions = chip.instructions();
        o.cycles = node->board().cpu_cycles();
        o.exceptions = node->board().exceptions_taken();
        o.now = node->now();
        o.screen = node->line(0) + node->line(1);
        return o;
    };
    const Outcome plain = run(false), debugged = run(true);
    EXPECT_EQ(debugged.stops, 6u) << "the receive handler, the main loop and the watch, twice";
    EXPECT_EQ(plain.screen, "T>02 Q>02 C>002 ->OK            ");
    EXPECT_EQ(debugged.screen, plain.screen);
    EXPECT_EQ(debugged.sent, plain.sent);
    EXPECT_EQ(debugged.now, plain.now);
    EXPECT_EQ(debugged.instructions, plain.instructions);
    EXPECT_EQ(debugged.cycles, plain.cycles);
    EXPECT_EQ(debugged.exceptions, plain.exceptions);
}

// A halted chip node holds the whole ring, on any number of threads: while its debugger's hook
// (set through the ring) runs, no other node runs, however long that takes in wall time.
// With one thread the nodes before it in the step have run their part of it and the rest wait;
// with several, the others have all run their part. Every node is a chip node, so that their
// parts of a step take long enough in wall time to be caught running.
TEST(ChipDebug, AHaltedNodeHoldsTheWholeRingOnAnyNumberOfThreads) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        vb::Ring::Options opt;
        opt.nodes = {{1, true, true}, {2, true, true}, {3, true, true}, {4, true, true}};
        opt.chips = {{1, ""}, {2, ""}, {3, ""}, {4, ""}};
        opt.threads = threads;
        vb::Ring ring(opt);
        // What the other nodes show and have counted.
        auto others = [&] {
            std::vector<std::string> v;
            for (size_t i : {0u, 1u, 3u}) {
                const Node &n = ring.node(i);
                std::string leds;
                for (Node::Led l : Node::kLeds)
                    leds += n.led(l) ? '1' : '0';
                v.push_back(std::to_string(n.now()) + " " + std::to_string(n.board().cpu_cycles()) +
                            " " + leds + " " + n.line(0) + n.line(1));
            }
            return v;
        };
        std::vector<std::string> before = others(), at_halt;
        bool halted_in_step = false;
        unsigned halts = 0;
        ring.on_round = [&](vb::Tick) {
            const std::vector<std::string> after = others();
            if (halted_in_step) {
                halted_in_step = false;
                for (size_t k = 0; k < after.size(); ++k) {
                    if (threads > 1)
                        EXPECT_EQ(at_halt[k], after[k]) << "a node had not run its part";
                    else
                        EXPECT_TRUE(at_halt[k] == before[k] || at_halt[k] == after[k])
                            << at_halt[k];
                }
            }
            before = after;
        };
        Chip &chip = *ring.node(2).chip();
        ring.on_chip_stop(2, [&](const Chip::Stop &) {
            at_halt = others();
            // A long halt in wall time: the debugger reads all of RAM, many times.
            std::vector<uint8_t> ram(Chip::kRamSize);
            for (int i = 0; i < 400; ++i)
                ASSERT_TRUE(chip.read_memory(Chip::kRamBase, ram.data(), ram.size()));
            EXPECT_EQ(others(), at_halt) << "another node ran while node 3 was halted";
            halted_in_step = true;
            ++halts;
            chip.resume();
        });
        ring.run_until(from_ms(30)); // clocks and timers set up
        for (int k = 1; k <= 8; ++k) {
            chip.halt();
            ring.run_until(from_ms(30 + k));
        }
        EXPECT_EQ(halts, 8u);
    }
}

// Both link interrupts pending at once (the chip held while a byte and the 250 ms tick come in):
// at the same priority the tick, the lower exception number, runs first; the receive interrupt
// follows by tail-chaining, in the frame the tick's entry stacked, after the tail-chain cost
// instead of a return and an entry.
TEST(ChipExceptions, TheTickRunsFirstAndTheReceiveInterruptTailChains) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    std::vector<Boundary> seen;
    record_boundaries(*node, seen, 16 + 28, 16 + 39);
    node->start();
    node->run_until(from_seconds(3.5));
    // Held in thread mode, not inside a SysTick handler: the tick comes in from there.
    while (chip.reg(Chip::Reg::XPSR) & 0x1FFu)
        node->run_until(node->now() + 1);
    nodetest::LineFeeder feed(*node);
    chip.halt();
    feed.send(node->now(), {0x41});              // a byte the receiver ignores in idle
    node->run_until(node->now() + from_ms(300)); // the tick comes due meanwhile
    seen.clear();
    chip.resume();
    node->run_until(node->now() + from_ms(1));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].exc, 16u + 28);
    EXPECT_TRUE(seen[0].entering);
    EXPECT_EQ(seen[1].exc, 16u + 28);
    EXPECT_FALSE(seen[1].entering);
    EXPECT_EQ(seen[2].exc, 16u + 39);
    EXPECT_TRUE(seen[2].entering);
    EXPECT_EQ(seen[2].sp, seen[0].sp) << "the receive interrupt stacked a frame of its own";
    EXPECT_EQ(seen[2].t - seen[1].t,
              vb::chiptiming::tail_chain_cycles(2) * node->board().cycle_ticks());
    EXPECT_EQ(seen[2].lr, 0xFFFFFFF9u) << "tail-chained from thread mode: returns to thread mode";
}

// PRIMASK set when a handler returns holds the pending interrupt off: no tail-chain; it is taken
// as soon as PRIMASK is cleared again.
TEST(ChipExceptions, PrimaskAtTheReturnHoldsOffTheTailChain) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    std::vector<Boundary> seen;
    bool mask = false;
    chip.on_exception = [&](unsigned exc, bool entering) {
        if (exc != 16 + 28 && exc != 16 + 39)
            return;
        seen.push_back(
            {exc, entering, node->now(), chip.reg(Chip::Reg::SP), chip.reg(Chip::Reg::LR)});
        if (mask && exc == 16 + 28 && entering)
            chip.set_reg(Chip::Reg::PRIMASK, 1); // as a `cpsid i` in the tick's handler would
    };
    node->start();
    node->run_until(from_seconds(3.5));
    nodetest::LineFeeder feed(*node);
    chip.halt();
    feed.send(node->now(), {0x41});
    node->run_until(node->now() + from_ms(300));
    seen.clear();
    mask = true;
    chip.resume();
    node->run_until(node->now() + from_ms(1));
    ASSERT_EQ(seen.size(), 2u) << "the receive interrupt came in with PRIMASK set";
    EXPECT_EQ(seen[0].exc, 16u + 28);
    EXPECT_FALSE(seen[1].entering);
    EXPECT_EQ(chip.reg(Chip::Reg::PRIMASK), 1u);
    const vb::Tick cleared = node->now();
    chip.set_reg(Chip::Reg::PRIMASK, 0);
    node->run_until(node->now() + from_ms(1));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[2].exc, 16u + 39);
    EXPECT_TRUE(seen[2].entering);
    EXPECT_EQ(seen[2].t, cleared + vb::chiptiming::entry_cycles(2) * node->board().cycle_ticks());
    EXPECT_EQ(seen[2].lr, 0xFFFFFFF9u);
}

// What this firmware never does on its own but the core model promises: an interrupt of higher
// priority (USART3 at 0) pre-empts a running handler (SysTick at 15), nested in a frame of its
// own below the handler's, and returns into the handler (EXC_RETURN to handler mode), which
// then finishes and returns to thread mode. The receive interrupt is made pending by hand, as
// a debugger would, at the SysTick handler's first instruction.
TEST(ChipExceptions, AHigherPriorityInterruptPreemptsARunningHandler) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    std::vector<Boundary> seen;
    record_boundaries(*node, seen, 15, 16 + 39);
    node->start();
    node->run_until(from_seconds(3.5));
    const uint32_t systick = sym(chip, "SysTick_Handler");
    bool pended = false;
    chip.set_breakpoint(systick);
    node->on_chip_stop = [&](const Chip::Stop &) {
        chip.clear_breakpoint(systick);
        seen.clear();
        seen.push_back({15, true, node->now(), chip.reg(Chip::Reg::SP), chip.reg(Chip::Reg::LR)});
        const uint32_t usart3 = 1u << (39 - 32);
        pended = chip.write_memory(0xE000E204, &usart3, 4); // NVIC_ISPR1
        chip.resume();
    };
    node->run_until(node->now() + from_ms(1));
    node->on_chip_stop = nullptr;
    ASSERT_TRUE(pended);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].lr, 0xFFFFFFF9u) << "SysTick taken from thread mode";
    EXPECT_EQ(seen[1].exc, 16u + 39);
    EXPECT_TRUE(seen[1].entering) << "the receive interrupt comes in before SysTick returns";
    EXPECT_EQ(seen[1].lr, 0xFFFFFFF1u) << "it returns to handler mode";
    EXPECT_LE(seen[1].sp + 32, seen[0].sp) << "in a frame of its own below the handler's";
    EXPECT_EQ(seen[2].exc, 16u + 39);
    EXPECT_FALSE(seen[2].entering);
    EXPECT_EQ(seen[3].exc, 15u);
    EXPECT_FALSE(seen[3].entering) << "SysTick finishes after it";
}

// SysTick being entered while USART3 becomes pending, at each cycle of the table across and just
// after the entry (late arrival: USART3 taken in SysTick's place, in the same frame, returning to
// thread mode, SysTick tail-chained after it; pre-emption of the handler once it has begun; or
// USART3 waiting for it). In the start-up's 1 s wait, the chip is halted in thread mode with
// SysTick pending: the entry starts as it resumes.
TEST(ChipExceptions, AnInterruptArrivingDuringAnEntryIsTakenByItsPriorityAndMoment) {
    using latecases::Order;
    constexpr unsigned kSysTick = 15, kUsart3 = 16 + 39;
    auto node = chip_node();
    Chip &chip = *node->chip();
    vb::Board &board = node->board();
    std::vector<Boundary> seen;
    record_boundaries(*node, seen, kSysTick, kUsart3);
    auto write8 = [&](uint32_t a, uint8_t v) { ASSERT_TRUE(chip.write_memory(a, &v, 1)); };
    node->start();
    node->run_until(from_ms(100));
    ASSERT_EQ(board.cycle_ticks(), 1u) << "72 MHz";
    ASSERT_EQ(vb::chiptiming::entry_cycles(2), unsigned(latecases::kEntry));
    const vb::Tick ct = board.cycle_ticks();
    for (const latecases::Case &c : latecases::kCases) {
        SCOPED_TRACE(c.what);
        // PRIMASK set (as a `cpsid i` would) for a stretch: a handler under way returns, and
        // SysTick comes pending with nothing taken. Cleared while halted in thread mode.
        chip.halt();
        chip.set_reg(Chip::Reg::PRIMASK, 1);
        chip.resume();
        node->run_until(node->now() + 200);
        chip.halt();
        node->run_until(node->now() + 1);
        ASSERT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 0u) << "halted in thread mode";
        chip.set_reg(Chip::Reg::PRIMASK, 0);
        // AIRCR takes word writes only (with its key); the debugger's memory writes go by bytes.
        ASSERT_TRUE(board.bus().write(0xE000ED0C, 0x05FA0000u | (c.prigroup << 8), 4));
        write8(0xE000E400 + 39, c.usart3_prio); // NVIC_IPR, USART3
        write8(0xE000ED23, c.systick_prio);     // SHPR3, SysTick
        const vb::Tick t0 = node->now();
        const vb::Tick end = t0 + vb::Tick(latecases::kEntry) * ct;
        board.events().at(end + vb::Tick(c.at) * ct, [&board] {
            board.scs().set_irq_line(39, true);
            board.scs().set_irq_line(39, false);
        });
        seen.clear();
        chip.resume();
        node->run_until(t0 + 200);
        // The first entry and the first return of each: a SysTick of higher priority than
        // USART3 comes again and may pre-empt it.
        std::vector<Boundary> got;
        for (const Boundary &b : seen)
            if (std::none_of(got.begin(), got.end(), [&](const Boundary &g) {
                    return g.exc == b.exc && g.entering == b.entering;
                }))
                got.push_back(b);
        ASSERT_EQ(got.size(), 4u);
        std::string order;
        for (const Boundary &b : got)
            order += std::string(b.exc == kSysTick ? "S" : "U") + (b.entering ? "+" : "-");
        const uint32_t from_thread = 0xFFFFFFF9u;
        switch (c.order) {
        case Order::Late:
            EXPECT_EQ(order, "U+U-S+S-");
            EXPECT_EQ(got[0].t, end) << "USART3 entered in SysTick's place, after one entry";
            EXPECT_EQ(got[0].lr, from_thread);
            EXPECT_EQ(got[2].t - got[1].t, vb::chiptiming::tail_chain_cycles(2) * ct);
            EXPECT_EQ(got[2].sp, got[0].sp) << "SysTick runs in the frame the entry stacked";
            EXPECT_EQ(got[2].lr, from_thread);
            break;
        case Order::Nested:
            EXPECT_EQ(order, "S+U+U-S-");
            EXPECT_EQ(got[0].t, end);
            EXPECT_EQ(got[1].lr, 0xFFFFFFF1u) << "USART3 returns into SysTick's handler";
            EXPECT_LE(got[1].sp + 32, got[0].sp);
            break;
        case Order::After:
            EXPECT_EQ(order, "S+S-U+U-");
            EXPECT_EQ(got[0].t, end);
            EXPECT_EQ(got[2].t - got[1].t, vb::chiptiming::tail_chain_cycles(2) * ct);
            break;
        }
    }
}

// Exceptions taken with the engine left in handler mode between them, against the same steps on
// a node whose flash holds an `mrs r0, ipsr` (never run), which makes every entry and return
// write IPSR and xPSR to the engine: registers, RAM, counts, times, each exception boundary and
// the log agree. Cases: frames received (the receive interrupt tail-chains after the tick), a
// handler pre-empted (nested frames, a return to handler mode), the Q flag set in a handler (the
// return clears it), a stacked xPSR whose IPSR was rewritten, frames realigned (SP 4 bytes off
// in thread mode), thread code reading IPSR, thread code branching to the EXC_RETURN range.
TEST(ChipExceptions, HandlerModeLeftInTheEngineIsNeverSeen) {
    constexpr uint32_t kFree = Chip::kFlashBase + 0xFF00; // erased flash, past the image
    auto write = [](Chip &chip, uint32_t a, std::vector<uint16_t> code) {
        ASSERT_TRUE(chip.write_memory(a, code.data(), 2 * code.size()));
    };
    // Waits for thread mode with the tick just returned, halted.
    auto to_thread = [](Node &node) {
        Chip &chip = *node.chip();
        const vb::Tick limit = node.now() + from_ms(1);
        while ((chip.reg(Chip::Reg::XPSR) & 0x1FFu) && node.now() < limit)
            node.run_until(node.now() + 1);
        ASSERT_EQ(chip.reg(Chip::Reg::XPSR) & 0x1FFu, 0u) << "no return to thread mode";
        chip.halt();
    };
    // At the next SysTick handler's first instruction, `what` as a debugger would do it.
    auto at_systick = [](Node &node, std::function<void(Chip &)> what) {
        Chip &chip = *node.chip();
        const uint32_t systick = sym(chip, "SysTick_Handler");
        chip.set_breakpoint(systick);
        node.on_chip_stop = [&chip, systick, what](const Chip::Stop &) {
            chip.clear_breakpoint(systick);
            what(chip);
            chip.resume();
        };
        node.run_until(node.now() + from_ms(2));
        node.on_chip_stop = nullptr;
    };
    struct Case {
        const char *name;
        unsigned shows; // an exception that must come in (or stay stuck) in the case
        std::function<void(Node &)> steps;
    };
    const Case cases[] = {
        {"frames received", 16 + 39,
         [&](Node &node) {
             nodetest::LineFeeder feed(node);
             feed.send(node.now(), {0x41, 0x03, 0x10, 0x41});
             node.run_until(node.now() + from_ms(20));
         }},
        {"a handler pre-empted", 16 + 39,
         [&](Node &node) {
             at_systick(node, [](Chip &chip) {
                 const uint32_t usart3 = 1u << (39 - 32);
                 chip.write_memory(0xE000E204, &usart3, 4); // NVIC_ISPR1
             });
         }},
        {"Q set inside a handler", 15,
         [&](Node &node) {
             at_systick(node, [](Chip &chip) {
                 chip.set_reg(Chip::Reg::XPSR, chip.reg(Chip::Reg::XPSR) | 1u << 27);
             });
         }},
        {"the stacked IPSR rewritten", 15,
         [&](Node &node) {
             at_systick(node, [](Chip &chip) {
                 const uint32_t at = chip.reg(Chip::Reg::SP) + 28;
                 uint32_t xpsr = 0;
                 chip.read_memory(at, &xpsr, 4);
                 xpsr |= 5;
                 chip.write_memory(at, &xpsr, 4);
             });
         }},
        {"frames realigned", 15,
         [&](Node &node) {
             Chip &chip = *node.chip();
             to_thread(node);
             chip.set_reg(Chip::Reg::SP, (chip.reg(Chip::Reg::SP) & ~7u) - 4);
             chip.resume();
             node.run_until(node.now() + from_ms(3));
         }},
        {"thread code reading IPSR", 15,
         [&](Node &node) {
             Chip &chip = *node.chip();
             to_thread(node);
             write(chip, kFree + 0x10, {0xF3EF, 0x8005, 0xE7FE}); // mrs r0, ipsr; b .
             chip.set_reg(Chip::Reg::R0, 0x55);
             chip.set_reg(Chip::Reg::PC, kFree + 0x10);
             chip.resume();
             node.run_until(node.now() + from_ms(1));
             EXPECT_EQ(chip.reg(Chip::Reg::R0), 0u);
         }},
        {"thread code branching to the EXC_RETURN range", 3,
         [&](Node &node) {
             Chip &chip = *node.chip();
             to_thread(node);
             write(chip, kFree + 0x20, {0x4700}); // bx r0
             chip.set_reg(Chip::Reg::R0, 0xFF000001u);
             chip.set_reg(Chip::Reg::PC, kFree + 0x20);
             chip.resume();
             node.run_until(node.now() + from_ms(1));
             EXPECT_EQ(chip.stuck_exception(), 3u);
         }},
    };
    struct Seen {
        std::vector<Boundary> boundaries;
        std::vector<uint32_t> regs;
        std::vector<uint8_t> ram;
        uint64_t instructions = 0, exceptions = 0;
        vb::Tick now = 0;
        std::string log;
    };
    auto run = [&](const Case &c, bool full) {
        Seen s;
        auto node = chip_node();
        Chip &chip = *node->chip();
        uint16_t erased[2] = {};
        EXPECT_TRUE(chip.read_memory(kFree, erased, 4));
        EXPECT_EQ(erased[0] & erased[1], 0xFFFFu) << "the free flash holds code";
        if (full)
            write(chip, kFree, {0xF3EF, 0x8005}); // mrs r0, ipsr
        chip.on_exception = [&](unsigned exc, bool entering) {
            s.boundaries.push_back(
                {exc, entering, node->now(), chip.reg(Chip::Reg::SP), chip.reg(Chip::Reg::LR)});
        };
        node->start();
        node->run_until(from_ms(200)); // in the start-up's wait, the receiver on
        s.boundaries.clear();
        c.steps(*node);
        for (unsigned r = 0; r <= static_cast<unsigned>(Chip::Reg::PRIMASK); ++r)
            s.regs.push_back(chip.reg(static_cast<Chip::Reg>(r)));
        s.ram.resize(Chip::kRamSize);
        EXPECT_TRUE(chip.read_memory(Chip::kRamBase, s.ram.data(), s.ram.size()));
        s.instructions = chip.instructions();
        s.exceptions = node->board().exceptions_taken();
        s.now = node->now();
        s.log = node->board().log().dump();
        chip.on_exception = nullptr;
        return s;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Seen quick = run(c, false), full = run(c, true);
        ASSERT_TRUE(std::any_of(quick.boundaries.begin(), quick.boundaries.end(),
                                [&](const Boundary &b) { return b.exc == c.shows; }));
        ASSERT_EQ(quick.boundaries.size(), full.boundaries.size());
        for (size_t k = 0; k < quick.boundaries.size(); ++k) {
            const Boundary &q = quick.boundaries[k], &f = full.boundaries[k];
            SCOPED_TRACE(k);
            EXPECT_EQ(q.exc, f.exc);
            EXPECT_EQ(q.entering, f.entering);
            EXPECT_EQ(q.t, f.t);
            EXPECT_EQ(q.sp, f.sp);
            EXPECT_EQ(q.lr, f.lr);
        }
        EXPECT_EQ(quick.regs, full.regs);
        EXPECT_TRUE(quick.ram == full.ram) << "RAM differs";
        EXPECT_EQ(quick.instructions, full.instructions);
        EXPECT_EQ(quick.exceptions, full.exceptions);
        EXPECT_EQ(quick.now, full.now);
        EXPECT_EQ(quick.log, full.log);
    }
}

// An interrupt comes in at the first instruction boundary at or after the moment it falls due:
// at each SysTick entry (a breakpoint on its handler), the counter tells how long ago it
// wrapped, which must be the entry cost and less than the cycles of the instruction it fell in.
TEST(ChipTiming, InterruptsComeInAtTheBoundaryWhereTheyFallDue) {
    auto node = chip_node();
    Chip &chip = *node->chip();
    node->start();
    node->run_until(from_ms(900)); // in the start-up's 1 s wait
    const uint32_t handler = sym(chip, "SysTick_Handler");
    uint32_t load = 0, ctrl = 0;
    ASSERT_TRUE(chip.read_memory(0xE000E014, &load, 4));
    ASSERT_TRUE(chip.read_memory(0xE000E010, &ctrl, 4));
    ASSERT_TRUE(ctrl & 4u) << "SysTick on the core clock";
    ASSERT_EQ(node->board().cycle_ticks(), 1u) << "72 MHz";
    const vb::Tick entry = vb::chiptiming::entry_cycles(2);
    std::set<vb::Tick> latencies;
    chip.set_breakpoint(handler);
    for (int i = 0; i < 200; ++i) {
        const Chip::Stop s = chip.run_until(node->now() + from_ms(1));
        ASSERT_EQ(s.reason, Chip::Stop::Reason::Breakpoint);
        uint32_t val = 0;
        ASSERT_TRUE(chip.read_memory(0xE000E018, &val, 4));
        // The counter reaches 0 when the interrupt falls due and reloads LOAD one clock later.
        const vb::Tick since_wrap = load - val + 1;
        ASSERT_GE(since_wrap, entry);
        latencies.insert(since_wrap - entry);
        chip.resume();
        // Now and then a stretch without the breakpoint: the entries catch the main context at
        // many different points.
        if (i % 2) {
            chip.clear_breakpoint(handler);
            node->run_until(node->now() + vb::Tick(37 * i));
            chip.set_breakpoint(handler);
        }
    }
    // The longest instruction of the loop it interrupts is a taken branch with its refill at two
    // wait states (4 cycles): it can be entered at most 3 cycles late.
    for (vb::Tick l : latencies)
        EXPECT_LE(l, 3u) << "SysTick taken " << l << " ticks after the boundary it fell due at";
    EXPECT_EQ(*latencies.begin(), 0u);
}

// The chip's own figure: the deepest stack through start-up, a delivered frame and a button
// frame, from the RAM painted at reset. Printed beside the static estimate of the image check.
TEST(ChipFigures, StackDepthMeasuredFromPaintedRam) {
    auto node = chip_node();
    nodetest::LineFeeder feed(*node);
    node->start();
    feed.send(from_seconds(3.5), nodetest::frame(1, 3, "ABCDEFGHIJKLMN"));
    node->click(Node::Button::BTN1, from_seconds(3.7), from_ms(60));
    node->run_until(from_seconds(4.0));
    Chip &chip = *node->chip();
    const uint32_t depth = chip.stack_depth();
    std::printf("chip node 3: deepest stack %u bytes (measured by painting RAM at reset), %llu "
                "instructions, %llu exceptions in 4 s\n",
                depth, static_cast<unsigned long long>(chip.instructions()),
                static_cast<unsigned long long>(node->board().exceptions_taken()));
    EXPECT_GT(depth, 32u);
    EXPECT_LT(depth, 1024u) << "beyond the 1 KiB reserved for the stack";
    EXPECT_EQ(chip.bus_faults(), 0u);
}

} // namespace
