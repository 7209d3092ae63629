// The GPIO ports through the bus: pin levels from mode, latch and what is attached, the
// set/reset registers, two drivers on a pin, and listeners.
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace modeltest;

// --- GPIO -------------------------------------------------------------------------------------

TEST_F(ModelTest, PinLevelFollowsModeLatchAndWhatIsAttached) {
    using vb::Drive;
    struct Row {
        const char *name;
        // The pin's four configuration bits: mode in the lower two, type in the upper two. With
        // 0x8, a pulled input, odr picks the direction: 1 up, 0 down.
        uint32_t nibble;
        bool odr;
        Drive ext;
        // Level offered by the peripheral. It counts only in the alternate modes, whose rows give
        // the latch the opposite value where the peripheral is high or low, so reading the wrong
        // source fails.
        bool alt;
        bool idr;
        size_t fights; // "two drivers" entries
    } rows[] = {
        {"floating, nothing on it", 0x4, false, Drive::None, true, false, 0},
        {"floating, driven high", 0x4, false, Drive::High, true, true, 0},
        {"pull-up", 0x8, true, Drive::None, true, true, 0},
        {"pull-down", 0x8, false, Drive::None, true, false, 0},
        {"pull-up, pressed to ground", 0x8, true, Drive::Low, true, false, 0},
        {"push-pull high", 0x2, true, Drive::None, true, true, 0},
        {"push-pull low", 0x2, false, Drive::None, true, false, 0},
        {"push-pull low against a high driver", 0x2, false, Drive::High, true, false, 1},
        {"open-drain released", 0x6, true, Drive::None, true, false, 0},
        {"open-drain released, driven high", 0x6, true, Drive::High, true, true, 0},
        {"open-drain low beside another low", 0x6, false, Drive::Low, true, false, 0},
        {"open-drain low against a high driver", 0x6, false, Drive::High, true, false, 1},
        {"alternate push-pull, peripheral high", 0xA, false, Drive::None, true, true, 0},
        {"alternate push-pull, peripheral low", 0xA, true, Drive::None, false, false, 0},
        {"alternate open-drain, peripheral low", 0xE, true, Drive::None, false, false, 0},
        {"analog input reads 0", 0x0, false, Drive::High, true, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new board for each row, so neither latch nor log entries carry over.
        vb::Board b(model_options());
        b.bus_write(kRccApb2Enr, kApb2IopA, 4);
        vb::GpioPort &a = b.gpio('A');
        a.set_external(3, r.ext);
        a.set_alternate(3, r.alt);
        // The latch is set before the mode. In the other order, the row "open-drain released,
        // driven high" would first pull low with the reset latch of 0 and log a fight it expects
        // not to have. Bit 19 is the reset bit of pin 3 (16 + 3).
        b.bus_write(kGpioA + kBsrr, r.odr ? (1u << 3) : (1u << 19), 4);
        // Pin 3's field is bits 12 to 15; the other seven pins stay floating inputs.
        b.bus_write(kGpioA + kCrl, (0x44444444u & ~(0xFu << 12)) | (r.nibble << 12), 4);
        EXPECT_EQ(bool(b.bus_read(kGpioA + kIdr, 4) & (1u << 3)), r.idr);
        EXPECT_EQ(b.log().count("two drivers on PA3"), r.fights) << b.log().dump();
    }
}

TEST_F(ModelTest, SetResetRegistersChangeOnlyTheirPinsAndSetWins) {
    wr(kRccApb2Enr, kApb2IopB);
    wr(kGpioB + kOdr, 0x00F0);
    // Pin 2 is both set and reset in one write. From 0xF0, resetting pin 4 gives 0xE0, and setting
    // 1 and 2 gives 0xE6.
    wr(kGpioB + kBsrr, (1u << 1) | (1u << (16 + 4)) | (1u << 2) | (1u << (16 + 2)));
    EXPECT_EQ(rd(kGpioB + kOdr), 0x00E6u); // 1 and 2 set (set beats reset), 4 reset
    wr(kGpioB + kBrr, 1u << 7);
    EXPECT_EQ(rd(kGpioB + kOdr), 0x0066u);
    // Bit 5 of the upper halfword is bit 21 of the register, which resets pin 5: 0x66 becomes
    // 0x46.
    board.bus_write(kGpioB + kBsrr + 2, 1u << 5, 2); // upper half alone: reset
    EXPECT_EQ(rd(kGpioB + kOdr), 0x0046u);
    EXPECT_EQ(rd(kGpioB + kBsrr), 0u); // write-only
}

TEST_F(ModelTest, TwoDriversAreLoggedOncePerEpisode) {
    wr(kRccApb2Enr, kApb2IopB);
    vb::GpioPort &b = board.gpio('B');
    b.set_external(11, vb::Drive::High);
    // The episode opens here, with the latch still low against the high driver. The two latch
    // writes that follow change the output but add no entry.
    pin_mode(kGpioB, 11, 0x2); // output while the line is driven
    wr(kGpioB + kBsrr, 1u << 11);
    wr(kGpioB + kBsrr, 1u << 27);
    EXPECT_EQ(logged("two drivers on PB11"), 1u) << board.log().dump();
    // Releasing the line ends the episode. The next driver is low, like the latch, yet counts as a
    // second one: a push-pull output conflicts with another driver even at the same level.
    b.set_external(11, vb::Drive::None);
    b.set_external(11, vb::Drive::Low);
    EXPECT_EQ(logged("two drivers on PB11"), 2u);
}

TEST_F(ModelTest, ListenersSeeChangesInOrderIncludingThoseTheyCause) {
    wr(kRccApb2Enr, kApb2IopA);
    vb::GpioPort &a = board.gpio('A');
    std::vector<std::string> trace;
    // Watches pins 0 and 1, and raises pin 1 from inside its own call for pin 0.
    a.on_change(0x3, [&](unsigned pin, bool level) {
        trace.push_back("first " + std::to_string(pin) + "=" + std::to_string(level));
        if (pin == 0 && level)
            a.set_external(1, vb::Drive::High); // reacts at once, like a part on the bus
    });
    // Watches pin 0 alone, so pin 1's change adds no "second" entry. The suffix records whether
    // pin 1 is already high when this call comes.
    a.on_change(0x1, [&](unsigned pin, bool level) {
        trace.push_back("second " + std::to_string(pin) + "=" + std::to_string(level) +
                        (a.level(1) ? " (1 high)" : ""));
    });
    pin_mode(kGpioA, 0, 0x2);
    wr(kGpioA + kBsrr, 1u << 0);
    wr(kGpioA + kBsrr, 1u << 0); // no change, no call
    // The nested change takes effect at once, but its call waits until both listeners have heard
    // of pin 0.
    const std::vector<std::string> expected{"first 0=1", "second 0=1 (1 high)", "first 1=1"};
    EXPECT_EQ(trace, expected);
}

} // namespace
