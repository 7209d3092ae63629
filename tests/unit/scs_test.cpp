// The system control space's registers through the bus: the NVIC's set/clear pairs and byte-wide
// priorities, the SysTick's flag and counter, ICSR, AIRCR's key, STIR, and the holes between.
#include "model_fixture.h"

#include <string>

namespace {

using modeltest::ModelTest;

// Each is the first register of its group. In the enable and pending groups a word covers 32
// interrupts, so +4 is IRQ 32 to 63 and +8 starts at 64. In the priority group each interrupt has
// one byte, so the offset is the IRQ number.
constexpr uint32_t kIser = NVIC_ISER_ADDR, kIcer = NVIC_ICER_ADDR, kIspr = NVIC_ISPR_ADDR,
                   kIcpr = NVIC_ICPR_ADDR, kIpr = NVIC_IPR_ADDR;
constexpr uint32_t kStCtrl = SysTick_CTRL_ADDR, kStLoad = SysTick_LOAD_ADDR,
                   kStVal = SysTick_VAL_ADDR, kStCalib = SysTick_CALIB_ADDR;
constexpr uint32_t kCpuid = SCB_CPUID_ADDR, kIcsr = SCB_ICSR_ADDR, kAircr = SCB_AIRCR_ADDR,
                   kShpr3 = SCB_SHPR3_ADDR, kStir = SCS_BASE + 0xF00;

class ScsTest : public ModelTest {
  protected:
    vb::Scs &scs() { return board.scs(); }
    // Reads a register without the side effects that `rd` has, such as clearing the SysTick's
    // count flag. A refused peek fails the test and gives 0.
    uint32_t peek(uint32_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(board.bus().peek(addr, 4, v));
        return v;
    }
};

// Every row starts from bits 2, 4 and 16. Enabling with 0x6 adds bit 1 and leaves bit 2 set,
// giving 0x10016. A byte or half-word written at offset 6 reaches bits 16 upwards, so a 1 there
// clears bit 16 alone and leaves 0x14.
TEST_F(ScsTest, EnableAndPendingPairsSetAndClearOnlyTheBitsWrittenOne) {
    struct Case {
        const char *what;
        uint32_t set, clear, addr, value;
        unsigned size;
        uint32_t after;
    } cases[] = {
        {"enable", kIser, kIcer, kIser + 4, 0x0000'0006, 4, 0x0001'0016},
        {"disable", kIser, kIcer, kIcer + 4, 0x0000'0011, 4, 0x0001'0004},
        {"disable by byte", kIser, kIcer, kIcer + 6, 0x01, 1, 0x0000'0014},
        {"pend", kIspr, kIcpr, kIspr + 4, 0x0000'0100, 4, 0x0001'0114},
        {"unpend by half-word", kIspr, kIcpr, kIcpr + 6, 0x0001, 2, 0x0000'0014},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wr(c.set + 4, 0x0001'0014); // IRQ 34, 36 and 48
        board.bus_write(c.addr, c.value, c.size);
        EXPECT_EQ(rd(c.set + 4), c.after);
        EXPECT_EQ(rd(c.clear + 4), c.after) << "the clear address reads the same bits";
        // Empties the word for the next row. Writing the set register only adds bits, so leftovers
        // would otherwise carry over.
        wr(c.clear + 4, 0xFFFF'FFFF);
        EXPECT_EQ(rd(c.set + 4), 0u);
    }
    wr(kIser + 8, 0xFFFF'FFFF);
    EXPECT_EQ(rd(kIser + 8), 0xFu) << "IRQ 64..67 are the last";
    EXPECT_TRUE(scs().irq_enabled(67));
}

TEST_F(ScsTest, PrioritiesAreBytesOfFourBits) {
    wr(kIpr + 8, 0x4433'2211); // IRQ 8..11
    // Only the upper four bits of each byte are kept: 0x11 reads back as 0x10, and the lowest byte
    // belongs to IRQ 8.
    EXPECT_EQ(rd(kIpr + 8), 0x4030'2010u);
    board.bus_write(kIpr + 9, 0xFF, 1);
    EXPECT_EQ(scs().priority_field(vb::kIrqBase + 9), 0xF0u);
    EXPECT_EQ(scs().priority_field(vb::kIrqBase + 8), 0x10u) << "its neighbours keep theirs";
    EXPECT_EQ(scs().priority_field(vb::kIrqBase + 10), 0x30u);
    // The low byte goes to the lower address: 0xB0 to IRQ 66 and 0xA0 to IRQ 67.
    board.bus_write(kIpr + 66, 0xA0B0, 2);
    EXPECT_EQ(scs().priority_field(vb::kIrqBase + 66), 0xB0u);
    EXPECT_EQ(scs().priority_field(vb::kIrqBase + 67), 0xA0u);
    board.bus_write(kShpr3 + 3, 0xC5, 1);
    EXPECT_EQ(scs().priority_field(vb::kSysTickException), 0xC0u);
    // With grouping 0 only the lowest bit is left out of the group priority, so 0xC0 becomes 0x60.
    EXPECT_EQ(scs().group_priority(vb::kSysTickException), 0xC0 >> 1) << "grouping 0";
    EXPECT_EQ(rd(kIpr + 68), 0u);
    EXPECT_EQ(logged("read of unimplemented register at offset 0x00000444"), 1u)
        << "past the last IRQ's priority";
}

TEST_F(ScsTest, SysTickCountFlagIsClearedByAReadOrAWriteToTheCounterButNotByAPeek) {
    wr(kStLoad, 99);
    wr(kStVal, 0);
    // The reload value of 99 makes a period of 100 cycles, and the counter is cleared before it is
    // enabled.
    wr(kStCtrl, 5); // on the core clock, no interrupt
    EXPECT_EQ(rd(kStCtrl), 5u) << "not wrapped yet";
    const uint32_t v1 = rd(kStVal), v2 = rd(kStVal);
    EXPECT_LT(v2, v1) << "the counter counts down";
    EXPECT_LE(v1, 99u);
    // 200 cycles are two whole periods, so the counter is sure to have wrapped.
    run_to(board.now() + 200 * board.cycle_ticks());
    EXPECT_EQ(peek(kStCtrl), 5u | SysTick_CTRL_COUNTFLAG);
    EXPECT_EQ(peek(kStCtrl), 5u | SysTick_CTRL_COUNTFLAG) << "a peek leaves the flag";
    EXPECT_EQ(rd(kStCtrl), 5u | SysTick_CTRL_COUNTFLAG);
    EXPECT_EQ(rd(kStCtrl), 5u) << "the read cleared it";
    run_to(board.now() + 200 * board.cycle_ticks());
    // The value is irrelevant: any write clears the counter and its flag.
    wr(kStVal, 12345);
    EXPECT_EQ(rd(kStCtrl), 5u) << "a write to the counter cleared it";
    EXPECT_EQ(rd(kStCalib), 0x0000'2328u);
    EXPECT_EQ(rd(kCpuid), 0x411F'C231u);
}

TEST_F(ScsTest, IcsrPendsAndClearsTheSysTickAndNamesWhatIsPending) {
    board.set_primask(true); // what is pended stays pending
    EXPECT_EQ(rd(kIcsr), 0u);
    wr(kIcsr, 1u << 26); // PENDSTSET
    // Bits 12 upwards name the pending exception, 15 for the SysTick. Bit 22 stays clear because
    // it stands for interrupts only.
    EXPECT_EQ(rd(kIcsr), (1u << 26) | (15u << 12));
    wr(kIcsr, 1u << 25); // PENDSTCLR
    EXPECT_EQ(rd(kIcsr), 0u);
    wr(kIspr, 1u << 3); // pending but not enabled: ISRPENDING, nothing to take
    EXPECT_EQ(rd(kIcsr), 1u << 22);
    wr(kIser, 1u << 3);
    // Once enabled, the same pending interrupt is also named, as exception 16 + 3 = 19.
    EXPECT_EQ(rd(kIcsr), (1u << 22) | ((vb::kIrqBase + 3) << 12));
}

TEST_F(ScsTest, AircrTakesItsKeyFromTheWriteItself) {
    // The key reads back as 0xFA05 but must be written as 0x05FA, so writing back a value just
    // read would be refused.
    EXPECT_EQ(rd(kAircr), 0xFA05'0000u);
    wr(kAircr, 0x05FA'0500);
    EXPECT_EQ(rd(kAircr), 0xFA05'0500u);
    EXPECT_EQ(scs().prigroup(), 5u);
    // Both writes ask for grouping 3 without the key. The grouping stays 5 and each attempt is
    // logged.
    wr(kAircr, 0x0000'0300);
    board.bus_write(kAircr, 0x0300, 2); // the low half alone carries no key
    EXPECT_EQ(scs().prigroup(), 5u);
    EXPECT_EQ(logged("AIRCR written without its key"), 2u);
    board.bus_write(kAircr + 2, 0x05FA, 2); // the key with nothing else: grouping kept
    EXPECT_EQ(scs().prigroup(), 5u);
    EXPECT_EQ(logged("AIRCR written without its key"), 2u);
}

TEST_F(ScsTest, StirPendsTheInterruptItNamesAndHolesAreLogged) {
    wr(kStir, 37);
    EXPECT_TRUE(scs().irq_pending(37));
    // IRQ 37 is bit 5 of the second word, since 37 - 32 = 5.
    EXPECT_EQ(rd(kIspr + 4), 1u << 5);
    wr(kStir, 68); // no such interrupt
    EXPECT_EQ(rd(kIspr + 8), 0u);
    wr(SCS_BASE + 0x500, 1);
    EXPECT_EQ(logged("write to unimplemented register at offset 0x00000500"), 1u);
    EXPECT_EQ(rd(SCS_BASE + 0x10C), 0u) << "between ISER and ICER";
    EXPECT_EQ(logged("read of unimplemented register at offset 0x0000010C"), 1u);
}

} // namespace
