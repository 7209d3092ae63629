// USART3 through the bus and on its lines: flags, frame timing, loopback, reception with its
// errors, the pins' modes, the interrupt line, running ahead of the line, and the receiver's
// tolerance to clock error.
#include "model_fixture.h"
#include "vboard/serial_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace modeltest;

// --- USART ------------------------------------------------------------------------------------

class UsartTest : public ModelTest {
  protected:
    void SetUp() override {
        wr(kRccApb2Enr, kApb2IopB | kApb2Afio);
        wr(kRccApb1Enr, kApb1Usart3);
        pin_mode(kGpioB, 10, 0x9); // alternate push-pull, 10 MHz
        board.usart3().on_tx_byte = [this](Tick t, uint8_t b, Tick) {
            tx_starts.push_back(t);
            tx_bytes.push_back(b);
        };
        board.usart3().on_rx_byte = [this](Tick, uint8_t b, bool ne, bool fe, bool ore) {
            rx.push_back(Rx{b, ne, fe, ore});
        };
    }
    // The port at 9600 baud from the 8 MHz reset clock, past the idle frame that enabling the
    // transmitter sends; no status read done.
    void open(uint32_t cr1 = kUe | kTe | kRe) {
        wr(kCr1, kUe);
        wr(kCr1, cr1);
        wr(kBrrReg, kBrr9600At8MHz);
        run_to(board.now() + vb::from_ms(2));
        bit = board.usart3().bit_ticks();
    }
    struct Rx {
        uint8_t byte;
        bool ne, fe, ore;
    };
    Tick bit = 0;
    std::vector<Tick> tx_starts;
    std::vector<uint8_t> tx_bytes;
    std::vector<Rx> rx;
    static constexpr Tick kMargin = 200; // a few bus accesses at 8 MHz
};

TEST_F(UsartTest, TcStaysSetForTheFirstByteAfterResetAndCoversBackToBackBytes) {
    open();
    ASSERT_EQ(bit, 833u * 9);
    wr(kDr, 0x31); // no status read since reset
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), kTc | kTxe) << "moved to the shifter, TC untouched";
    wr(kDr, 0x32); // after a status read: clears TC, waits in the data register
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), 0u);
    ASSERT_EQ(tx_starts.size(), 1u);
    const Tick t1 = tx_starts[0];

    run_to(t1 + 10 * bit - kMargin);
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), 0u);
    run_to(t1 + 10 * bit + kMargin);
    EXPECT_EQ(rd(kSr) & (kTc | kTxe), kTxe);
    ASSERT_EQ(tx_starts.size(), 2u);
    EXPECT_EQ(tx_starts[1], t1 + 10 * bit) << "second byte follows without a gap";

    run_to(t1 + 20 * bit - kMargin);
    EXPECT_FALSE(rd(kSr) & kTc);
    run_to(t1 + 20 * bit + kMargin);
    EXPECT_TRUE(rd(kSr) & kTc) << "set once both bytes have left the line";
    EXPECT_EQ(tx_bytes, (std::vector<uint8_t>{0x31, 0x32}));
}

TEST_F(UsartTest, TcClearsByWritingZeroAndNotWithoutAFreshStatusRead) {
    open();
    wr(kSr, ~kTc);
    EXPECT_FALSE(rd(kSr) & kTc);
    wr(kDr, 0x41);
    run_to(board.now() + 11 * bit);
    EXPECT_TRUE(rd(kSr) & kTc);
    // TC was read as set, then a byte is written: the sequence clears it.
    wr(kDr, 0x42);
    EXPECT_FALSE(rd(kSr) & kTc);
    run_to(board.now() + 11 * bit);
    // TC set again, no status read since: the next write leaves it set.
    wr(kDr, 0x43);
    EXPECT_TRUE(rd(kSr) & kTc);
}

TEST_F(UsartTest, FrameGoesOutOnTheLineAndThePin) {
    open();
    std::vector<std::pair<Tick, bool>> pin;
    board.gpio('B').on_change(1u << 10,
                              [&](unsigned, bool level) { pin.emplace_back(board.now(), level); });
    wr(kDr, 0xA5);
    const Tick t = tx_starts.at(0);
    const vb::SerialLine &line = board.usart3().tx_line();
    EXPECT_TRUE(line.level_at(t - 1));
    EXPECT_FALSE(line.level_at(t + bit / 2)) << "start bit";
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(line.level_at(t + (k + 1) * bit + bit / 2), bool((0xA5 >> k) & 1)) << k;
    EXPECT_TRUE(line.level_at(t + 9 * bit + bit / 2)) << "stop bit";

    run_to(t + 11 * bit);
    // 0xA5 LSB first between start and stop: 0 1 0 1 0 0 1 0 1 1 -> 8 level changes.
    ASSERT_EQ(pin.size(), 8u);
    for (const auto &[when, level] : pin) {
        EXPECT_EQ(level, line.level_at(when));
        EXPECT_NE(line.level_at(when - board.cycle_ticks()), level) << "pin changes with line";
    }
}

