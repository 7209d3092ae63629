// Races swept on a chip node: a received header byte lands at every instruction boundary through
// the main loop's claim of the frame buffer for a button frame, and through its hand-back of a
// waiting frame (autoriza cleared last). At each boundary the outcome must be one the design
// allows, and the link state must be consistent at every interrupt boundary.
//
// The byte is made to land exactly: the chip is halted at the window's first instruction (a
// breakpoint) and stepped k instructions; the header is then received by the port while the chip
// sits halted at that boundary (see land_here), and the run goes on from there.
//
// CHIP_RACE_IMAGE names another image of node 3 to sweep (a scratch build, for instance one
// whose claim is not masked: the sweep must fail on it).
#include "node_fixture.h"
#include "vboard/chip.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

namespace {

using nodetest::Bytes;
using vb::Chip;
using vb::from_ms;
using vb::from_seconds;
using vb::Node;
using vb::Tick;

constexpr unsigned kUsart3Exception = 16 + 39, kTim2Exception = 16 + 28;
constexpr uint32_t kRxne = 1u << 5; // USART_SR

class RaceSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        Node::Options o;
        o.address = 3;
        o.chip = true;
        if (const char *img = std::getenv("CHIP_RACE_IMAGE"))
            o.image = img;
        node_ = std::make_unique<Node>(o);
        chip_ = node_->chip();
        tx_ = std::make_unique<vb::UartSender>(node_->rx_line(), nodetest::kBit9600);
        node_->board().usart3().on_tx_byte = [this](Tick, uint8_t b, Tick) { sent_.push_back(b); };
        chip_->on_exception = [this](unsigned exc, bool entering) { boundary(exc, entering); };
        node_->start();
        node_->run_until(from_seconds(3.5));
        ASSERT_EQ(node_->line(0), "T>   Q>   C>    ");
    }

    uint8_t var(const char *name) { return node_->global<volatile uint8_t>(name); }

    // The link state whenever neither link handler runs: one of the four states, and the
    // receiver's counters consistent with it.
    void boundary(unsigned exc, bool entering) {
        if (exc != kUsart3Exception && exc != kTim2Exception)
            return;
        const uint8_t prima = var("prima"), autoriza = var("autoriza"), envio = var("envio");
        const uint8_t counter = var("counter"), timeout_aut = var("timeout_aut");
        const uint8_t mytimeout = var("mytimeout");
        std::ostringstream bad;
        if (prima > 1 || autoriza > 1 || envio > 1)
            bad << "a flag other than 0 or 1";
        else if (prima && (autoriza || envio))
            bad << "receiving while the main loop holds the buffer";
        else if ((prima == 0) != (timeout_aut == 0))
            bad << "prima and timeout_aut disagree";
        else if (!prima && (counter != 0 || mytimeout != 0))
            bad << "idle with counter or mytimeout not 0";
        else if (prima && (counter < 1 || counter > 16))
            bad << "counter out of 1..16 while receiving";
        else if (mytimeout > 7)
            bad << "mytimeout above 7";
        if (!bad.str().empty() && violations_.size() < 20) {
            std::ostringstream s;
            s << (entering ? "entering " : "leaving ") << "exception " << exc << " at "
              << node_->now() << " ticks (trial " << trial_ << "): " << bad.str() << " (prima "
              << int(prima) << " autoriza " << int(autoriza) << " envio " << int(envio)
              << " counter " << int(counter) << " timeout_aut " << int(timeout_aut) << " mytimeout "
              << int(mytimeout) << ")";
            violations_.push_back(s.str());
        }
        if (exc == kUsart3Exception && entering && awaiting_header_ && entered_from_ == 0) {
            // Where the interrupt came in: the return address in the frame just stacked.
            uint32_t ret = 0;
            chip_->read_memory(chip_->reg(Chip::Reg::SP) + 24, &ret, 4);
            entered_from_ = ret;
        }
        if (exc == kUsart3Exception && !entering && awaiting_header_) {
            awaiting_header_ = false;
            header_taken_ = prima == 1;
        }
    }

    // With the chip halted at a boundary, makes the port receive the first of `bytes` while it
    // sits there: the bytes are driven from 9 9/16 bits ago (the receiver evaluates a character
    // at the 10th sample of its stop bit, its samples on a 16x clock of its own), and the chip
    // stays halted, the peripherals running, until the port has the byte (at most one sample
    // period, 6.5 us). The rest of the bytes follow back to back.
    void land_here(const Bytes &bytes) {
        const Tick bit = nodetest::kBit9600;
        const Tick t0 = node_->now() - (9 * bit + (9 * bit) / 16);
        awaiting_header_ = true;
        header_taken_ = false;
        entered_from_ = 0;
        for (uint8_t b : bytes)
            tx_->send(t0, b);
        ASSERT_TRUE(chip_->halted());
        const vb::Tick limit = node_->now() + bit;
        uint32_t sr = 0;
        while (chip_->read_memory(0x40004800, &sr, 4) && !(sr & kRxne) && node_->now() < limit)
            node_->run_until(node_->now() + 8);
        ASSERT_TRUE(sr & kRxne) << "the port did not receive the byte";
    }

    uint32_t instruction_size(uint32_t pc) {
        uint16_t h = 0;
        chip_->read_memory(pc, &h, 2);
        return (h >> 11) >= 0x1D ? 4 : 2;
    }
    uint32_t sym(const char *name) {
        auto a = chip_->symbol(name);
        if (!a)
            throw std::runtime_error(std::string("no symbol ") + name);
        return *a;
    }
    // The first halfword `value` at an instruction boundary of main, decoding from its start;
    // 0 when there is none.
    uint32_t find_in_main(uint16_t value) {
        uint32_t pc = sym("main");
        for (int i = 0; i < 4000; ++i) {
            uint16_t h = 0;
            chip_->read_memory(pc, &h, 2);
            if (h == value)
                return pc;
            pc += instruction_size(pc);
        }
        return 0;
    }
    // Runs until a watch on `address` stops in thread mode with `pred` true; returns its PC, or
    // 0 when none comes within `limit`.
    template <class Pred>
    uint32_t watch_thread(uint32_t address, Chip::Access kind, Tick limit, Pred pred) {
        chip_->add_watch(address, 1, kind);
        const Tick end = node_->now() + limit;
        uint32_t pc = 0;
        while (node_->now() < end && pc == 0) {
            const Chip::Stop s = chip_->run_until(end);
            if (s.reason != Chip::Stop::Reason::Watch)
                break;
            if ((chip_->reg(Chip::Reg::XPSR) & 0x1FFu) == 0 && pred())
                pc = s.pc;
            chip_->resume();
        }
        chip_->remove_watch(address, 1, kind);
        return pc;
    }
    // Runs until the breakpoint at `addr` is hit (within `limit`); the chip is then halted there.
    void run_to(uint32_t addr, Tick limit) {
        chip_->set_breakpoint(addr);
        const Chip::Stop s = chip_->run_until(node_->now() + limit);
        chip_->clear_breakpoint(addr);
        ASSERT_EQ(s.reason, Chip::Stop::Reason::Breakpoint) << "never reached " << vb::hex32(addr);
    }
    // Counts the frames in what the node sent since `from`: (button frames, acknowledges to src).
    std::pair<int, int> sent_frames(size_t from, unsigned ack_to) {
        int button = 0, acks = 0;
        const Bytes btn = nodetest::frame(3, 1, "KORVAX-8");
        const Bytes ack = nodetest::ack_frame(3, static_cast<uint8_t>(ack_to));
        for (size_t i = from; i < sent_.size(); ++i) {
            if (sent_.size() - i >= btn.size() &&
                std::equal(btn.begin(), btn.end(), sent_.begin() + i))
                ++button;
            if (sent_.size() - i >= ack.size() &&
                std::equal(ack.begin(), ack.end(), sent_.begin() + i))
                ++acks;
        }
        return {button, acks};
    }

    std::unique_ptr<Node> node_;
    Chip *chip_ = nullptr;
    std::unique_ptr<vb::UartSender> tx_;
    Bytes sent_;
    std::vector<std::string> violations_;
    bool awaiting_header_ = false, header_taken_ = false;
    uint32_t entered_from_ = 0; // return address stacked by the header's interrupt
    int trial_ = 0;
};

