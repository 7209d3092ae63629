// The ring link on the virtual board: bytes arrive on USART3's receive pin at 9600 baud and go
// through the receive interrupt into the frame receiver; the dispatcher sends on the transmit
// pin; the 250 ms tick abandons stalled frames and blinks the live LED; the main loop's claim of
// the frame buffer races the receive interrupt.
#include "link_bench.h"
#include "node_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using linktest::Bench;
using linktest::buffer;
using linktest::Bytes;
using linktest::hex;
using linktest::kBit;
using linktest::kChar;
using linktest::kTick;
using linktest::link_state;

Bytes fourteen_data_frame() {
    Bytes f{0x40, 0x13, 0x0E};
    for (uint8_t i = 0; i < 14; i++)
        f.push_back(static_cast<uint8_t>(0x61 + i));
    return f;
}

// --- frame receiver --------------------------------------------------------------------------

struct RxCase {
    const char *name;
    Bytes bytes;
    // Link state and receive LED afterwards.
    uint8_t prima, count, autoriza, armed;
    bool led4;
    Bytes buf; // TxRxbuf from offset 0
};

std::ostream &operator<<(std::ostream &os, const RxCase &c) {
    return os << c.name;
}

class ReceiverSteps : public ::testing::TestWithParam<RxCase> {};

TEST_P(ReceiverSteps, LeaveTheLinkStateAndBufferAsTheTableSays) {
    const RxCase &c = GetParam();
    Bench bench;
    bench.feed(c.bytes);

    const auto s = link_state();
    EXPECT_EQ(s.prima, c.prima);
    EXPECT_EQ(s.counter, c.count);
    EXPECT_EQ(s.autoriza, c.autoriza);
    EXPECT_EQ(s.timeout_aut, c.armed);
    EXPECT_EQ(s.mytimeout, 0);
    EXPECT_EQ(s.envio, 0);
    EXPECT_EQ(bench.led4(), c.led4);
    EXPECT_EQ(hex(buffer(c.buf.size())), hex(c.buf));
    EXPECT_EQ(TxRxbuf[17], Bench::kCanary) << "offset 17 is never written by reception";
    EXPECT_EQ(bench.received.size(), c.bytes.size());
}

const Bytes kFrame14 = fourteen_data_frame();

INSTANTIATE_TEST_SUITE_P(
    Link, ReceiverSteps,
    ::testing::Values(
        // T2: anything but a header in idle changes nothing.
        RxCase{"NonHeaderInIdle", {0x41, 0x00, 0xFF}, 0, 0, 0, 0, false, {0, 0, 0}},
        // T1: a header starts a frame at offset 0 and lights the receive LED.
        RxCase{"Header", {0x40}, 1, 1, 0, 1, true, {0x40, 0}},
        // T3: a header byte as address is an ordinary address (source 4, destination 0).
        RxCase{"HeaderAsAddress", {0x40, 0x40}, 1, 2, 0, 1, true, {0x40, 0x40, 0}},
        // T4
        RxCase{"LengthStored", {0x40, 0x13, 0x02}, 1, 3, 0, 1, true, {0x40, 0x13, 0x02, 0}},
        // T6: header bytes inside the data are data.
        RxCase{"HeaderBytesAsData",
               {0x40, 0x13, 0x03, 0x40, 0x40},
               1,
               5,
               0,
               1,
               true,
               {0x40, 0x13, 0x03, 0x40, 0x40, 0}},
        // T7
        RxCase{"Complete",
               {0x40, 0x31, 0x02, 0x41, 0x42},
               0,
               0,
               1,
               0,
               false,
               {0x40, 0x31, 0x02, 0x41, 0x42, 0}},
        RxCase{"CompleteWithHeaderData",
               {0x40, 0x13, 0x03, 0x40, 0x40, 0x40},
               0,
               0,
               1,
               0,
               false,
               {0x40, 0x13, 0x03, 0x40, 0x40, 0x40}},
        RxCase{"LengthOneCompletesOnNextByte",
               {0x40, 0x14, 0x01, 0x55},
               0,
               0,
               1,
               0,
               false,
               {0x40, 0x14, 0x01, 0x55}},
        RxCase{"LengthFourteenFillsOffsetsUpTo16", kFrame14, 0, 0, 1, 0, false, kFrame14},
        // T5: a bad length drops the frame without storing it; the receive LED stays on.
        RxCase{"LengthZero", {0x40, 0x13, 0x00}, 0, 0, 0, 0, true, {0x40, 0x13, 0}},
        RxCase{"LengthFifteen", {0x40, 0x13, 0x0F}, 0, 0, 0, 0, true, {0x40, 0x13, 0}},
        RxCase{"Length255", {0x40, 0x13, 0xFF}, 0, 0, 0, 0, true, {0x40, 0x13, 0}},
        RxCase{"HeaderAsLength", {0x40, 0x13, 0x40}, 0, 0, 0, 0, true, {0x40, 0x13, 0}},
        RxCase{"BadLengthThenNonHeaderIgnored",
               {0x40, 0x13, 0x00, 0x41},
               0,
               0,
               0,
               0,
               true,
               {0x40, 0x13, 0}},
        RxCase{"BadLengthThenHeaderStartsAtOffset0",
               {0x40, 0x21, 0xFF, 0x40, 0x35},
               1,
               2,
               0,
               1,
               true,
               {0x40, 0x35, 0}}),
    linktest::CaseName());

