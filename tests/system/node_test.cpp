// Whole nodes on the virtual board, each a short scripted run in virtual time: start-up and its
// screens, frames shown and acknowledged, frames passed on or consumed, the push-buttons with
// their LEDs, and a node whose display module is unplugged.
#include "node_fixture.h"

#include "vboard/hd44780.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace nodetest;
using vb::from_ms;
using vb::from_seconds;
using vb::from_us;
using vb::kNever;
using vb::Node;
using vb::Tick;
using Button = Node::Button;
using Led = Node::Led;

constexpr uint8_t kSelf = 3;
const std::string kBlank(16, ' ');

Bytes button_frame(uint8_t dst) {
    return frame(kSelf, dst, "KORVAX-8");
}
Bytes concat(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Test names from the case tables.
struct ByName {
    template <class P> std::string operator()(const ::testing::TestParamInfo<P> &p) const {
        return p.param.name;
    }
};

class NodeTest : public ::testing::Test {
  protected:
    NodeTest() : NodeTest(Node::Options{}) {}
    explicit NodeTest(Node::Options opt) : node(opt), tx(node), feeder(node) { node.start(); }

    // Runs start-up until the status screen shows; returns when it was first seen.
    Tick boot() {
        const Tick t = run_until_true(
            node, [&] { return status_screen_up(node); }, from_seconds(6));
        EXPECT_NE(t, kNever) << "no status screen after 6 s:\n" << screen();
        return t;
    }

    // Sends `bytes` into the node from `at` (at once by default) and runs until the node is done
    // with what arrived. Returns when the last stop bit ended.
    Tick send(const Bytes &bytes, Tick at = 0) {
        const Tick end = feeder.send(std::max(at, node.now()), bytes);
        settle(end);
        return end;
    }

    // Runs to `t`, then on until no received frame waits and nothing is being sent.
    void settle(Tick t) {
        node.run_until(t);
        const Tick done = run_until_true(
            node, [&] { return autoriza == 0 && envio == 0; }, t + from_seconds(2), from_us(200));
        EXPECT_NE(done, kNever) << "the node did not finish with its frame";
    }

    std::string screen() { return "[" + node.line(0) + "]\n[" + node.line(1) + "]"; }

    Node node;
    TxPinDecoder tx;
    LineFeeder feeder;
    volatile uint8_t &autoriza = node.global<volatile uint8_t>("autoriza");
    volatile uint8_t &envio = node.global<volatile uint8_t>("envio");
};

// --- start-up ---------------------------------------------------------------------------------

// A restart (a debugger's `monitor reset ring`) at the present virtual time: the board back to
// its reset state (on the 8 MHz internal clock), the firmware's globals back to theirs, and the
// firmware from its reset entry again, whatever it was doing: after a frame it showed, in the
// middle of receiving one, and inside an interrupt handler. Each time it starts up to the status
// screen with nothing counted and shows the next frame as its first.
TEST_F(NodeTest, ARestartStartsTheFirmwareAgainFromItsResetState) {
    auto &buf = node.global<uint8_t[18]>("TxRxbuf");
    boot();
    send(frame(1, kSelf, "HI"));
    ASSERT_EQ(node.line(0), "T>01 Q>02 C>001 ") << screen();
    ASSERT_EQ(buf[0], 0x40);
    struct Case {
        const char *when;
        std::function<void()> before; // brings the node to the instant of the restart
    } cases[] = {
        {"after a frame it showed", [] {}},
        {"in the middle of a frame",
         [&] {
             feeder.send(node.now(), frame(2, kSelf, "OK"));
             node.run_until(node.now() + from_ms(4)); // three bytes in
         }},
        {"inside an interrupt handler",
         [&] {
             feeder.send(node.now(), frame(2, kSelf, "OK"));
             const Tick in = run_until_true(
                 node, [&] { return node.board().core().active_exception() != 0; },
                 node.now() + from_ms(20), from_us(1));
             ASSERT_NE(in, kNever) << "never stopped inside a handler";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        c.before();
        const Tick at = node.now();
        node.restart();
        EXPECT_EQ(node.now(), at);
        EXPECT_EQ(node.board().rcc().sysclk_hz(), 8'000'000u);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(autoriza, 0);
        EXPECT_EQ(node.board().core().active_exception(), 0u);
        ASSERT_NE(run_until_true(
                      node, [&] { return status_screen_up(node); }, at + from_seconds(6)),
                  kNever)
            << "no status screen 6 s after the restart:\n"
            << screen();
        EXPECT_EQ(node.line(0), "T>   Q>   C>    ") << screen();
        EXPECT_EQ(node.board().rcc().sysclk_hz(), 72'000'000u);
        send(frame(1, kSelf, "HI"));
        EXPECT_EQ(node.line(0), "T>01 Q>02 C>001 ") << screen();
    }
}

TEST_F(NodeTest, StartUpShowsWelcomeForTwoSecondsThenStatusAndOnlyThenBlinksLiveLed) {
    // The first second: the display is left alone.
    node.run_until(from_ms(999));
    EXPECT_EQ(node.display()->transfers(), 0u);
    EXPECT_EQ(node.line(0), kBlank);
    EXPECT_EQ(node.line(1), kBlank);

    const Tick welcome = run_until_true(
        node,
        [&] { return node.line(0) == "  BEM-VINDO AO  " && node.line(1) == "  LAB do Kelo   "; },
        from_seconds(2));
    ASSERT_NE(welcome, kNever) << screen();
    EXPECT_GE(welcome, from_ms(1016)); // 1 s, then the display's 16 ms power-on wait
    EXPECT_LT(welcome, from_ms(1100));

    node.run_until(welcome + from_ms(1995));
    EXPECT_EQ(node.line(0), "  BEM-VINDO AO  ") << "welcome screen gone early";
    const Tick status = boot();
    EXPECT_GE(status - welcome, from_ms(2000));
    EXPECT_LT(status - welcome, from_ms(2020));
    EXPECT_TRUE(node.display()->display_on());
    EXPECT_TRUE(node.display()->cursor_on());
    EXPECT_FALSE(node.display()->blink_on());

    node.run_until(status + from_ms(2300));
    // No LED changed during start-up; the port B LEDs stay off with nothing received or pressed.
    for (Led l : Node::kLeds) {
        EXPECT_FALSE(node.led_history(l).front().level) << Node::name(l);
        if (l != Led::Live) {
            EXPECT_EQ(node.led_history(l).size(), 1u) << Node::name(l) << " changed";
        }
    }
    // The live LED lights for the first time after the status screen is up, within one tick
    // period, then changes every 500 ms.
    const auto &live = node.led_history(Led::Live);
    ASSERT_GE(live.size(), 5u);
    EXPECT_TRUE(live[1].level);
    EXPECT_GT(live[1].time, status - from_ms(1));
    EXPECT_LE(live[1].time, status + from_ms(250));
    for (size_t i = 2; i < live.size(); ++i) {
        EXPECT_NE(live[i].level, live[i - 1].level);
        EXPECT_NEAR(vb::to_us(live[i].time - live[i - 1].time), 500'000.0, 100.0) << i;
    }
    EXPECT_TRUE(tx.bytes().empty()) << "sent " << hex(tx.bytes());
    EXPECT_EQ(node.board().log().dump(), "");
}

// The firmware's own timing set-ups, exactly as it makes them: the SysTick reload, the serial
// port's divisor and the tick timer's prescaler and period in their registers, and the live LED,
// which changes every second tick, to within a microsecond of 500 ms (4.5 s on the internal
// oscillator, where the core's 8 MHz leaves a few microseconds of interrupt jitter).
struct TimingCase {
    const char *name;
    bool crystal;
    int32_t osc_ppm;
    uint32_t systick_load;
    Tick systick_period;
    uint32_t brr;
    Tick bit;
    Tick live_half_period, jitter;
};

class TimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingTest, TimingSetUpsAreExactlyTheFirmwares) {
    const TimingCase &c = GetParam();
    Node::Options opt;
    opt.crystal = c.crystal;
    opt.osc_ppm = c.osc_ppm;
    Node node(opt);
    node.start();
    node.run_until(from_ms(3500)); // past the start of the tick
    vb::Board &b = node.board();
    EXPECT_EQ(b.bus_read(0xE000E014, 4), c.systick_load) << "SysTick reload";
    EXPECT_EQ(b.core().systick_period_cycles() * b.cycle_ticks(), c.systick_period);
    EXPECT_EQ(b.bus_read(0x40004808, 4), c.brr) << "USART3 divisor";
    EXPECT_EQ(node.bit_ticks(), c.bit);
    EXPECT_EQ(b.bus_read(0x40000028, 4), 35999u) << "TIM2 prescaler";
    EXPECT_EQ(b.bus_read(0x4000002C, 4), 499u) << "TIM2 period";

    node.run_until(from_ms(3500) + 3 * c.live_half_period);
    const auto &live = node.led_history(Node::Led::Live);
    ASSERT_GE(live.size(), 4u);
    for (size_t i = 2; i < live.size(); ++i) {
        const Tick d = live[i].time - live[i - 1].time;
        EXPECT_LE(d, c.live_half_period + c.jitter) << i;
        EXPECT_GE(d + c.jitter, c.live_half_period) << i;
    }
    EXPECT_EQ(b.log().dump(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TimingTest,
    ::testing::Values(TimingCase{"crystal_72MHz", true, 0, 71, from_us(1), 0xEA6, 7500,
                                 from_ms(500), from_us(1)},
                      TimingCase{"no_crystal_8MHz", false, 0, 71, from_us(9), 0x341, 7497,
                                 from_ms(4500), from_us(10)},
                      // An oscillator 1 % fast: the same set-ups give a shorter bit and tick
                      // (the core's cycles, and with them SysTick, keep the nominal clock).
                      TimingCase{"oscillator_1pct_fast", true, 10000, 71, from_us(1), 0xEA6, 7426,
                                 from_ms(500) * 100 / 101, from_us(1)}),
    ByName{});

TEST_F(NodeTest, FrameArrivingDuringStartUpIsShownOnTheFirstPassOfTheMainLoop) {
    node.run_until(from_ms(500));
    feeder.send(node.now(), frame(1, kSelf, "AB"));
    feeder.send(from_ms(600), frame(2, kSelf, "CD")); // lost: the first one is still waiting

    node.run_until(from_ms(2900));
    EXPECT_EQ(node.line(0), "  BEM-VINDO AO  ");
    EXPECT_TRUE(tx.bytes().empty());

    const Tick shown = run_until_true(
        node, [&] { return node.line(0) == "T>01 Q>02 C>001 "; }, from_seconds(6));
    ASSERT_NE(shown, kNever) << screen();
    EXPECT_GT(shown, from_seconds(3));
    settle(node.now());
    node.run_for(from_ms(50));
    EXPECT_EQ(node.line(1), "->AB            ");
    EXPECT_EQ(hex(tx.bytes()), hex(ack_frame(kSelf, 1)));
    EXPECT_GT(tx.first_start(), from_seconds(3));
}

// --- frames for this node ---------------------------------------------------------------------

struct Delivery {
    const char *name;
    Bytes frame;
    std::string line0, line1;
};

class DeliveryTest : public NodeTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(DeliveryTest, ShowsTheFrameAndSendsExactlyTheAcknowledge) {
    const Delivery &c = GetParam();
    boot();
    const Tick end = send(c.frame);
    node.run_for(from_ms(20));
    EXPECT_EQ(node.line(0), c.line0);
    EXPECT_EQ(node.line(1), c.line1);
    const uint8_t src = static_cast<uint8_t>(c.frame[1] >> 4);
    EXPECT_EQ(hex(tx.bytes()), hex(ack_frame(kSelf, src)));
    EXPECT_GE(tx.first_start(), end - kBit9600) << "acknowledge before the frame was complete";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DeliveryTest,
    ::testing::Values(
        Delivery{"TextFromNode1", frame(1, kSelf, "AB"), "T>01 Q>02 C>001 ", "->AB            "},
        Delivery{"FromAddress0", frame(0, kSelf, "Hi!"), "T>00 Q>03 C>001 ", "->Hi!           "},
        Delivery{"FromItself", frame(kSelf, kSelf, "me"), "T>03 Q>02 C>001 ", "->me            "},
        Delivery{"FourteenBytesFromNode15", frame(15, kSelf, "ABCDEFGHIJKLMN"), "T>0F Q>0E C>001 ",
                 "->ABCDEFGHIJKLMN"},
        Delivery{"HeaderBytesAsData", frame(1, kSelf, "@@@"), "T>01 Q>03 C>001 ",
                 "->@@@           "},
        // The length field still shows the frame's length.
        Delivery{"ZeroByteEndsTheText", frame(10, kSelf, Bytes{'A', 'B', 0, 'C', 'D'}),
                 "T>0A Q>05 C>001 ", "->AB            "},
        // The line feed moves to the start of the other line: "CD" covers the "T>" label.
        Delivery{"LineFeedContinuesOnLine0", frame(1, kSelf, Bytes{'A', 'B', '\n', 'C', 'D'}),
                 "CD01 Q>05 C>001 ", "->AB            "}),
    ByName());

struct Sequence {
    const char *name;
    std::vector<Bytes> frames;
    std::string line0, line1;
};

class SequenceTest : public NodeTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(SequenceTest, LaterFrameReplacesTheFields) {
    const Sequence &c = GetParam();
    boot();
    std::vector<Bytes> acks;
    for (const Bytes &f : c.frames) {
        send(f);
        acks.push_back(ack_frame(kSelf, static_cast<uint8_t>(f[1] >> 4)));
    }
    node.run_for(from_ms(20));
    EXPECT_EQ(node.line(0), c.line0);
    EXPECT_EQ(node.line(1), c.line1);
    EXPECT_EQ(hex(tx.bytes()), hex(concat(acks)));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SequenceTest,
    ::testing::Values(Sequence{"ShorterTextLeavesTheRestOfTheLineBlank",
                               {frame(1, kSelf, "ABCDEFGHIJKL"), frame(2, kSelf, "XY")},
                               "T>02 Q>02 C>002 ",
                               "->XY            "},
                      // Labels overwritten through a line feed are not drawn again.
                      Sequence{"OverwrittenLabelsStayOverwritten",
                               {frame(1, kSelf, Bytes{'A', '\n', 'Z', 'Z'}), frame(2, kSelf, "OK")},
                               "ZZ02 Q>02 C>002 ",
                               "->OK            "}),
    ByName());

TEST_F(NodeTest, CounterShowsThreeDigitsAndWrapsAfter999) {
    boot();
    const Bytes f = frame(1, kSelf, "AB");
    char want[4];
    for (unsigned n = 1; n <= 1001; ++n) {
        send(f);
        std::snprintf(want, sizeof want, "%03u", n % 1000);
        ASSERT_EQ(node.line(0).substr(12, 3), want) << "after frame " << n;
    }
    EXPECT_EQ(tx.bytes().size(), 1001u * 4u);
}

// --- frames not shown -------------------------------------------------------------------------

struct NotShown {
    const char *name;
    Bytes frame;
    Bytes sent; // what leaves the node for it
};

class NotShownTest : public NodeTest, public ::testing::WithParamInterface<NotShown> {};

TEST_P(NotShownTest, LeavesTheScreenAloneAndSendsNoAcknowledge) {
    const NotShown &c = GetParam();
    boot();
    send(c.frame);
    node.run_for(from_ms(20));
    EXPECT_TRUE(status_screen_up(node)) << screen();
    EXPECT_EQ(hex(tx.bytes()), hex(c.sent));

    // The node takes the next frame, and the one before was not counted.
    const Tick t = node.now();
    send(frame(2, kSelf, "ok"));
    node.run_for(from_ms(20));
    EXPECT_EQ(node.line(0), "T>02 Q>02 C>001 ");
    EXPECT_EQ(hex(tx.bytes_since(t)), hex(ack_frame(kSelf, 2)));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NotShownTest,
    ::testing::Values(
        NotShown{"AcknowledgeByLength", frame(1, kSelf, Bytes{0x41}), {}},
        NotShown{"AcknowledgeByFirstByte", frame(1, kSelf, Bytes{kAck, 0x41, 0x42}), {}},
        NotShown{"ForAnotherNodeIsPassedOn", frame(1, 4, "AB"), frame(1, 4, "AB")},
        NotShown{"ToAddress0IsPassedOn", frame(1, 0, Bytes{0x41}), frame(1, 0, Bytes{0x41})},
        NotShown{"BackFromAroundTheRingIsDropped", frame(kSelf, 4, "AB"), {}},
        NotShown{"FromAddress0ForAnotherNodeIsDropped", frame(0, 4, "AB"), {}}),
    ByName());

// --- buttons ----------------------------------------------------------------------------------

struct Press {
    const char *name;
    Button button;
    uint8_t dst;
    Led lit;
    Tick hold;
    bool bounce;
};

class PressTest : public NodeTest, public ::testing::WithParamInterface<Press> {};

TEST_P(PressTest, SendsTheButtonFrameOnceAfterTheReleaseAndLightsItsLed) {
    const Press &c = GetParam();
    boot();
    const Tick at = node.now() + from_ms(10);
    const Tick up = at + c.hold;
    node.click(c.button, at, c.hold, c.bounce);

    node.run_until(up - from_us(1));
    EXPECT_TRUE(tx.bytes().empty()) << "sent while held: " << hex(tx.bytes());
    for (Led d : {Led::D1, Led::D2, Led::D3})
        EXPECT_FALSE(node.led(d)) << Node::name(d) << " lit before the release";

    node.run_until(up + from_ms(100));
    EXPECT_EQ(hex(tx.bytes()), hex(button_frame(c.dst)));
    EXPECT_GE(tx.first_start(), up);
    EXPECT_LE(tx.first_start(), up + from_ms(7)); // the next 5 ms poll, after any bounce
    for (Led d : {Led::D1, Led::D2, Led::D3})
        EXPECT_EQ(node.led(d), d == c.lit) << Node::name(d);
    EXPECT_TRUE(status_screen_up(node)) << screen();
}

INSTANTIATE_TEST_SUITE_P(Buttons, PressTest,
                         ::testing::Values(Press{"Btn1ToNode1", Button::BTN1, 1, Led::D1,
                                                 from_ms(30), false},
                                           Press{"Btn4HeldTwoSecondsToNode2", Button::BTN4, 2,
                                                 Led::D2, from_seconds(2), false},
                                           Press{"Btn7WithContactBounceToNode4", Button::BTN7, 4,
                                                 Led::D3, from_ms(200), true}),
                         ByName());

struct Gesture {
    Button button;
    Tick press, release; // from the start of the scene
};
struct Gestures {
    const char *name;
    std::vector<Gesture> gestures;
    std::vector<uint8_t> dsts; // button frames sent, in order
    Led lit;                   // the destination LED lit at the end
};

class GesturesTest : public NodeTest, public ::testing::WithParamInterface<Gestures> {};

// The scene starts during the welcome screen, so that buttons pressed at its start are all held
// when the main loop first looks at them; releases come after the status screen is up.
TEST_P(GesturesTest, FollowTheButtonOrder) {
    const Gestures &c = GetParam();
    const Tick t0 = from_ms(2500);
    Tick last = t0;
    for (const Gesture &g : c.gestures) {
        node.press(g.button, t0 + g.press);
        node.release(g.button, t0 + g.release);
        last = std::max(last, t0 + g.release);
    }
    boot();
    node.run_until(last + from_ms(100));
    std::vector<Bytes> want;
    for (uint8_t d : c.dsts)
        want.push_back(button_frame(d));
    EXPECT_EQ(hex(tx.bytes()), hex(concat(want)));
    for (Led d : {Led::D1, Led::D2, Led::D3})
        EXPECT_EQ(node.led(d), d == c.lit) << Node::name(d);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, GesturesTest,
    ::testing::Values(
        // Held together, BTN1 is handled first; BTN7, still held, on the next pass.
        Gestures{"HeldTogetherBtn1ReleasedFirst",
                 {{Button::BTN1, 0, from_ms(1000)}, {Button::BTN7, 0, from_ms(1300)}},
                 {1, 4},
                 Led::D3},
        // BTN7 is let go while the node waits for BTN1: never handled.
        Gestures{"HeldTogetherBtn7ReleasedFirst",
                 {{Button::BTN1, 0, from_ms(1300)}, {Button::BTN7, 0, from_ms(1000)}},
                 {1},
                 Led::D1},
        Gestures{"SameButtonTwiceIsTwoPresses",
                 {{Button::BTN4, from_ms(1000), from_ms(1040)},
                  {Button::BTN4, from_ms(1100), from_ms(1140)}},
                 {2, 2},
                 Led::D2}),
    ByName());

TEST_F(NodeTest, PressWhileAFrameIsBeingReceivedSendsNothingButSetsTheLed) {
    boot();
    const Bytes f = frame(1, kSelf, "AB");
    const Tick t = feeder.send(node.now(), Bytes(f.begin(), f.begin() + 3)); // up to the length
    node.click(Button::BTN4, t + from_ms(10), from_ms(30));
    node.run_until(t + from_ms(100));
    EXPECT_TRUE(node.led(Led::D2));
    EXPECT_TRUE(tx.bytes().empty()) << "sent " << hex(tx.bytes());

    // The reception goes on undisturbed.
    send(Bytes(f.begin() + 3, f.end()), t + from_ms(200));
    node.run_for(from_ms(20));
    EXPECT_EQ(node.line(0), "T>01 Q>02 C>001 ");
    EXPECT_EQ(node.line(1), "->AB            ");
    EXPECT_EQ(hex(tx.bytes()), hex(ack_frame(kSelf, 1)));
}

struct WhileHeld {
    const char *name;
    Bytes frame;
    Bytes sent;
    std::string line0;
};

class WhileHeldTest : public NodeTest, public ::testing::WithParamInterface<WhileHeld> {};

TEST_P(WhileHeldTest, FrameCompletedWhileAButtonIsHeldIsHandledOnTheNextPass) {
    const WhileHeld &c = GetParam();
    boot();
    const Tick at = node.now() + from_ms(10);
    const Tick up = at + from_ms(100);
    node.click(Button::BTN1, at, from_ms(100));
    feeder.send(at + from_ms(20), c.frame);

    node.run_until(up - from_us(1));
    EXPECT_TRUE(tx.bytes().empty()) << "sent while held: " << hex(tx.bytes());
    EXPECT_TRUE(status_screen_up(node)) << screen();

    node.run_until(up + from_ms(100));
    EXPECT_EQ(hex(tx.bytes()), hex(c.sent)) << "the press must send nothing";
    EXPECT_GE(tx.first_start(), up);
    EXPECT_EQ(node.line(0), c.line0);
    EXPECT_TRUE(node.led(Led::D1));
}

INSTANTIATE_TEST_SUITE_P(Buttons, WhileHeldTest,
                         ::testing::Values(WhileHeld{"Delivered", frame(2, kSelf, "OK"),
                                                     ack_frame(kSelf, 2), "T>02 Q>02 C>001 "},
                                           WhileHeld{"PassedOn", frame(2, 4, "OK"),
                                                     frame(2, 4, "OK"), kStatus0}),
                         ByName());

// --- display unplugged ------------------------------------------------------------------------

class UnpluggedTest : public NodeTest {
  protected:
    static Node::Options unplugged() {
        Node::Options o;
        o.display = false;
        return o;
    }
    UnpluggedTest() : NodeTest(unplugged()) {}
};

TEST_F(UnpluggedTest, NodeCompletesStartUpAndKeepsPassingOnAndAcknowledging) {
    ASSERT_FALSE(node.has_display());
    const Tick lit = run_until_true(
        node, [&] { return node.led(Led::Live); }, from_seconds(10), from_ms(5));
    ASSERT_NE(lit, kNever) << "start-up never reached the tick";
    EXPECT_GT(lit, from_seconds(3));

    send(frame(1, 4, "AB"));
    node.run_for(from_ms(20));
    EXPECT_EQ(hex(tx.bytes()), hex(frame(1, 4, "AB")));

    const Tick t = node.now();
    send(frame(2, kSelf, "hello"));
    node.run_for(from_ms(20));
    EXPECT_EQ(hex(tx.bytes_since(t)), hex(ack_frame(kSelf, 2)));
    EXPECT_EQ(node.line(0), kBlank);
}

// --- images -----------------------------------------------------------------------------------

TEST(NodeImage, EveryImageOfOneAddressHasItsOwnGlobalsFreshFromReset) {
    const std::string path = vb::NodeImage::module_path(kSelf);
    auto a = std::make_unique<vb::NodeImage>(path);
    vb::NodeImage b(path);
    auto &buf_a = a->global<volatile uint8_t[18]>("TxRxbuf");
    auto &buf_b = b.global<volatile uint8_t[18]>("TxRxbuf");
    EXPECT_NE(&buf_a[0], &buf_b[0]);
    EXPECT_NE(a->firmware().reset, b.firmware().reset);

    buf_a[0] = 0x40;
    a->global<volatile uint8_t>("autoriza") = 1;
    EXPECT_EQ(buf_b[0], 0);
    EXPECT_EQ(b.global<volatile uint8_t>("autoriza"), 0);

    a.reset();
    vb::NodeImage c(path);
    EXPECT_EQ(c.global<volatile uint8_t[18]>("TxRxbuf")[0], 0);
    EXPECT_EQ(c.global<volatile uint8_t>("autoriza"), 0);
}

TEST(NodeImage, ReportsAMissingModuleSymbolOrAddressClearly) {
    try {
        vb::NodeImage missing("/nonexistent/node3.so");
        ADD_FAILURE() << "loaded a module that does not exist";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/node3.so"), std::string::npos)
            << e.what();
    }
    vb::NodeImage img(vb::NodeImage::module_path(kSelf));
    EXPECT_EQ(img.find("no_such_symbol"), nullptr);
    EXPECT_THROW(img.global<int>("no_such_symbol"), std::runtime_error);
    for (unsigned addr : {0u, 16u}) {
        Node::Options o;
        o.address = addr;
        EXPECT_THROW(Node{o}, std::invalid_argument) << addr;
    }
}

TEST(TwoNodes, OfOneAddressRunSideBySideWithoutSharingState) {
    Node a, b;
    LineFeeder to_a(a);
    a.start();
    b.start();
    for (Tick t = from_ms(10); t <= from_ms(3200); t += from_ms(10)) {
        a.run_until(t);
        b.run_until(t);
    }
    ASSERT_TRUE(status_screen_up(a));
    ASSERT_TRUE(status_screen_up(b));
    to_a.send(a.now(), frame(1, kSelf, "AB"));
    const Tick end = a.now() + from_ms(40);
    a.run_until(end);
    b.run_until(end);
    EXPECT_EQ(a.line(0), "T>01 Q>02 C>001 ");
    EXPECT_TRUE(status_screen_up(b));
    // The receive LED of a went on at the header and off at the last byte; b's never moved.
    EXPECT_EQ(a.led_history(Led::Rx).size(), 3u);
    EXPECT_EQ(b.led_history(Led::Rx).size(), 1u);
}

// A held stop (Board::run_until_held) changes nothing the firmware does, wherever it falls:
// through start-up (the display's busy-waits, the crystal wait) and a button press, a node
// stopped at rounds' ends and at many held stops in between takes the same cycles and
// exceptions and shows the same as one stopped at the rounds' ends only. Without the crystal
// the node's cycles are whole 8 MHz cycles: stops between them fall inside a busy-wait's jump.
TEST(HeldStops, ChangeNothingTheFirmwareDoes) {
    for (const bool crystal : {true, false}) {
        SCOPED_TRACE(crystal ? "crystal" : "no crystal");
        Node::Options opt;
        opt.crystal = crystal;
        Node plain(opt), held(opt);
        for (Node *n : {&plain, &held}) {
            n->click(Button::BTN4, from_ms(2600), from_ms(60));
            n->start();
        }
        uint64_t state = 7;
        const Tick round = from_us(500);
        for (Tick end = round; end <= from_seconds(3); end += round) {
            plain.run_until(end);
            // A few held stops at odd times inside the round, then its end.
            for (int k = 0; k < 3; ++k) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const Tick at = end - round + 1 + (state >> 33) % (round - 1);
                if (at > held.now())
                    held.board().run_until_held(at);
            }
            held.run_until(end);
            if (plain.board().cpu_cycles() != held.board().cpu_cycles())
                break;
        }
        EXPECT_EQ(plain.board().cpu_cycles(), held.board().cpu_cycles());
        EXPECT_EQ(plain.board().main_cycles(), held.board().main_cycles());
        EXPECT_EQ(plain.board().exceptions_taken(), held.board().exceptions_taken());
        EXPECT_EQ(plain.line(0), held.line(0));
        EXPECT_EQ(plain.led_history(Led::D2), held.led_history(Led::D2));
    }
}

} // namespace