TEST_F(UsartTest, DataWrittenWhileTheBufferIsFullOverwritesItAndIsLogged) {
    open();
    wr(kDr, 0x01); // to the shifter
    wr(kDr, 0x02); // waits
    wr(kDr, 0x03); // replaces 0x02
    run_to(board.now() + 25 * bit);
    EXPECT_EQ(tx_bytes, (std::vector<uint8_t>{0x01, 0x03}));
    EXPECT_EQ(logged("overwritten"), 1u) << board.log().dump();
}

TEST_F(UsartTest, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    wr(kCr1, kUe);
    wr(kBrrReg, kBrr9600At8MHz);
    wr(kCr1, kUe | kTe);
    const Tick enabled = board.now();
    wr(kDr, 0x55);
    EXPECT_FALSE(rd(kSr) & kTxe) << "the byte waits behind the idle frame";
    run_to(enabled + 11 * board.usart3().bit_ticks());
    ASSERT_EQ(tx_starts.size(), 1u);
    EXPECT_EQ(tx_starts[0], enabled + 10 * board.usart3().bit_ticks());
}

TEST_F(UsartTest, LoopbackCarriesEveryFrameFormat) {
    struct Row {
        const char *name;
        uint32_t cr1, stop, written, read;
        unsigned bits; // frame length in bits
    } rows[] = {
        {"8N1", 0, 0, 0xA5, 0xA5, 10},          {"9N1", kM, 0, 0x1A5, 0x1A5, 11},
        {"8E1", kM | kPce, 0, 0xA7, 0x1A7, 11}, // five ones: parity bit 1
        {"7O1", kPce | kPs, 0, 0x05, 0x85, 10}, // two ones: odd parity bit 1
        {"8N2", 0, 2u << 12, 0x3C, 0x3C, 11},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vb::Board b(model_options());
        vb::Usart &u = b.usart3();
        vb::SerialLine &rxl = u.rx_line();
        const auto src = rxl.add_source();
        u.tx_line().on_edge([&rxl, src](Tick t, bool level) { rxl.drive(src, t, level); });
        Tick start = 0;
        u.on_tx_byte = [&](Tick t, uint8_t, Tick) { start = t; };
        b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
        b.bus_write(kRccApb2Enr, kApb2IopB, 4);
        b.bus_write(kGpioB + kCrh, 0x44444944, 4); // PB10 alternate push-pull, PB11 floating
        b.bus_write(kCr2, r.stop, 4);
        b.bus_write(kCr1, kUe | kTe | kRe | r.cr1, 4);
        b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
        b.run_for(vb::from_ms(3));
        b.bus_read(kSr, 4);
        b.bus_write(kDr, r.written, 4);
        const Tick bt = u.bit_ticks();
        b.run_until(start + r.bits * bt - kMargin);
        EXPECT_FALSE(b.bus_read(kSr, 4) & kTc);
        b.run_until(start + r.bits * bt + kMargin);
        const uint32_t sr = b.bus_read(kSr, 4);
        EXPECT_TRUE(sr & kTc);
        EXPECT_EQ(sr & (kRxne | kPe | kFe | kNe), kRxne);
        EXPECT_EQ(b.bus_read(kDr, 4), r.read);
    }
}

TEST_F(UsartTest, ReceivedByteIsReadyAfterTheStopBitsMiddle) {
    open();
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick t0 = board.now() + 1000;
    peer.send(t0, 0x41); // announced whole, ahead of time
    run_to(t0 + 9 * bit + bit / 2);
    EXPECT_FALSE(rd(kSr) & kRxne);
    run_to(t0 + 9 * bit + bit * 3 / 4);
    EXPECT_EQ(rd(kSr) & (kRxne | kNe | kFe | kOre), kRxne);
    EXPECT_EQ(rd(kDr), 0x41u);
    EXPECT_FALSE(rd(kSr) & kRxne) << "cleared by the data read";
}