// Frame waiting or sending: the receive gate reads every byte from the port and discards it.
TEST(ReceiveGate, DiscardsBytesWhileAFrameWaitsOrTheMainLoopSends) {
    const Bytes first{0x40, 0x31, 0x02, 0x41, 0x42};
    const Bytes second{0x40, 0x13, 0x02, 0x61, 0x62};
    struct Case {
        const char *name;
        bool frame_waiting;
    };
    for (const Case c : {Case{"frame waiting", true}, Case{"sending", false}}) {
        SCOPED_TRACE(c.name);
        Bench bench;
        if (c.frame_waiting)
            bench.feed(first);
        else
            envio = TRUE;
        const auto before = link_state();
        const Bytes buf_before = buffer(18);
        const bool led_before = bench.led4();

        bench.feed(second);
        const auto after = link_state();
        EXPECT_EQ(after.prima, before.prima);
        EXPECT_EQ(after.counter, before.counter);
        EXPECT_EQ(after.autoriza, before.autoriza);
        EXPECT_EQ(after.timeout_aut, before.timeout_aut);
        EXPECT_EQ(hex(buffer(18)), hex(buf_before));
        EXPECT_EQ(bench.led4(), led_before);
        // Every byte was read from the port: none waits, none was overrun.
        bench.exec([] {
            EXPECT_EQ(USART_GetFlagStatus(USART3, USART_FLAG_RXNE), RESET);
            EXPECT_EQ(USART_GetFlagStatus(USART3, USART_FLAG_ORE), RESET);
        });
        EXPECT_EQ(bench.board.log().count("overrun"), 0u) << bench.board.log().dump();
    }
}

// A frame that arrives while another waits loses its first bytes; once the gate opens, a header
// byte among its data starts a frame there.
TEST(ReceiveGate, HeaderInsideALostFrameStartsAFrameOnceTheGateOpens) {
    Bench bench;
    bench.feed({0x40, 0x31, 0x02, 0x41, 0x42});
    bench.feed({0x40, 0x13, 0x07, 0x61}); // discarded
    autoriza = FALSE;                     // the main loop is done with the waiting frame
    bench.feed({0x62, 0x40, 0x23, 0x01, 0x07});
    EXPECT_EQ(autoriza, TRUE);
    EXPECT_EQ(hex(buffer(4)), hex({0x40, 0x23, 0x01, 0x07}));
}