// The claim: the header either starts its reception before the claim (the press is dropped and
// the frame is delivered) or comes after it and is discarded with its frame (the button frame
// goes out whole). Never both a reception and the button frame.
TEST_F(RaceSweep, HeaderAtEveryBoundaryOfTheClaim) {
    // The claim in the image: the main loop's load of prima and its store of envio = 1, found by
    // watching one button press; with the interrupt mask around them when the image has one.
    node_->click(Node::Button::BTN1, node_->now() + from_ms(1), from_ms(20));
    const uint32_t load =
        watch_thread(sym("prima"), Chip::Access::Read, from_ms(100), [] { return true; });
    const uint32_t set = watch_thread(sym("envio"), Chip::Access::Write, from_ms(10),
                                      [this] { return var("envio") == 1; });
    ASSERT_NE(load, 0u) << "the main loop never read prima";
    ASSERT_NE(set, 0u) << "the main loop never set envio";
    node_->run_until(node_->now() + from_ms(60));
    const uint32_t cpsid = find_in_main(0xB672);
    const uint32_t cpsie = find_in_main(0xB662);
    const uint32_t start = cpsid && cpsid < load ? cpsid : load;
    const uint32_t last = std::max(set, cpsie);
    std::printf("claim: %s load of prima at %s, envio set at %s%s\n",
                cpsid ? "masked," : "NOT masked,", vb::hex32(load).c_str(), vb::hex32(set).c_str(),
                cpsid ? (", unmasked at " + vb::hex32(cpsie)).c_str() : "");
    int taken = 0, discarded = 0;
    std::set<uint32_t> swept;
    for (unsigned k = 0;; ++k) {
        trial_ = static_cast<int>(k);
        const Tick press = node_->now() + from_ms(1);
        node_->click(Node::Button::BTN1, press, from_ms(20));
        run_to(start, from_ms(100));
        for (unsigned s = 0; s < k; ++s)
            chip_->step();
        const uint32_t at = chip_->reg(Chip::Reg::PC);
        swept.insert(at);
        const size_t mark = sent_.size();
        land_here(nodetest::frame(2, 3, "RX"));
        chip_->resume();
        node_->run_until(node_->now() + from_ms(60));
        ASSERT_FALSE(awaiting_header_) << "the header was never taken by the receive interrupt";
        // The interrupt comes in at the boundary where the byte landed, or, while PRIMASK holds
        // it off, right after the unmask.
        const bool masked = cpsid && at > cpsid && at <= cpsie;
        EXPECT_EQ(entered_from_, masked ? cpsie + 2 : at)
            << "header landing at " << vb::hex32(at) << " taken at " << vb::hex32(entered_from_);
        const auto [button, acks] = sent_frames(mark, 2);
        if (header_taken_) {
            ++taken;
            EXPECT_EQ(button, 0) << "header at " << vb::hex32(at)
                                 << " started a reception, yet the claim went ahead";
            EXPECT_EQ(acks, 1) << "header at " << vb::hex32(at) << ": frame not delivered";
            EXPECT_EQ(node_->line(1), "->RX            ") << vb::hex32(at);
        } else {
            ++discarded;
            EXPECT_EQ(button, 1) << "header at " << vb::hex32(at) << " discarded, no button frame";
            EXPECT_EQ(acks, 0) << "header at " << vb::hex32(at) << " discarded, yet delivered";
        }
        // A few instructions past the claim, the window is behind.
        if (at > last + 4 || k > 40)
            break;
    }
    EXPECT_TRUE(violations_.empty())
        << violations_.size() << " violations, first: " << violations_.front();
    EXPECT_GT(taken, 0);
    EXPECT_GT(discarded, 0);
    EXPECT_TRUE(swept.count(load) && swept.count(set)) << "window not swept";
    std::printf("claim window %s..%s: %zu boundaries swept, header taken at %d (press dropped), "
                "discarded at %d (button frame sent)\n",
                vb::hex32(start).c_str(), vb::hex32(last).c_str(), swept.size(), taken, discarded);
}