TEST_F(UsartTest, OverrunKeepsTheUnreadByteUntilStatusThenDataRead) {
    open();
    EXPECT_FALSE(rd(kSr) & kOre);
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick end = peer.send(board.now(), 0x41);
    peer.send(end, 0x42);
    run_to(end + 11 * bit);
    EXPECT_EQ(logged("overrun"), 1u) << board.log().dump();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_TRUE(rx[1].ore);

    EXPECT_EQ(rd(kDr), 0x41u) << "the unread byte stays, the new one is lost";
    EXPECT_EQ(rd(kSr) & (kRxne | kOre), kOre) << "a data read alone leaves the overrun";
    EXPECT_EQ(rd(kDr), 0x41u);
    EXPECT_EQ(rd(kSr) & (kRxne | kOre), 0u) << "status read, then data read: cleared";

    peer.send(board.now(), 0x43);
    run_to(board.now() + 11 * bit);
    EXPECT_EQ(rd(kDr), 0x43u) << "reception goes on";
}

TEST_F(UsartTest, BaudMismatchGivesNoiseThenFramingErrors) {
    struct Row {
        double sender_faster_pct;
        bool byte_ok, ne, fe;
    } rows[] = {
        {0, true, false, false},  {3, true, false, false}, {-3, true, false, false},
        {4.5, true, true, false}, {8, false, true, true},  {-8, false, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("sender " + std::to_string(r.sender_faster_pct) + " % fast");
        rx.clear();
        const Tick sbit = static_cast<Tick>(double(833 * 9) / (1 + r.sender_faster_pct / 100));
        open();
        vb::UartSender peer(board.usart3().rx_line(), sbit);
        const Tick end = peer.send(board.now() + 1000, 0x55);
        peer.send(end, 0x55); // back to back, as a frame's bytes come
        run_to(end + 12 * bit);
        rd(kSr);
        rd(kDr);
        ASSERT_FALSE(rx.empty());
        EXPECT_EQ(rx[0].byte == 0x55, r.byte_ok) << int(rx[0].byte);
        EXPECT_EQ(rx[0].ne, r.ne);
        EXPECT_EQ(rx[0].fe, r.fe);
        if (r.sender_faster_pct == 0 || r.sender_faster_pct == 3) {
            ASSERT_EQ(rx.size(), 2u);
            EXPECT_EQ(rx[1].byte, 0x55);
        }
    }
}

TEST_F(UsartTest, GlitchIsAFalseStartAndTheNextByteIsReceived) {
    open();
    vb::SerialLine &line = board.usart3().rx_line();
    const auto glitch = line.add_source();
    const Tick t = board.now() + 1000;
    line.drive(glitch, t, false);
    line.drive(glitch, t + bit * 3 / 16, true);
    vb::UartSender peer(line, bit);
    peer.send(t + 2 * bit, 0x5A);
    run_to(t + 13 * bit);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].byte, 0x5A);
    EXPECT_FALSE(rx[0].ne || rx[0].fe);
}

TEST_F(UsartTest, EdgesFromThePastAreStillReceived) {
    open();
    run_to(board.now() + vb::from_ms(5)); // the receiver has been on for a while
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick now = board.now();
    peer.send(now - vb::from_us(2500), 0x11); // whole frame already over
    peer.send(now - vb::from_us(500), 0x22);  // started half a millisecond ago
    EXPECT_TRUE(rd(kSr) & kRxne);
    EXPECT_EQ(rd(kDr), 0x11u);
    run_to(now + vb::from_ms(1));
    EXPECT_TRUE(rd(kSr) & kRxne);
    EXPECT_EQ(rd(kDr), 0x22u);
    EXPECT_EQ(logged("overrun"), 0u);
}

// The pins decide what reaches the line: TX only as an alternate-function output, RX only
// through an input stage that analog mode switches off (it reads 0).
TEST_F(UsartTest, TxPinNotInAlternateFunctionModeKeepsTheByteOffTheLine) {
    for (const uint32_t mode : {0x1u, 0x4u}) { // general push-pull output; floating input
        SCOPED_TRACE("PB10 mode nibble " + std::to_string(mode));
        pin_mode(kGpioB, 10, mode);
        open();
        wr(kDr, 0x00);
        const Tick t = tx_starts.back();
        const vb::SerialLine &line = board.usart3().tx_line();
        for (unsigned b = 0; b < 10; ++b)
            EXPECT_TRUE(line.level_at(t + b * bit + bit / 2)) << "bit " << b;
        run_to(t + 11 * bit);
        EXPECT_EQ(logged("does not reach the line"), 1u) << board.log().dump();
    }
}

TEST_F(UsartTest, RxPinInAnalogModeShowsTheReceiverALowLine) {
    pin_mode(kGpioB, 11, 0x0);
    open();
    vb::UartSender peer(board.usart3().rx_line(), bit);
    peer.send(board.now() + 1000, 0x55);
    run_to(board.now() + 12 * bit);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].byte, 0x00);
    EXPECT_TRUE(rx[0].fe);
    EXPECT_EQ(logged("analog mode"), 1u) << board.log().dump();
    pin_mode(kGpioB, 11, 0x4); // floating input again: the link is back
    peer.send(board.now() + 1000, 0x55);
    run_to(board.now() + 12 * bit);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].byte, 0x55);
    EXPECT_FALSE(rx[1].fe);
}