// A byte with a framing error (stop bit low) is handed to the receiver like any other.
TEST(ReceiveGate, ByteWithFramingErrorReachesTheReceiver) {
    Bench bench;
    auto &line = bench.board.usart3().rx_line();
    const auto src = line.add_source();
    const vb::Tick t0 = bench.board.now() + kBit;
    line.drive(src, t0, false); // start bit
    for (unsigned b = 0; b < 8; b++)
        line.drive(src, t0 + kBit * (1 + b), ((0x40 >> b) & 1) != 0);
    line.drive(src, t0 + 9 * kBit, false); // stop bit low
    line.drive(src, t0 + 11 * kBit, true);
    bench.board.run_until(t0 + 14 * kBit);
    EXPECT_EQ(prima, TRUE);
    EXPECT_EQ(TxRxbuf[0], 0x40);
}

// --- dispatch --------------------------------------------------------------------------------

struct DispatchCase {
    const char *name;
    Bytes frame;
    uint8_t result;
    std::optional<std::pair<uint8_t, uint8_t>> term; // source and length when delivered
    Bytes data;                                      // dados when delivered, with its 0
    Bytes sent;                                      // what leaves the transmit pin
};
std::ostream &operator<<(std::ostream &os, const DispatchCase &c) {
    return os << c.name;
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, DeliversConsumesPassesOnOrDropsAsTheDecisionTableSays) {
    const DispatchCase &c = GetParam();
    Bench bench;
    bench.feed(c.frame);
    ASSERT_EQ(autoriza, TRUE);
    const Bytes buf_before = buffer(18);

    uint8_t term[3] = {0xCC, 0xCC, 0xCC};
    uint8_t data[TAMDATA + 1];
    for (auto &d : data)
        d = 0xCC;
    uint8_t result = 0xFF;
    const nodetest::TxPinDecoder pin(bench.board);
    const vb::Tick t0 = bench.board.now();
    const vb::Tick took = bench.exec([&] { result = valida(term, data); });

    EXPECT_EQ(result, c.result);
    if (c.term) {
        EXPECT_EQ(term[0], c.term->first);
        EXPECT_EQ(term[1], c.term->second);
        EXPECT_EQ(hex(Bytes(data, data + c.data.size())), hex(c.data));
    } else {
        EXPECT_EQ(term[0], 0xCC);
        EXPECT_EQ(term[1], 0xCC);
        EXPECT_EQ(data[0], 0xCC) << "nothing written when not delivered";
    }
    EXPECT_EQ(term[2], 0xCC);
    if (c.data.size() < sizeof data) {
        EXPECT_EQ(data[c.data.size()], 0xCC) << "nothing written behind the text's 0";
    }

    EXPECT_EQ(hex(bench.sent_bytes()), hex(c.sent));
    // What a neighbour's receiver sees on the transmit pin: the same bytes, whole, at the times
    // the port started them.
    const auto on_pin = pin.chars();
    ASSERT_EQ(on_pin.size(), bench.sent.size());
    for (size_t i = 0; i < on_pin.size(); i++) {
        EXPECT_EQ(on_pin[i].byte, bench.sent[i].byte) << "byte " << i;
        EXPECT_EQ(on_pin[i].start, bench.sent[i].start) << "byte " << i;
        EXPECT_FALSE(on_pin[i].framing) << "byte " << i;
    }
    // Passed on back to back: each byte starts one character after the previous, plus only the
    // call's overhead, and valida returns once the last one has left the line.
    for (size_t i = 1; i < bench.sent.size(); i++) {
        const vb::Tick d = bench.sent[i].start - bench.sent[i - 1].start;
        EXPECT_GE(d, kChar);
        EXPECT_LT(d, kChar + kBit / 4) << "byte " << i;
    }
    if (!c.sent.empty()) {
        EXPECT_LT(bench.sent.front().start - t0, vb::from_us(50));
        EXPECT_GE(took, c.sent.size() * kChar - kBit);
    } else {
        EXPECT_LT(took, vb::from_us(100));
    }

    // The buffer and the link variables are left alone.
    EXPECT_EQ(hex(buffer(18)), hex(buf_before));
    EXPECT_EQ(autoriza, TRUE);
    EXPECT_EQ(prima, FALSE);
}

