/*
 * Builds the list of behaviours a node is checked against, each a scenario script in text and, for
 * the live LED, a function that examines the ring. conformance_ring picks the four nodes;
 * conformance_suite works out from their order who sends and who receives, then writes the scripts
 * with the node numbers filled in. The helpers at the top spell out the bytes and display lines to
 * expect. Nothing runs here: the caller gets the list to play.
 */
#include "conformance.h"

#include "ringframe/frame.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace ringtool {

namespace {

// The mask keeps the result at two digits: 14 gives 0E.
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::string frame_hex(unsigned src, unsigned dst, std::string_view text) {
    return ringframe::to_hex(ringframe::make_frame(src, dst, text));
}

// The sender goes in the high four bits and the receiver in the low four, so an acknowledge from
// node 3 to node 1 is 40 31 01 06: one data byte, 06.
std::string ack_hex(unsigned node, unsigned to) {
    return "40 " + hex2(node << 4 | to) + " 01 06";
}

// A display line of 16 characters: `text` from the left, spaces after it.
std::string line16(const std::string &text) {
    // The quotes belong to the scenario syntax. resize would also cut a longer text, so pass at
    // most 16 characters.
    std::string s = text;
    s.resize(16, ' ');
    return "\"" + s + "\"";
}

// Source and length are in hex, the count in decimal: 1, 14 and 2 give T>01 Q>0E C>002 and a
// space, 16 characters in all.
std::string status0(unsigned src, unsigned len, unsigned count) {
    char b[32];
    std::snprintf(b, sizeof b, "T>%02X Q>%02X C>%03u ", src, len, count);
    return "\"" + std::string(b) + "\"";
}

constexpr const char *kButtonText = "KORVAX-8";
// The status screen before any frame was taken, padded to the full 16 columns like the lines from
// status0 and line16.
constexpr const char *kBlankStatus = "\"T>   Q>   C>    \"";
constexpr const char *kBlankText = "\"->              \"";

} // namespace

// Four nodes in rising order that include `node`. Node 9 gives 1,2,4,9; nodes 1, 2 and 4 are in
// the set already, so the filler 3 joins and the ring is 1,2,3,4. The targets of the three
// buttons, 1, 2 and 4, are therefore present for any node.
std::vector<unsigned> conformance_ring(unsigned node) {
    std::set<unsigned> s{1, 2, 4, node};
    for (unsigned filler = 3; s.size() < 4; ++filler)
        s.insert(filler);
    return {s.begin(), s.end()};
}

