// Long random byte streams on the receive pin of a running link (tick on, a main loop that
// dispatches waiting frames and now and then sends a frame of its own): whatever arrives,
// reception never writes beyond offset 16, the link's invariants hold whenever no handler runs,
// and every frame the receiver completes is exactly the bytes that formed it.
#include "link_bench.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using linktest::Bench;
using linktest::Bytes;
using linktest::hex;
using linktest::kChar;

// Shadow record of the receiver. The probes compare the link state before and after each real
// handler call with the bytes the board says arrived. Violations are collected as text and turned
// into test failures only after the run.
struct Observer {
    Bytes forming; // bytes the receiver took since the header that started this frame
    vb::Tick last_stored = 0;
    size_t completed = 0, dropped_by_length = 0, abandoned = 0, discarded = 0, own_frames = 0;
    std::vector<std::string> faults;
    size_t next_rx = 0; // next entry of bench.received the receive interrupt will read

    void fault(const std::string &what) {
        // The cap matters because a broken state is seen again on each pass of the main loop and
        // would otherwise add a message every time.
        if (faults.size() < 20) {
            std::ostringstream os;
            os << "t=" << vb::to_us(linktest::g_bench->board.now()) << "us: " << what << " [prima "
               << int(prima) << " counter " << int(counter) << " autoriza " << int(autoriza)
               << " envio " << int(envio) << " timeout_aut " << int(timeout_aut) << " mytimeout "
               << int(mytimeout) << "]";
            faults.push_back(os.str());
        }
    }

    // The four invariants of the link state between handlers, and offset 17 untouched.
    void check_invariants(const char *where) {
        // Copied once so that all the checks below judge the same values.
        const uint8_t p = prima, c = counter, a = autoriza, t = timeout_aut, m = mytimeout;
        if ((p == 0) != (t == 0))
            fault(std::string(where) + ": prima and timeout_aut disagree");
        if (p == 0 && t == 0 && (c != 0 || m != 0))
            fault(std::string(where) + ": idle with counter or mytimeout not 0");
        if (a != 0 && p != 0)
            fault(std::string(where) + ": frame waiting while receiving");
        if (p != 0) {
            if (c < 1)
                fault(std::string(where) + ": receiving with counter 0");
            // Until the third byte is stored, the length position still holds an old frame's
            // value, hence the first condition. A frame with length 4 has 3 + 4 = 7 bytes; the
            // counter may show at most 6 while receiving, since the seventh byte ends the
            // reception.
            if (c >= 3 && c >= 3 + TxRxbuf[POSQTBYTES])
                fault(std::string(where) + ": counter past the frame's end");
            // The counter is also the offset of the next byte: 16 is the last place reception may
            // write, 17 would hit the canary.
            if (c > 16)
                fault(std::string(where) + ": counter above 16");
        }
        if (m > 7)
            fault(std::string(where) + ": mytimeout above 7");
        if (TxRxbuf[17] != Bench::kCanary)
            fault(std::string(where) + ": offset 17 written");
    }
};
// The probes use this pointer without a check, so it has to be set before they are installed.
Observer *g_obs = nullptr;