Bytes delivered_fourteen() {
    Bytes f{0x40, 0x53, 0x0E, 0x00, 0x40, 0x06};
    for (uint8_t i = 0; i < 11; i++)
        f.push_back(static_cast<uint8_t>(0x70 + i));
    return f;
}
Bytes with_zero(Bytes b) {
    b.push_back(0);
    return b;
}
const Bytes kDelivered14 = delivered_fourteen();
const Bytes kForward14 = [] {
    Bytes f = fourteen_data_frame();
    f[1] = 0x21;
    return f;
}();

INSTANTIATE_TEST_SUITE_P(
    Link, Dispatch,
    ::testing::Values(
        DispatchCase{"AckByLength", {0x40, 0x13, 0x01, 0x41}, 0, {}, {}, {}},
        DispatchCase{"AckByFirstByte", {0x40, 0x13, 0x03, 0x06, 0x41, 0x42}, 0, {}, {}, {}},
        DispatchCase{"AckByFirstByteFromOwnSource", {0x40, 0x33, 0x02, 0x06, 0x41}, 0, {}, {}, {}},
        DispatchCase{"Delivered",
                     {0x40, 0x13, 0x02, 0x41, 0x42},
                     1,
                     std::pair<uint8_t, uint8_t>{1, 2},
                     {0x41, 0x42, 0x00},
                     {}},
        DispatchCase{"DeliveredFromSource0",
                     {0x40, 0x03, 0x02, 0x41, 0x42},
                     1,
                     std::pair<uint8_t, uint8_t>{0, 2},
                     {0x41, 0x42, 0x00},
                     {}},
        DispatchCase{"DeliveredFromItself",
                     {0x40, 0x33, 0x02, 0x41, 0x42},
                     1,
                     std::pair<uint8_t, uint8_t>{3, 2},
                     {0x41, 0x42, 0x00},
                     {}},
        DispatchCase{"DeliveredFromSource15",
                     {0x40, 0xF3, 0x02, 0x41, 0x42},
                     1,
                     std::pair<uint8_t, uint8_t>{15, 2},
                     {0x41, 0x42, 0x00},
                     {}},
        // 0x00, HEADER and ACK after the first byte are data like any other.
        DispatchCase{"DeliveredFourteenWithZeroByte",
                     kDelivered14,
                     1,
                     std::pair<uint8_t, uint8_t>{5, 14},
                     with_zero(Bytes(kDelivered14.begin() + 3, kDelivered14.end())),
                     {}},
        DispatchCase{"OwnFrameBackAroundDropped", {0x40, 0x34, 0x02, 0x41, 0x42}, 0, {}, {}, {}},
        DispatchCase{"FromAddress0Dropped", {0x40, 0x04, 0x02, 0x41, 0x42}, 0, {}, {}, {}},
        DispatchCase{
            "PassedOn", {0x40, 0x14, 0x02, 0x41, 0x42}, 0, {}, {}, {0x40, 0x14, 0x02, 0x41, 0x42}},
        DispatchCase{
            "ToAddress0PassedOn", {0x40, 0x10, 0x01, 0x41}, 0, {}, {}, {0x40, 0x10, 0x01, 0x41}},
        DispatchCase{"AckForAnotherNodePassedOn",
                     {0x40, 0xF4, 0x01, 0x06},
                     0,
                     {},
                     {},
                     {0x40, 0xF4, 0x01, 0x06}},
        DispatchCase{"FourteenPassedOn", kForward14, 0, {}, {}, kForward14}),
    linktest::CaseName());

// --- supervision tick ------------------------------------------------------------------------

// Records, for every tick that the handler takes, its time and the state it leaves.
struct TickLog {
    std::vector<vb::Tick> at;
    std::vector<bool> live;
    uint8_t max_mytimeout = 0;
    std::optional<vb::Tick> abandoned; // when a reception was abandoned
};
TickLog *g_ticks = nullptr;