TEST_F(UsartTest, BytesArrivingWhileTheReceiverIsOffAreLoggedNotReceived) {
    open(kUe | kTe);
    vb::UartSender peer(board.usart3().rx_line(), bit);
    peer.send(board.now(), 0x41);
    run_to(board.now() + 12 * bit);
    EXPECT_FALSE(rd(kSr) & kRxne);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(logged("byte arriving on RX while its receiver is off"), 1u) << board.log().dump();
    EXPECT_EQ(board.gpio('B').level(11), true) << "the RX pin follows the line";
}

TEST_F(UsartTest, InterruptLineFollowsFlagsAndTheirEnables) {
    open(kUe | kTe | kRe);
    vb::Core &core = board.core();
    // Pending bits follow the line whether or not the interrupt is enabled in the NVIC.
    wr(kCr1, kUe | kTe | kRe | kTcIe); // TC is set after reset
    EXPECT_TRUE(core.irq_pending(kUsart3Irq));
    wr(kCr1, kUe | kTe | kRe);
    wr(NVIC_ICPR_ADDR + 4, 1u << (kUsart3Irq - 32));

    vb::UartSender peer(board.usart3().rx_line(), bit);
    peer.send(board.now(), 0x41);
    run_to(board.now() + 11 * bit);
    EXPECT_FALSE(core.irq_pending(kUsart3Irq)) << "receive interrupt not enabled";
    wr(kCr1, kUe | kTe | kRe | kRxneIe);
    EXPECT_TRUE(core.irq_pending(kUsart3Irq));
}

// What this firmware does not use but the model promises: IDLE is raised once a frame time of
// idle line follows a received byte, is cleared by a status read and then a data read, and is
// not raised again until another byte has come in; and the bits of modes the model does not
// implement are kept but logged once per register.
TEST_F(UsartTest, IdleLineIsFlaggedOnceAfterEachReceivedByte) {
    constexpr uint32_t kIdle = 1u << 4;
    open();
    vb::UartSender peer(board.usart3().rx_line(), bit);
    const Tick end = peer.send(board.now() + 1000, 0x41);
    run_to(end + bit / 2);
    EXPECT_EQ(rd(kSr) & (kRxne | kIdle), kRxne);
    run_to(end + 9 * bit);
    EXPECT_FALSE(rd(kSr) & kIdle) << "less than a frame time of idle line";
    run_to(end + 11 * bit);
    EXPECT_TRUE(rd(kSr) & kIdle);
    EXPECT_EQ(rd(kDr), 0x41u);
    EXPECT_FALSE(rd(kSr) & kIdle) << "status read, then data read: cleared";
    run_to(end + 40 * bit);
    EXPECT_FALSE(rd(kSr) & kIdle) << "not again without a byte";
    // A byte that follows within a frame time leaves no IDLE between the two.
    const Tick end2 = peer.send(board.now(), 0x42);
    peer.send(end2 + 5 * bit, 0x43);
    run_to(end2 + 10 * bit);
    EXPECT_FALSE(rd(kSr) & kIdle);
}

TEST_F(UsartTest, BitsOfModesNotModelledAreKeptAndLoggedOncePerRegister) {
    constexpr uint32_t kCr3 = kUsart + USART_CR3_OFS;
    wr(kCr3, 1u << 7); // DMA for transmission
    wr(kCr3, (1u << 7) | (1u << 6));
    EXPECT_EQ(rd(kCr3), 0xC0u);
    wr(kCr2, 1u << 14);                // LIN mode
    wr(kCr2, (2u << 12) | (1u << 14)); // two stop bits are modelled
    EXPECT_EQ(rd(kCr2), 0x6000u);
    EXPECT_EQ(logged("CR3 bits the model does not implement"), 1u) << board.log().dump();
    EXPECT_EQ(logged("CR2 bits the model does not implement"), 1u) << board.log().dump();
    wr(kCr1, kUe | kTe | kRe);
    EXPECT_EQ(logged("CR1 bits"), 0u) << "the bits the firmware sets are all modelled";
}