// Each script starts with the same `nodes` line and ends with its own `run`, so none builds on
// another. Most act from 4 s on, when the start-up screens are over.
std::vector<Behaviour> conformance_suite(unsigned n) {
    const std::vector<unsigned> ring = conformance_ring(n);
    // D is the node after the one under test, S the one after D: a frame from S to D that the
    // node passes on reaches D next, and the acknowledges to S go on round to S from there.
    const size_t pos = static_cast<size_t>(std::find(ring.begin(), ring.end(), n) - ring.begin());
    // The remainder wraps round the end: for node 3 in 1,2,3,4, D is 4 and S is 1.
    const unsigned d = ring[(pos + 1) % ring.size()], s = ring[(pos + 2) % ring.size()];
    std::string nodes = "nodes ";
    for (unsigned a : ring)
        nodes += (a == ring.front() ? "" : ",") + std::to_string(a);
    nodes += "\n";
    const std::string N = std::to_string(n), S = std::to_string(s), D = std::to_string(d);
    // Writes one script line that puts a frame on the line into the node under test, whatever its
    // source address says: at 4 inject 3 frame 1>3 "HELLO".
    auto inject = [&](const std::string &at, unsigned src, unsigned dst, const std::string &text) {
        return "at " + at + " inject " + N + " frame " + std::to_string(src) + ">" +
               std::to_string(dst) + " \"" + text + "\"\n";
    };
    // A button whose frame goes to a reference node.
    const char *button = n != 1 ? "BTN1" : "BTN4";
    // BTN1 sends to node 1, so node 1 itself is tested with BTN4, which sends to node 2.
    const unsigned button_to = n != 1 ? 1 : 2;

    std::vector<Behaviour> v;
    // Start-up: the welcome screen for its 2 s (the display is set up after 1 s), then the
    // status screen a little after 3 s.
    v.push_back({"startup",
                 "start-up screens",
                 nodes + "from 1.5 to 2.9 expect " + N + " line 0 " + line16("  BEM-VINDO AO") +
                     "\nfrom 1.5 to 2.9 expect " + N + " line 1 " + line16("  LAB do Kelo") +
                     "\nby 3.6 expect " + N + " line 0 " + kBlankStatus + "\nby 3.6 expect " + N +
                     " line 1 " + kBlankText + "\nfrom 3.6 to 4 expect " + N + " line 0 " +
                     kBlankStatus + "\nrun 4\n",
                 {}});
    // Sources and lengths vary, and the count must go 1, 2, 3. Fourteen characters after the arrow
    // fill the line, so the short XY that follows shows that the old text is cleared.
    v.push_back({"status",
                 "the status screen's fields",
                 nodes + inject("4", s, n, "HELLO") + "by 4.4 expect " + N + " line 0 " +
                     status0(s, 5, 1) + "\nby 4.4 expect " + N + " line 1 " + line16("->HELLO") +
                     "\n" + inject("4.5", d, n, "ABCDEFGHIJKLMN") + "by 4.9 expect " + N +
                     " line 0 " + status0(d, 14, 2) + "\nby 4.9 expect " + N + " line 1 " +
                     line16("->ABCDEFGHIJKLMN") + "\n" + inject("5", s, n, "XY") +
                     "by 5.4 expect " + N + " line 0 " + status0(s, 2, 3) + "\nby 5.4 expect " + N +
                     " line 1 " + line16("->XY") + "\nrun 5.5\n",
                 {}});
    // The acknowledge goes on through D to S, where it must count as one consumed frame and
    // nothing else.
    v.push_back({"delivery",
                 "delivery and the acknowledge",
                 nodes + inject("4", s, n, "AB") + "by 4.4 expect " + N + " sent " + ack_hex(n, s) +
                     "\nby 4.4 expect " + N + " line 1 " + line16("->AB") + "\nexpect " + S +
                     " consumed 1\nexpect " + S + " other 0\nrun 5\n",
                 {}});
    // The frames carry 06 alone, one other byte, and 06 with more bytes behind it. None may reach
    // the display, and S must get nothing back: acknowledges that were answered would call forth
    // more of them.
    v.push_back({"acknowledge-in",
                 "an acknowledge for it is taken silently",
                 nodes + "at 4 inject " + N + " frame " + S + ">" + N + " hex 06\nat 4.3 inject " +
                     N + " frame " + S + ">" + N + " hex 41\nat 4.6 inject " + N + " frame " + S +
                     ">" + N + " hex 06 41 42\nfrom 3.6 to 5 expect " + N + " line 1 " +
                     kBlankText + "\nfrom 3.6 to 5 expect " + N + " line 0 " + kBlankStatus +
                     "\nexpect " + S + " consumed 0\nexpect " + S + " delivered 0\nrun 5\n",
                 {}});
    // A short frame, one of full length and an acknowledge must leave the node byte for byte as
    // they came, without touching its text line. D counts two delivered, as the acknowledge is not
    // a text frame.
    v.push_back({"forward",
                 "forwarding",
                 nodes + inject("4", s, d, "FWD") + "by 4.4 expect " + N + " sent " +
                     frame_hex(s, d, "FWD") + "\n" + inject("4.5", s, d, "ABCDEFGHIJKLMN") +
                     "by 4.9 expect " + N + " sent " + frame_hex(s, d, "ABCDEFGHIJKLMN") +
                     "\nat 5 inject " + N + " frame " + S + ">" + D + " hex 06\nby 5.4 expect " +
                     N + " sent 40 " + hex2(s << 4 | d) + " 01 06\nfrom 3.6 to 5.5 expect " + N +
                     " line 1 " + kBlankText + "\nexpect " + D + " delivered 2\nrun 5.5\n",
                 {}});
    // The frame from 0 to D must stop at the node, while the one addressed to the node is shown
    // and acknowledged to 0. The count of 1 shows that the first was not counted.
    v.push_back({"from-zero",
                 "frames from address 0",
                 nodes + inject("4", 0, d, "ZERO") + inject("4.5", 0, n, "HI") + "by 4.9 expect " +
                     N + " sent " + ack_hex(n, 0) + "\nby 4.9 expect " + N + " line 1 " +
                     line16("->HI") + "\nby 4.9 expect " + N + " line 0 " + status0(0, 2, 1) +
                     "\nexpect " + D + " delivered 0\nrun 5.5\n",
                 {}});
    // A frame that carries the node's own address as source must not go round again, so D gets
    // nothing; one from itself to itself is still taken and acknowledged.
    v.push_back({"from-itself",
                 "frames from itself",
                 nodes + inject("4", n, d, "SELF") + inject("4.5", n, n, "ME") + "by 4.9 expect " +
                     N + " sent " + ack_hex(n, n) + "\nby 4.9 expect " + N + " line 1 " +
                     line16("->ME") + "\nexpect " + D + " delivered 0\nrun 5.5\n",
                 {}});
    // Lengths 0, 15 and 255 are refused at the length byte; the bytes after them (none of them
    // a header) are ignored; a good frame after them is taken.
    std::string fifteen;
    for (int k = 0; k < 15; ++k)
        fifteen += " 41";
    // The single frame consumed at S is the acknowledge for OK, and the count of 1 is OK too: the
    // three refused frames leave no trace in either.
    v.push_back(
        {"lengths",
         "invalid lengths",
         nodes + "at 4 inject " + N + " 40 " + hex2(s << 4 | n) + " 00 41 42\nat 4.2 inject " + N +
             " 40 " + hex2(s << 4 | n) + " 0F" + fifteen + "\nat 4.4 inject " + N + " 40 " +
             hex2(s << 4 | n) + " FF 41 42\nfrom 3.6 to 4.6 expect " + N + " line 1 " + kBlankText +
             "\nfrom 3.6 to 4.6 expect " + N + " line 0 " + kBlankStatus + "\nexpect " + S +
             " consumed 1\n" + inject("4.6", s, n, "OK") + "by 5 expect " + N + " line 1 " +
             line16("->OK") + "\nby 5 expect " + N + " line 0 " + status0(s, 2, 1) + "\nrun 5\n",
         {}});
    // A frame whose bytes stop: given up 1.75 s to 2 s after its last byte, so a frame 2.2 s
    // later is taken on its own.
    v.push_back({"cut-frame",
                 "a frame cut mid-way is given up",
                 nodes + "at 4 inject " + N + " 40 " + hex2(s << 4 | n) + " 05 41 42\n" +
                     inject("6.2", s, n, "NEW") + "from 4 to 6.2 expect " + N + " line 1 " +
                     kBlankText + "\nby 6.6 expect " + N + " line 1 " + line16("->NEW") +
                     "\nby 6.6 expect " + N + " sent " + ack_hex(n, s) + "\nrun 6.6\n",
                 {}});
    // The gaps are 1.5 s each, below the time-out, but the frame takes 3 s in all. It arrives only
    // if the wait starts afresh with each byte.
    v.push_back({"stall-timeout",
                 "the stall time-out waits 1.75 s",
                 nodes + "at 4 inject " + N + " 40 " + hex2(s << 4 | n) + " 03 41\nat 5.5 inject " +
                     N + " 42\nat 7 inject " + N + " 43\nby 7.4 expect " + N + " line 1 " +
                     line16("->ABC") + "\nby 7.4 expect " + N + " sent " + ack_hex(n, s) +
                     "\nrun 7.4\n",
                 {}});
    const struct {
        const char *name;
        unsigned to;
        const char *led;
    } buttons[] = {{"BTN1", 1, "d1"}, {"BTN4", 2, "d2"}, {"BTN7", 4, "d3"}};
    for (const auto &b : buttons) {
        std::string sc = nodes + "at 4 click " + N + " " + b.name + "\nby 4.5 expect " + N +
                         " sent " + frame_hex(n, b.to, kButtonText) + "\nby 4.5 expect " + N +
                         " led " + b.led + " on\n";
        for (const auto &o : buttons)
            if (o.to != b.to)
                sc += "from 4.5 to 5 expect " + N + " led " + o.led + " off\n";
        // When a button addresses the node under test, as BTN4 does on node 2, there is no other
        // node to count the delivery, so only the sent bytes and the LEDs are checked.
        if (b.to != n)
            sc += "expect " + std::to_string(b.to) + " delivered 1\nexpect " + N + " consumed 1\n";
        v.push_back({std::string("button-") + b.name,
                     std::string(b.name) + " sends its frame to node " + std::to_string(b.to),
                     sc + "run 5\n",
                     {}});
    }
    // A press while a frame comes in (its bytes stop, so the reception lasts about 2 s) and one
    // held while a frame completes: neither sends the button frame; the frame is handled.
    v.push_back({"press-receiving",
                 "a press during reception sends nothing",
                 nodes + "at 4 inject " + N + " 40 " + hex2(s << 4 | n) +
                     " 05 41 42\nat 4.2 click " + N + " " + button + "\nexpect " +
                     std::to_string(button_to) + " delivered 0\nrun 5\n",
                 {}});
    // The button goes down before the frame arrives and comes up after it, so the whole frame
    // falls within the press.
    v.push_back({"press-waiting",
                 "a press while a frame waits sends nothing",
                 nodes + "at 4 press " + N + " " + button + "\n" + inject("4.1", s, n, "HI") +
                     "at 4.4 release " + N + " " + button + "\nby 4.9 expect " + N + " line 1 " +
                     line16("->HI") + "\nby 4.9 expect " + N + " sent " + ack_hex(n, s) +
                     "\nexpect " + std::to_string(button_to) + " delivered 0\nrun 5\n",
                 {}});
    // The live LED: a period of 1 s, high and low for 500 ms each, from the start of the tick.
    v.push_back({"live-led", "the live LED's period", nodes + "run 8\n",
                 [n](vb::Ring &r) -> std::optional<std::string> {
                     // `n` is captured by value because the function outlives this call.
                     // conformance_ring puts `n` in the ring, so index_of has something to find.
                     const vb::LedProbe &p = r.node(*r.index_of(n)).led_probe(vb::Node::Led::Live);
                     const vb::Tick from = vb::from_seconds(4), to = vb::from_seconds(8);
                     std::vector<vb::Tick> edges;
                     for (size_t k = 1; k < p.history().size(); ++k)
                         if (p.history()[k].time >= from && p.history()[k].time < to)
                             edges.push_back(p.history()[k].time);
                     // Four seconds hold about eight changes; six leaves room at the edges of the
                     // window. A LED that never changes is caught here, since the loop below would
                     // have no gaps to look at.
                     if (edges.size() < 6)
                         return "live LED: expected a change every 500 ms from 4 s to 8 s, found " +
                                std::to_string(edges.size()) + " changes";
                     for (size_t k = 1; k < edges.size(); ++k) {
                         const vb::Tick gap = edges[k] - edges[k - 1];
                         // A single missed change makes a gap of about 1000 ms and fails, even if
                         // the number of changes is still high enough.
                         if (gap < vb::from_ms(450) || gap > vb::from_ms(550)) {
                             char b[120];
                             std::snprintf(b, sizeof b,
                                           "live LED: expected 500 ms between changes (450 to "
                                           "550), found %.1f ms at %.3f s",
                                           vb::to_seconds(gap) * 1e3, vb::to_seconds(edges[k]));
                             return std::string(b);
                         }
                     }
                     // No text means the behaviour holds; a text is the reason it failed.
                     return std::nullopt;
                 }});
    // Without its display the node still takes its frames and passes the others on.
    v.push_back({"unplugged",
                 "with its display unplugged",
                 nodes + "unplug " + N + " display\n" + inject("6", s, n, "UP") + "by 8 expect " +
                     N + " sent " + ack_hex(n, s) + "\n" + inject("8.5", s, d, "ON") +
                     "by 9.5 expect " + N + " sent " + frame_hex(s, d, "ON") + "\nexpect " + D +
                     " delivered 1\nrun 9.5\n",
                 {}});
    return v;
}

} // namespace ringtool