void logged_tick() {
    const uint8_t was = prima;
    const bool update = TIM_GetITStatus(TIM2, TIM_IT_Update) == SET;
    TIM2_IRQHandler();
    if (!update)
        return;
    g_ticks->at.push_back(linktest::g_bench->board.now());
    g_ticks->live.push_back(linktest::g_bench->live_led());
    g_ticks->max_mytimeout =
        std::max<uint8_t>(g_ticks->max_mytimeout, static_cast<uint8_t>(mytimeout));
    if (was && !prima && !g_ticks->abandoned)
        g_ticks->abandoned = linktest::g_bench->board.now();
}

class Supervision : public ::testing::Test {
  protected:
    void SetUp() override {
        g_ticks = &ticks;
        bench.tick_probe = logged_tick;
    }
    void TearDown() override { g_ticks = nullptr; }
    Bench bench;
    TickLog ticks;
};

// The reception is abandoned at the 8th tick after its last byte, 1.75 s to 2 s after it,
// wherever that byte falls in the tick period.
TEST_F(Supervision, AbandonsAStalledFrame175To2SecondsAfterItsLastByte) {
    bench.start_tick();
    const vb::Tick started = bench.board.now();
    for (const vb::Tick phase :
         {vb::from_ms(1), vb::from_ms(60), vb::from_ms(125), vb::from_ms(248)}) {
        SCOPED_TRACE(testing::Message()
                     << "last byte " << vb::to_us(phase) / 1000 << " ms into a period");
        // Place the last byte `phase` after a tick.
        const vb::Tick period_start = started + ((bench.board.now() - started) / kTick + 1) * kTick;
        bench.board.run_until(period_start + phase - 3 * kChar);
        ticks.abandoned.reset();
        bench.feed({0x40, 0x13, 0x05});
        const vb::Tick last = bench.received.back().first;
        bench.board.run_for(vb::from_ms(2100));

        ASSERT_TRUE(ticks.abandoned.has_value());
        const vb::Tick waited = *ticks.abandoned - last;
        EXPECT_GE(waited, vb::from_ms(1750));
        EXPECT_LE(waited, vb::from_ms(2000) + vb::from_us(20));
        const auto s = link_state();
        EXPECT_EQ(s.prima, 0);
        EXPECT_EQ(s.counter, 0);
        EXPECT_EQ(s.timeout_aut, 0);
        EXPECT_EQ(s.mytimeout, 0);
        EXPECT_EQ(s.autoriza, 0);
        EXPECT_TRUE(bench.led4()) << "an abandoned frame leaves the receive LED on";
        EXPECT_EQ(hex(buffer(3)), hex({0x40, 0x13, 0x05}));
    }
    // A new header starts at offset 0.
    bench.feed({0x40, 0x22});
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(hex(buffer(3)), hex({0x40, 0x22, 0x05}));
}

TEST_F(Supervision, KeepsAFrameWhoseBytesCome15SecondsApart) {
    bench.start_tick();
    bench.board.run_for(vb::from_ms(100));
    bench.feed({0x40, 0x13, 0x02, 0x41, 0x42}, vb::from_ms(1500));
    EXPECT_FALSE(ticks.abandoned.has_value());
    EXPECT_EQ(autoriza, TRUE);
    EXPECT_EQ(hex(buffer(5)), hex({0x40, 0x13, 0x02, 0x41, 0x42}));
    EXPECT_GE(ticks.max_mytimeout, 5);
    EXPECT_LE(ticks.max_mytimeout, 7);
}

TEST_F(Supervision, StaysIdleWhileAFrameWaits) {
    bench.start_tick();
    bench.feed({0x40, 0x13, 0x02, 0x41, 0x42});
    bench.board.run_for(vb::from_seconds(5));
    EXPECT_EQ(autoriza, TRUE);
    EXPECT_EQ(mytimeout, 0);
    EXPECT_EQ(timeout_aut, 0);
    EXPECT_EQ(ticks.max_mytimeout, 0);
    EXPECT_EQ(hex(buffer(5)), hex({0x40, 0x13, 0x02, 0x41, 0x42}));
}