// A board may run ahead of what is known of its receive line as far as the receiver's
// look-ahead says: the bytes, their times and flags, and the status register come out the same
// whether the rest of the line is there from the start or handed over only then. Lines with
// back-to-back bytes, a gap too short for IDLE, silence (IDLE), glitches (false starts) and a
// sender at another baud rate, each cut at every quarter bit.
TEST_F(UsartTest, RunningAheadOfTheLineAsFarAsTheLookAheadChangesNothing) {
    struct Edge {
        double bits; // time from the first edge, in bit times of the receiver
        bool level;
    };
    // 8N1 frames of `byte` from `at` bits, at `scale` times the receiver's bit time.
    auto frame = [](std::vector<Edge> &e, double at, uint8_t byte, double scale = 1.0) {
        e.push_back({at, false});
        for (unsigned b = 0; b < 8; ++b)
            e.push_back({at + (b + 1) * scale, ((byte >> b) & 1u) != 0});
        e.push_back({at + 9 * scale, true});
    };
    struct Row {
        const char *name;
        std::vector<Edge> edges;
    };
    std::vector<Row> rows;
    rows.push_back({"back to back", {}});
    frame(rows.back().edges, 0, 0x55);
    frame(rows.back().edges, 10, 0xA3);
    rows.push_back({"gap shorter than a frame", {}});
    frame(rows.back().edges, 0, 0x41);
    frame(rows.back().edges, 14.5, 0x42);
    rows.push_back({"one byte then silence", {}});
    frame(rows.back().edges, 0, 0x7E);
    rows.push_back({"glitch then a byte", {{0, false}, {0.2, true}}});
    frame(rows.back().edges, 0.8, 0x3C);
    rows.push_back({"glitches", {{0, false}, {0.1, true}, {0.7, false}, {0.8, true}}});
    frame(rows.back().edges, 1.5, 0x81);
    rows.push_back({"slower sender", {}});
    frame(rows.back().edges, 0, 0xF0, 1.25);
    frame(rows.back().edges, 12.5, 0x0F, 1.25);

    struct Seen {
        Tick t;
        uint8_t byte;
        bool ne, fe, ore;
        bool operator==(const Seen &) const = default;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (double cut = -1; cut < 32; cut += 0.25) {
            SCOPED_TRACE("line known up to " + std::to_string(cut) + " bits");
            struct Run {
                vb::Board board{model_options()};
                std::vector<Seen> seen;
                std::vector<uint32_t> status;
                vb::SerialLine::SourceId src = 0;
                Tick base = 0, bit = 0;
            };
            auto start = [&](Run &run) {
                vb::Board &b = run.board;
                b.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
                b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
                b.bus_write(kCr1, kUe | kRe, 4);
                b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
                b.run_for(vb::from_ms(1));
                b.usart3().on_rx_byte = [&run](Tick t, uint8_t v, bool ne, bool fe, bool ore) {
                    run.seen.push_back(Seen{t, v, ne, fe, ore});
                };
                run.src = b.usart3().rx_line().add_source();
                run.bit = b.usart3().bit_ticks();
                run.base = b.now() + 1000;
            };
            auto at = [](const Run &run, double bits) {
                return run.base + static_cast<Tick>(bits * double(run.bit));
            };
            auto drive = [&](Run &run, bool before_cut) {
                for (const Edge &e : r.edges)
                    if ((e.bits < cut) == before_cut)
                        run.board.usart3().rx_line().drive(run.src, at(run, e.bits), e.level);
            };
            // The status register at every quarter bit from `from` on, until `until` (as the
            // firmware could read it).
            auto sample = [&](Run &run, Tick from, Tick until) {
                for (double b = -1; b < 45; b += 0.25) {
                    if (at(run, b) < from || at(run, b) >= until)
                        continue;
                    run.board.run_until(at(run, b));
                    run.status.push_back(run.board.usart3().read(0x00, 4));
                }
            };
            Run whole, ahead;
            start(whole);
            start(ahead);
            drive(whole, true);
            drive(whole, false);
            // `ahead` knows the line up to the cut and runs as far as the look-ahead lets it.
            drive(ahead, true);
            const Tick known = at(ahead, cut);
            const Tick horizon = ahead.board.usart3().rx_horizon(known);
            ASSERT_GE(horizon, std::min(known, ahead.board.now()));
            const Tick stop = std::min(horizon, at(ahead, 60)) - ahead.board.cycle_ticks();
            sample(ahead, 0, stop);
            ahead.board.run_until(stop);
            drive(ahead, false);
            sample(ahead, stop, vb::kNever);
            sample(whole, 0, vb::kNever);
            EXPECT_EQ(whole.seen, ahead.seen);
            EXPECT_EQ(whole.status, ahead.status);
            if (whole.seen != ahead.seen || whole.status != ahead.status)
                return; // one cut is enough to show it
        }
    }
}