void observed_receive() {
    Observer &o = *g_obs;
    Bench &bench = *linktest::g_bench;
    const uint8_t was_prima = prima, was_autoriza = autoriza, was_envio = envio;
    const uint8_t was_counter = counter;
    // Read before the handler runs, because taking the byte clears the flag. An entry without a
    // waiting byte must not advance next_rx, or all later comparisons would be shifted.
    const bool pending = USART_GetFlagStatus(USART3, USART_FLAG_RXNE) == SET;
    USART3_IRQHandler();
    if (!pending)
        return;
    if (o.next_rx >= bench.received.size()) {
        o.fault("receive interrupt without a received byte");
        return;
    }
    // The value comes from the board's record and not from the data register, where a read here
    // would compete with the handler's own.
    const uint8_t c = bench.received[o.next_rx++].second;

    // The branches go by the state the handler found on entry, not by what it left behind.
    if (was_autoriza || was_envio) {
        ++o.discarded;
        if (prima != was_prima || counter != was_counter || autoriza != was_autoriza)
            o.fault("a byte arriving while the buffer is the main loop's changed the link state");
    } else if (!was_prima) {
        if (c == HEADER) {
            o.forming = {c};
            o.last_stored = bench.board.now();
            if (!prima || counter != 1 || !bench.led4())
                o.fault("header not taken in idle");
        } else if (prima || counter) {
            o.fault("non-header started a frame");
        }
    } else {
        // In mid-frame a byte is stored whatever its value, so a HEADER among the data does not
        // restart the frame.
        o.forming.push_back(c);
        o.last_stored = bench.board.now();
        if (autoriza) {
            ++o.completed;
            const Bytes &f = o.forming;
            // The size test comes first so that f[2] exists. A length byte of 3 asks for exactly 6
            // bytes in all.
            const bool well_formed = f.size() >= 4 && f[0] == HEADER && f[2] >= 1 &&
                                     f[2] <= TAMDATA && f.size() == 3u + f[2];
            if (!well_formed)
                o.fault("completed frame of the wrong shape: " + hex(f));
            // The limit of 18 keeps the comparison inside the buffer even when the frame was found
            // misshapen above.
            for (size_t i = 0; i < f.size() && i < 18; i++)
                if (TxRxbuf[i] != f[i]) {
                    o.fault("completed frame differs from its bytes: " + hex(f) + " vs " +
                            hex(linktest::buffer(f.size())));
                    break;
                }
            if (bench.led4())
                o.fault("receive LED still on after completion");
        } else if (!prima) {
            // Reception ended without a frame waiting. That is legitimate only on the third byte,
            // when the length is 0 or above TAMDATA.
            ++o.dropped_by_length;
            if (o.forming.size() != 3 || (c >= 1 && c <= TAMDATA))
                o.fault("frame dropped other than by a bad length byte: " + hex(o.forming));
        } else if (counter != o.forming.size()) {
            o.fault("counter is not the number of stored bytes");
        }
    }
    o.check_invariants("after receive");
}

void observed_tick() {
    Observer &o = *g_obs;
    const uint8_t was_prima = prima;
    TIM2_IRQHandler();
    if (was_prima && !prima) {
        ++o.abandoned;
        // The window fits eight ticks of 250 ms. The tick runs freely, so the first may come right
        // after the byte or a full period later: 7 x 250 = 1750 ms to 8 x 250 = 2000 ms, plus 1 ms
        // of slack.
        const vb::Tick quiet = linktest::g_bench->board.now() - o.last_stored;
        if (quiet < vb::from_ms(1750) || quiet > vb::from_ms(2001))
            o.fault("reception abandoned " + std::to_string(vb::to_us(quiet)) +
                    " us after its last byte");
    }
    o.check_invariants("after tick");
}

// A stream of frames and debris: well-formed frames to any address (HEADER bytes and zeros in
// their data), truncated frames, bad lengths, noise, bursts back to back, and pauses from none to
// well beyond the reception timeout.
struct Stream {
    std::vector<std::pair<vb::Tick, Bytes>> pieces; // gap before, bytes
    size_t bytes = 0;
};

// The same seed gives the same stream. Whole pieces are added until the total is reached, so the
// stream can end slightly longer than asked.
Stream make_stream(uint32_t seed, size_t total) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // Out of ten bytes about two are HEADER and one is zero; the rest are spread over all values.
    auto byte = [&] {
        const uint32_t r = pick(10);
        return static_cast<uint8_t>(r < 2 ? HEADER : r < 3 ? 0 : pick(256));
    };
    Stream s;
    while (s.bytes < total) {
        Bytes b;
        const uint32_t kind = pick(10);
        const uint8_t len = static_cast<uint8_t>(1 + pick(TAMDATA));
        if (kind < 5) { // whole frame
            b = {HEADER, static_cast<uint8_t>(pick(256)), len};
            for (uint8_t i = 0; i < len; i++)
                b.push_back(byte());
        } else if (kind < 7) { // truncated frame
            b = {HEADER, static_cast<uint8_t>(pick(256)), len};
            // At most len - 1 data bytes are added, so the frame is incomplete even before the cut
            // below. Unless a timeout intervenes, the receiver takes the next piece's bytes as its
            // remainder.
            for (uint8_t i = 0; i + 1 < len && pick(3) != 0; i++)
                b.push_back(byte());
            // Keeps at least the header; the address and length may go too.
            b.resize(1 + pick(static_cast<uint32_t>(b.size())));
        } else if (kind < 8) { // bad length
            // Zero and values above the limit. The nearest, 0x0F, would make a frame of 3 + 15 =
            // 18 bytes, whose last byte would land on offset 17.
            const uint8_t bad[] = {0x00, 0x0F, 0x40, 0x80, 0xFF};
            b = {HEADER, static_cast<uint8_t>(pick(256)), bad[pick(5)]};
        } else { // noise
            // Noise can contain HEADER and so start a frame with a random address and length.
            for (uint32_t i = 0, n = 1 + pick(20); i < n; i++)
                b.push_back(byte());
        }
        const uint32_t g = pick(20);
        // Long pauses end at 1699 ms, short of the earliest abandonment at 1750 ms, so a
        // half-received frame survives them. The last group spans 1800 to 2799 ms and gives up a
        // frame for certain only beyond 2000 ms.
        const vb::Tick gap = g < 10   ? 0                               // burst
                             : g < 16 ? vb::from_us(pick(20000))        // short pause
                             : g < 19 ? vb::from_ms(200 + pick(1500))   // long pause
                                      : vb::from_ms(1800 + pick(1000)); // past the timeout
        // Counted before the move, which leaves b without a dependable size.
        s.bytes += b.size();
        s.pieces.push_back({gap, std::move(b)});
    }
    return s;
}