// The first tick comes as the channel is enabled, then one every 250 ms; the live LED pin is
// low, high, high, low after the first four and then keeps a 1 s period.
TEST_F(Supervision, FirstTickAtOnceThenEvery250MsWithTheLiveLedBlinking) {
    const vb::Tick t0 = bench.board.now();
    bench.start_tick();
    bench.board.run_for(vb::from_ms(2010));
    ASSERT_GE(ticks.at.size(), 9u);
    EXPECT_LT(ticks.at[0] - t0, vb::from_us(100));
    for (size_t i = 1; i < ticks.at.size(); i++) {
        const vb::Tick d = ticks.at[i] - ticks.at[0];
        EXPECT_NEAR(vb::to_us(d), vb::to_us(i * kTick), 100.0) << "tick " << i;
    }
    const std::vector<bool> want{false, true, true, false, false, true, true, false, false};
    EXPECT_EQ(std::vector<bool>(ticks.live.begin(), ticks.live.begin() + 9), want);
}

// An entry without the update flag counts nothing and leaves the LED alone; with myint 0 the
// timer runs but no tick is taken.
TEST_F(Supervision, TakesNoTickWithoutTheUpdateFlagOrTheInterrupt) {
    bench.exec([] { timerTIM2_init(0); });
    bench.board.run_for(vb::from_seconds(1));
    EXPECT_TRUE(ticks.at.empty());
    bench.exec([] { EXPECT_EQ(TIM_GetFlagStatus(TIM2, TIM_FLAG_Update), SET); });

    bench.feed({0x40, 0x13});
    bench.exec([] {
        TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
        TIM2_IRQHandler();
    });
    EXPECT_EQ(mytimeout, 0);
    EXPECT_EQ(time500ms, 0);
    EXPECT_EQ(LED_live, 0);
    EXPECT_EQ(prima, TRUE);
}

// --- serial port -----------------------------------------------------------------------------

TEST(SerialPort, OpensAt9600Baud8N1) {
    Bench bench;
    EXPECT_EQ(bench.board.usart3().bit_ticks(), kBit);
    bench.exec([] { usart3_putchar(0xA5); });
    ASSERT_EQ(bench.sent.size(), 1u);
    EXPECT_EQ(bench.sent[0].byte, 0xA5);
    EXPECT_EQ(bench.board.log().entries().size(), 0u) << bench.board.log().dump();
}

// Right after reset the transmission-complete flag is up and a data write clears it only after
// a status read: the first byte returns at once, the next call waits until both have left. A
// byte received first (its status read) makes the first call wait for its own byte.
TEST(SerialPort, TransmissionCompleteWaitRightAfterReset) {
    struct Case {
        const char *name;
        bool received_first;
        vb::Tick first_min, first_max;
    };
    for (const Case c : {Case{"nothing received", false, 0, kBit / 2},
                         Case{"a byte received first", true, kChar - kBit / 2, kChar + kBit}}) {
        SCOPED_TRACE(c.name);
        Bench bench;
        if (c.received_first)
            bench.feed({0x41});
        const vb::Tick first = bench.exec([] { usart3_putchar(0x55); });
        const vb::Tick second = bench.exec([] { usart3_putchar(0xAA); });
        EXPECT_GE(first, c.first_min);
        EXPECT_LE(first, c.first_max);
        EXPECT_GE(first + second, 2 * kChar - kBit / 2) << "the second call waits for both";
        EXPECT_LE(first + second, 2 * kChar + kBit);
        ASSERT_EQ(bench.sent.size(), 2u);
        EXPECT_EQ(bench.sent[0].byte, 0x55);
        EXPECT_EQ(bench.sent[1].byte, 0xAA);
        EXPECT_GE(bench.sent[1].start - bench.sent[0].start, kChar)
            << "the first byte went out whole";
    }
}

// --- the claim -------------------------------------------------------------------------------