// A receiver whose oscillator is off by `ppm`, at 9600 baud from the 8 MHz internal oscillator
// (divisor 52 1/16), takes `bytes` sent back to back by an exact 9600-baud peer, starting at
// `phase` ticks into a bit. What it received, byte by byte.
struct ErrRx {
    uint8_t byte;
    bool ne, fe;
};
std::vector<ErrRx> receive_with_clock_error(int32_t ppm, const std::vector<uint8_t> &bytes,
                                            Tick phase) {
    vb::Board::Options o = model_options();
    o.rcc.osc_ppm = ppm;
    vb::Board b(o);
    std::vector<ErrRx> out;
    b.usart3().on_rx_byte = [&](Tick, uint8_t v, bool ne, bool fe, bool) {
        out.push_back({v, ne, fe});
    };
    b.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
    b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
    b.bus_write(kCr1, kUe | kRe, 4);
    b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
    vb::UartSender peer(b.usart3().rx_line(), 7500); // 9600 baud exactly
    Tick t = b.now() + vb::from_ms(1) + phase;
    for (uint8_t v : bytes)
        t = peer.send(t, v);
    b.run_until(t + vb::from_ms(3));
    return out;
}

// The receiver's tolerance to clock deviation at 9600 baud, 8N1, from the node's own oscillator
// error against an exact peer: the reference manual gives 3.75 % (3.33 % with a fractional
// divisor, as 52 1/16 is) for the total deviation. Within it every byte arrives clean at every
// phase; a fast receiver a little beyond it raises the noise flag on bytes it still reads
// right; further out, and on the slow side as soon as the stop bit's sampling runs into the
// next start bit, framing errors and wrong or lost bytes.
TEST(UsartClockError, ReceiverToleranceAt9600Baud) {
    const std::vector<uint8_t> bytes{0x55, 0x00, 0xFF, 0xF0, 0x0F, 0x80, 0x01, 0xAA, 0x7F, 0xFE};
    enum class Want { Clean, NoiseOnly, Broken };
    const struct Row {
        int32_t ppm;
        Want want;
    } rows[] = {
        {0, Want::Clean},      {20000, Want::Clean},     {-20000, Want::Clean},
        {33300, Want::Clean},  {-33300, Want::Clean},    {37500, Want::Clean},
        {-37500, Want::Clean}, {50000, Want::NoiseOnly}, {-45000, Want::Broken},
        {70000, Want::Broken}, {-70000, Want::Broken},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("receiver off by " + std::to_string(r.ppm) + " ppm");
        unsigned ne = 0, fe = 0, wrong = 0;
        for (Tick phase = 0; phase < 7500; phase += 250) {
            const auto got = receive_with_clock_error(r.ppm, bytes, phase);
            for (size_t i = 0; i < std::max(got.size(), bytes.size()); ++i) {
                const bool right = i < got.size() && i < bytes.size() && got[i].byte == bytes[i];
                wrong += right ? 0u : 1u;
                ne += i < got.size() && got[i].ne ? 1u : 0u;
                fe += i < got.size() && got[i].fe ? 1u : 0u;
            }
        }
        switch (r.want) {
        case Want::Clean:
            EXPECT_EQ(ne + fe + wrong, 0u) << ne << " noise, " << fe << " framing, " << wrong;
            break;
        case Want::NoiseOnly:
            EXPECT_GT(ne, 0u);
            EXPECT_EQ(fe + wrong, 0u) << fe << " framing, " << wrong << " wrong";
            break;
        case Want::Broken:
            EXPECT_GT(fe, 0u);
            EXPECT_GT(wrong, 0u);
            break;
        }
    }
}

// The receiver sees a falling edge at the next tick of its 16x sample clock, not at the edge's
// exact time: edges a little apart inside one sample period give the same reception time, and
// the reception time stays within one sample period after edge + a fixed delay.
TEST(UsartStartBit, DetectedOnTheSampleClock) {
    const Tick sample = 833 * 9 / 16; // ticks per sample at 8 MHz, rounded down
    std::vector<Tick> delay;          // reception time minus edge time
    for (Tick offset = 0; offset < 2 * sample; offset += 37) {
        vb::Board b(model_options());
        Tick ready = 0;
        b.usart3().on_rx_byte = [&](Tick t, uint8_t, bool, bool, bool) { ready = t; };
        b.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
        b.bus_write(kRccApb1Enr, kApb1Usart3, 4);
        b.bus_write(kCr1, kUe | kRe, 4);
        b.bus_write(kBrrReg, kBrr9600At8MHz, 4);
        vb::UartSender peer(b.usart3().rx_line(), 833 * 9);
        const Tick edge = b.now() + vb::from_ms(1) + offset;
        peer.send(edge, 0x41);
        b.run_until(edge + vb::from_ms(2));
        ASSERT_NE(ready, 0u);
        delay.push_back(ready - edge);
    }
    const auto [lo, hi] = std::minmax_element(delay.begin(), delay.end());
    EXPECT_GE(*hi - *lo, sample - 40) << "the delay varies with the edge's phase";
    EXPECT_LE(*hi - *lo, sample + 1) << "by at most one sample period";
}