// The hand-back: a second frame's header that lands before autoriza is cleared is discarded
// (with its frame: the design loses it), one that lands after starts a reception that is
// delivered. The first frame is delivered and acknowledged in every case.
TEST_F(RaceSweep, HeaderAtEveryBoundaryOfTheHandBack) {
    // Where the main loop clears envio and then autoriza after a delivery: the stores of 0 in
    // thread mode, found by watching the two flags through one delivery.
    for (uint8_t b : nodetest::frame(1, 3, "AB"))
        tx_->send(node_->now() + from_ms(3), b);
    const uint32_t clear_envio = watch_thread(sym("envio"), Chip::Access::Write, from_ms(100),
                                              [this] { return var("envio") == 0; });
    const uint32_t clear_autoriza = watch_thread(sym("autoriza"), Chip::Access::Write, from_ms(10),
                                                 [this] { return var("autoriza") == 0; });
    ASSERT_NE(clear_envio, 0u);
    ASSERT_NE(clear_autoriza, 0u);
    ASSERT_LT(clear_envio, clear_autoriza);
    node_->run_until(node_->now() + from_ms(20));

    int taken = 0, discarded = 0;
    std::set<uint32_t> swept;
    for (unsigned k = 0;; ++k) {
        trial_ = static_cast<int>(k);
        const size_t mark = sent_.size();
        for (uint8_t b : nodetest::frame(1, 3, "AB"))
            tx_->send(node_->now() + from_ms(1), b);
        run_to(clear_envio, from_ms(100));
        for (unsigned s = 0; s < k; ++s)
            chip_->step();
        const uint32_t at = chip_->reg(Chip::Reg::PC);
        swept.insert(at);
        land_here(nodetest::frame(2, 3, "CD"));
        chip_->resume();
        node_->run_until(node_->now() + from_ms(60));
        EXPECT_EQ(entered_from_, at)
            << "header landing at " << vb::hex32(at) << " taken at " << vb::hex32(entered_from_);
        const auto [b1, acks_first] = sent_frames(mark, 1);
        const auto [b2, acks_second] = sent_frames(mark, 2);
        EXPECT_EQ(acks_first, 1) << "first frame not acknowledged (boundary " << vb::hex32(at)
                                 << ")";
        EXPECT_EQ(b1 + b2, 0);
        if (header_taken_) {
            ++taken;
            EXPECT_EQ(acks_second, 1) << "header at " << vb::hex32(at) << " taken, not delivered";
            EXPECT_EQ(node_->line(1), "->CD            ") << vb::hex32(at);
        } else {
            ++discarded;
            EXPECT_EQ(acks_second, 0) << "header at " << vb::hex32(at) << " discarded, delivered";
            EXPECT_EQ(node_->line(1), "->AB            ") << vb::hex32(at);
        }
        if (at > clear_autoriza + 4 || k > 40)
            break;
    }
    EXPECT_TRUE(violations_.empty())
        << violations_.size() << " violations, first: " << violations_.front();
    EXPECT_GT(taken, 0);
    EXPECT_GT(discarded, 0);
    EXPECT_TRUE(swept.count(clear_autoriza)) << "window not swept";
    std::printf("hand-back window %s..%s: %zu boundaries swept, header taken at %d, discarded "
                "at %d (before autoriza is cleared)\n",
                vb::hex32(clear_envio).c_str(), vb::hex32(clear_autoriza).c_str(), swept.size(),
                taken, discarded);
}

} // namespace