class LinkProperty : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LinkProperty, RandomStreamsKeepTheBufferAndTheInvariants) {
    Bench bench;
    Observer obs;
    g_obs = &obs;
    bench.usart_probe = observed_receive;
    bench.tick_probe = observed_tick;
    bench.start_tick();

    const Stream stream = make_stream(GetParam(), 12000);
    vb::Tick t = bench.board.now();
    // The whole stream is queued in advance, so byte timing does not depend on what the main loop
    // does.
    for (const auto &[gap, bytes] : stream.pieces)
        t = bench.queue(bytes, t + gap);
    const vb::Tick end = t + vb::from_ms(50);

    // Button presses at random moments; the main loop sends a frame of its own when it can take
    // the buffer.
    std::mt19937 rng(GetParam() * 7919u + 1);
    volatile bool press = false;
    // Presses come 5 to 404 ms apart, all before the main loop's end, so the captured flag is
    // still alive when they fire.
    for (vb::Tick at = bench.board.now(); at < end; at += vb::from_ms(5 + rng() % 400))
        bench.board.events().at(at, [&press] { press = true; });

    bench.exec(
        [&] {
            // The HEADER in the data is deliberate. No byte may be zero, because the sending loop
            // stops at the first zero.
            const Bytes own{HEADER, static_cast<uint8_t>((NR_DISP << 4) | 1), 3, 'a', HEADER, 'c'};
            uint8_t term[3];
            uint8_t data[TAMDATA + 1];
            while (bench.board.now() < end) {
                obs.check_invariants("main loop");
                if (autoriza) {
                    (void)valida(term, data);
                    // Clearing the flag gives the buffer back to the receiver, so it has to follow
                    // the call that reads the frame.
                    autoriza = FALSE;
                } else if (press) {
                    // Cleared before the claim: a press that meets a refused claim is dropped, not
                    // retried.
                    press = false;
                    if (ring_claim_tx()) {
                        ++obs.own_frames;
                        timeout_aut = FALSE;
                        mytimeout = 0;
                        for (size_t i = 0; i < own.size(); i++)
                            TxRxbuf[i] = own[i];
                        TxRxbuf[own.size()] = 0;
                        for (uint8_t i = 0; TxRxbuf[i] != 0; i++)
                            usart3_putchar(TxRxbuf[i]);
                        // Must come before envio is cleared, since from then on the receiver may
                        // rightly write here.
                        for (size_t i = 0; i < own.size(); i++)
                            if (TxRxbuf[i] != own[i])
                                obs.fault("the receiver wrote into a frame being sent");
                        envio = FALSE;
                    }
                } else {
                    platform_spin_hint();
                }
            }
        },
        end + vb::from_seconds(1));
    g_obs = nullptr;

    for (const auto &f : obs.faults)
        ADD_FAILURE() << f;
    // Together with the next two checks this shows that no byte was lost between the stream, the
    // port and the handler, which the observer's byte-by-byte matching relies on.
    EXPECT_EQ(obs.next_rx, bench.received.size()) << "every received byte was read";
    EXPECT_EQ(bench.received.size(), stream.bytes);
    EXPECT_EQ(bench.board.log().count("overrun"), 0u) << bench.board.log().dump();
    // The stream exercised every road.
    EXPECT_GT(obs.completed, 50u);
    // These minimums keep the test from passing on a stream that hardly touched a branch.
    EXPECT_GT(obs.dropped_by_length, 5u);
    EXPECT_GT(obs.abandoned, 2u);
    EXPECT_GT(obs.discarded, 100u);
    EXPECT_GT(obs.own_frames, 5u);
}

INSTANTIATE_TEST_SUITE_P(Link, LinkProperty, ::testing::Values(1u, 2u, 3u, 20240u));

} // namespace