// --- USART receiver: the sampling decides --------------------------------------------------------

namespace {
// A receiver at `brr` from the 8 MHz internal oscillator, off by `ppm`, and a sender at the
// receiver's nominal rate (brr bus clocks a bit, exactly). The sample clock starts with the
// divisor's write: its tick j is floor(j * brr / 16) bus clocks later.
struct SampledRx {
    struct Got {
        uint8_t byte;
        bool ne, fe;
        bool operator==(const Got &) const = default;
    };
    explicit SampledRx(uint32_t divisor, int32_t ppm = 0) : board(options(ppm)), brr(divisor) {
        board.usart3().on_rx_byte = [this](Tick, uint8_t v, bool ne, bool fe, bool) {
            got.push_back({v, ne, fe});
        };
        board.bus_write(kRccApb2Enr, kApb2IopB | kApb2Afio, 4);
        board.bus_write(kRccApb1Enr, kApb1Usart3, 4);
        board.bus_write(kCr1, kUe | kRe, 4);
        board.bus_write(kBrrReg, brr, 4);
        clock0 = board.now();
        src = board.usart3().rx_line().add_source();
    }
    static vb::Board::Options options(int32_t ppm) {
        vb::Board::Options o = model_options();
        o.rcc.osc_ppm = ppm;
        return o;
    }
    Tick bit() const { return Tick(brr) * 9; } // 9 ticks a bus clock at 8 MHz
    // Tick j of the sample clock with no oscillator error.
    Tick tick(uint64_t j) const { return clock0 + (j * brr / 16) * 9; }

    vb::Board board;
    uint32_t brr;
    Tick clock0 = 0;
    vb::SerialLine::SourceId src = 0;
    std::vector<Got> got;
};
} // namespace

// The receiver's tolerance to clock deviation, 8N1, from the receiver's own oscillator error
// against an exact sender, at every phase of the sender's start bit against the sample clock
// (over a whole bit: a divisor's fraction repeats its pattern every 16 samples). Nothing decides
// but the samples: on the slow side the 10th sample of the stop bit must come before the next
// start bit, which with a clock 3.75 % slow it does at every phase when the divisor has no
// fraction. A fraction spaces the ticks by the mantissa or one bus clock more, so a sample lies
// up to a bus clock off its even place, and the limit comes in by that much: a little with this
// firmware's 52 1/16, more where a bus clock is most of a sample (1 1/16), never as far as the
// 3.33 % that the reference manual guarantees for fractional divisors. The fast side has the
// start bit's detection delay in hand (about 4.85 %); beyond it a sample of the last data bit
// falls in the stop bit (noise flag, byte still right), then a second one.
TEST(UsartSampling, ToleranceFollowsTheSampleClock) {
    const std::vector<uint8_t> bytes{0x55, 0x00, 0xFF, 0xF0, 0x0F, 0x80, 0x01, 0xAA, 0x7F, 0xFE};
    enum class Want { Clean, NoiseSomewhere, BrokenSomewhere };
    const struct Row {
        uint32_t brr;
        int32_t ppm; // the receiver's oscillator error
        Want want;
    } rows[] = {
        {0x340, -33300, Want::Clean},
        {0x340, -37500, Want::Clean},
        {0x340, -37750, Want::BrokenSomewhere},
        {0x340, 48500, Want::Clean},
        {0x340, 49000, Want::NoiseSomewhere},
        {0x341, -33300, Want::Clean},
        {0x341, -37250, Want::Clean},
        {0x341, -37500, Want::BrokenSomewhere},
        {0x341, 48500, Want::Clean},
        {0x011, -33300, Want::Clean},
        {0x011, -35250, Want::Clean},
        {0x011, -35500, Want::BrokenSomewhere},
        {0x011, -37500, Want::BrokenSomewhere},
        {0x011, 45750, Want::Clean},
        {0x011, 46500, Want::NoiseSomewhere},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("BRR " + std::to_string(r.brr) + ", receiver off by " + std::to_string(r.ppm) +
                     " ppm");
        unsigned noisy = 0, broken = 0;
        const Tick bit = Tick(r.brr) * 9;
        for (Tick phase = 0; phase < bit; phase += std::max<Tick>(1, bit / 256)) {
            SampledRx rx(r.brr, r.ppm);
            vb::UartSender peer(rx.board.usart3().rx_line(), bit);
            Tick t = rx.board.now() + vb::from_us(200) + phase;
            for (uint8_t v : bytes)
                t = peer.send(t, v);
            rx.board.run_until(t + 40 * bit);
            bool wrong = rx.got.size() != bytes.size();
            bool ne = false;
            for (size_t i = 0; i < rx.got.size() && i < bytes.size(); ++i) {
                wrong = wrong || rx.got[i].byte != bytes[i] || rx.got[i].fe;
                ne = ne || rx.got[i].ne;
            }
            broken += wrong ? 1u : 0u;
            noisy += ne && !wrong ? 1u : 0u;
        }
        switch (r.want) {
        case Want::Clean:
            EXPECT_EQ(noisy + broken, 0u) << noisy << " phases noisy, " << broken << " broken";
            break;
        case Want::NoiseSomewhere:
            EXPECT_GT(noisy, 0u);
            EXPECT_EQ(broken, 0u);
            break;
        case Want::BrokenSomewhere:
            EXPECT_GT(broken, 0u);
            break;
        }
    }
}