TEST(Claim, TakesTheBufferOnlyFromIdle) {
    struct Case {
        const char *name;
        uint8_t prima_, autoriza_;
        uint8_t taken;
    };
    for (const Case c : {Case{"idle", 0, 0, TRUE}, Case{"receiving", 1, 0, FALSE},
                         Case{"frame waiting", 0, 1, FALSE}}) {
        SCOPED_TRACE(c.name);
        Bench bench;
        prima = c.prima_;
        autoriza = c.autoriza_;
        timeout_aut = c.prima_;
        counter = c.prima_;
        uint8_t taken = 0xFF;
        uint32_t mask_after = 1;
        bench.exec([&] {
            taken = ring_claim_tx();
            mask_after = irq_primask();
        });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(envio, c.taken);
        EXPECT_EQ(prima, c.prima_);
        EXPECT_EQ(autoriza, c.autoriza_);
        EXPECT_EQ(mask_after, 0u) << "interrupts are on again after the claim";
    }
}

// The main loop's button branch: claim, then build and send the 11-byte frame in TxRxbuf.
const Bytes kButtonFrame{0x40, 0x31, 0x08, 'K', 'O', 'R', 'V', 'A', 'X', '-', '8'};
bool send_button_frame() {
    if (ring_claim_tx() == FALSE)
        return false;
    timeout_aut = FALSE;
    mytimeout = 0;
    for (size_t i = 0; i < kButtonFrame.size(); i++)
        TxRxbuf[i] = kButtonFrame[i];
    TxRxbuf[kButtonFrame.size()] = 0;
    for (size_t i = 0; TxRxbuf[i] != 0; i++)
        usart3_putchar(TxRxbuf[i]);
    envio = FALSE;
    return true;
}

// A byte of a line frame becomes ready at every tick offset across the claim: before it, the
// claim fails and the line frame is received whole; after it, the byte is discarded and the
// button frame goes out whole. The line frame is never mixed into the button frame.
TEST(Claim, ReceiveInterruptAtEveryPointAroundTheClaimNeverOverwritesAFrame) {
    const Bytes line_frame{0x40, 0x13, 0x02, 0x41, 0x42};
    struct Sweep {
        const char *name;
        size_t racing_byte; // index in line_frame of the byte that races the claim
    };
    for (const Sweep sweep : {Sweep{"header", 0}, Sweep{"last data byte", 4}}) {
        SCOPED_TRACE(sweep.name);
        // When the racing byte is ready in the port: the same on every bench, whose receivers
        // all start, with their sample clocks, at the same moment.
        vb::Tick first_start = 0, ready = 0;
        {
            Bench probe;
            first_start = probe.board.now() + vb::from_ms(10) - (sweep.racing_byte + 1) * kChar;
            probe.queue(line_frame, first_start);
            probe.board.run_until(first_start + 6 * kChar);
            ASSERT_EQ(probe.received.size(), line_frame.size());
            ready = probe.received[sweep.racing_byte].first;
        }
        int claimed = 0, refused = 0;
        for (int k = -60; k <= 60; k++) {
            SCOPED_TRACE(testing::Message()
                         << "byte ready " << k << " ticks after the claim starts");
            Bench bench;
            const vb::Tick claim_at = static_cast<vb::Tick>(static_cast<int64_t>(ready) - k);
            bench.queue(line_frame, first_start);
            bench.board.run_until(claim_at);
            bool sent = false;
            bench.exec([&] { sent = send_button_frame(); });
            bench.board.run_for(8 * kChar);

            ASSERT_EQ(bench.received.size(), line_frame.size());
            if (sent) {
                ++claimed;
                EXPECT_EQ(hex(bench.sent_bytes()), hex(kButtonFrame));
                EXPECT_EQ(hex(buffer(12)), hex(with_zero(kButtonFrame)));
                EXPECT_EQ(prima, FALSE);
                EXPECT_EQ(autoriza, FALSE);
            } else {
                ++refused;
                EXPECT_TRUE(bench.sent.empty());
                EXPECT_EQ(autoriza, TRUE);
                EXPECT_EQ(hex(buffer(5)), hex(line_frame));
            }
            EXPECT_EQ(envio, FALSE);
        }
        if (sweep.racing_byte == 0) {
            EXPECT_GT(claimed, 0);
            EXPECT_GT(refused, 0);
        } else {
            EXPECT_EQ(claimed, 0) << "a frame being received or waiting always refuses the claim";
        }
    }
}

} // namespace