// Glitches against the two sample groups of the start bit (3, 5, 7 and 8, 9, 10) and the three
// samples of a data or stop bit (8, 9, 10): a group that reads a majority high rejects the start
// bit, a single high sample in either group confirms it with the noise flag, and samples outside
// the groups count for nothing. A byte 0x00 whose bits are inverted around the samples listed,
// then a clean 0x5A.
TEST(UsartSampling, GlitchesAgainstTheSampleGroups) {
    using Got = SampledRx::Got;
    const struct Row {
        const char *name;
        unsigned bit; // 0: the start bit, 1 to 8 the data bits, 9 the stop bit
        std::vector<unsigned> samples;
        std::vector<Got> want;
    } rows[] = {
        {"no glitch", 0, {}, {{0x00, false, false}, {0x5A, false, false}}},
        {"outside both groups",
         0,
         {1, 2, 4, 6, 11, 12},
         {{0x00, false, false}, {0x5A, false, false}}},
        {"one early sample", 0, {3}, {{0x00, true, false}, {0x5A, false, false}}},
        {"early majority", 0, {3, 5}, {{0x5A, false, false}}},
        {"one late sample", 0, {8}, {{0x00, true, false}, {0x5A, false, false}}},
        {"late majority", 0, {8, 9}, {{0x5A, false, false}}},
        {"one of each group", 0, {7, 8}, {{0x00, true, false}, {0x5A, false, false}}},
        {"data bit, one sample", 1, {9}, {{0x00, true, false}, {0x5A, false, false}}},
        {"data bit, two samples", 1, {8, 10}, {{0x01, true, false}, {0x5A, false, false}}},
        {"data bit, around the window", 4, {7, 11}, {{0x00, false, false}, {0x5A, false, false}}},
        {"stop bit, one sample", 9, {10}, {{0x00, true, false}, {0x5A, false, false}}},
        {"stop bit, two samples", 9, {8, 9}, {{0x00, true, true}, {0x5A, false, false}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SampledRx rx(0x340); // 52 bus clocks a sample: ticks evenly spaced
        const uint64_t j0 = 40;
        const Tick sample = rx.tick(1) - rx.tick(0);
        const Tick edge = rx.tick(j0) - sample / 2; // sample 1 of the start bit is tick j0
        auto at_sample = [&](unsigned b, unsigned k) { return rx.tick(j0 + 16 * b + k - 1); };
        // The frame's level at t, glitches included.
        auto level = [&](Tick t) {
            const Tick bit_no = (t - edge) / rx.bit();
            bool v = bit_no >= 9; // start and data bits of 0x00 low, the stop bit high
            for (unsigned k : r.samples) {
                const Tick c = at_sample(r.bit, k);
                if (t + 60 >= c && t < c + 60)
                    v = !v;
            }
            return v;
        };
        std::vector<Tick> changes{edge, edge + 9 * rx.bit(), edge + 10 * rx.bit()};
        for (unsigned k : r.samples)
            for (Tick c : {at_sample(r.bit, k) - 60, at_sample(r.bit, k) + 60})
                changes.push_back(c);
        std::sort(changes.begin(), changes.end());
        vb::SerialLine &line = rx.board.usart3().rx_line();
        bool prev = true;
        for (Tick c : changes) {
            if (level(c) != prev)
                line.drive(rx.src, c, prev = level(c));
        }
        vb::UartSender peer(line, rx.bit());
        const Tick end = peer.send(edge + 12 * rx.bit(), 0x5A);
        rx.board.run_until(end + 2 * rx.bit());
        EXPECT_EQ(rx.got, r.want);
    }
}

} // namespace
