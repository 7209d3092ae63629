/*
 * Reads a live ring and turns it into what a person or a program looks at: node views for the
 * screen, the ring's order, a report of stuck chips, and the end state as JSON or as plain text.
 * Nothing is kept between calls, so each result shows the ring as it stands at that moment. Nodes
 * are walked by their index in the ring but named by address in the output, and final_text builds
 * on views and ring_text.
 */
#include "sim_state.h"

#include "checks.h"
#include "trace.h"

#include <algorithm>
#include <cstdio>

namespace ringtool {

namespace {

// Display characters for JSON: each byte is the code point of the same number.
std::string json_text(const std::string &s) {
    // A byte from 0x80 up becomes two bytes of UTF-8, its top two bits in the first and its low
    // six in the second: 0xDF comes out as 0xC3 0x9F. Left as it is, such a byte would make the
    // JSON library throw when the document is dumped with its default settings.
    std::string out;
    for (char ch : s) {
        // Where char is signed, a high byte would be negative and pass for ASCII in the test
        // below.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

std::vector<NodeView> views(vb::Ring &ring, std::optional<size_t> selected) {
    std::vector<NodeView> v;
    for (size_t i = 0; i < ring.size(); ++i) {
        NodeView nv = view_of(ring.node(i));
        nv.counts = ring.counts(i);
        // Without a selection this is false for every node, which is how final_text calls it.
        nv.selected = selected && *selected == i;
        v.push_back(std::move(nv));
    }
    return v;
}

std::string ring_text(const vb::Ring &ring) {
    std::string s;
    for (unsigned a : ring.addresses())
        s += (s.empty() ? "" : ">") + std::to_string(a);
    return s;
}

std::vector<std::string> unexpected_stuck(vb::Ring &ring, const Scenario *sc) {
    std::vector<std::string> out;
    for (size_t i = 0; i < ring.size(); ++i) {
        const vb::Chip *c = ring.node(i).chip();
        // Exception 0 means the chip is not stuck; a node without a chip is passed over.
        if (!c || c->stuck_exception() == 0)
            continue;
        const unsigned a = ring.node(i).address();
        // Commands name a node by its address, so the match is against the address and not i. Only
        // a `stuck` command with `on` set excuses the node; without a scenario every stuck chip is
        // reported.
        const bool expected =
            sc && std::any_of(sc->commands.begin(), sc->commands.end(), [&](const Command &k) {
                return k.is("stuck") && k.on && k.node == a;
            });
        if (!expected)
            out.push_back("node " + std::to_string(a) + " " + stuck_text(*c) +
                          "; the chip stays in its default handler (a scenario that means it "
                          "says: expect " +
                          std::to_string(a) + " stuck)");
    }
    return out;
}

nlohmann::ordered_json final_json(vb::Ring &ring) {
    // The ordered type writes keys in the order they are first set here, not sorted by name.
    nlohmann::ordered_json doc;
    doc["time"] = json_time(ring.now());
    doc["ring"] = ring.addresses();
    // Made an array at once, so that a ring without nodes gives [] and not null.
    auto nodes = nlohmann::ordered_json::array();
    for (size_t i = 0; i < ring.size(); ++i) {
        vb::Node &n = ring.node(i);
        nlohmann::ordered_json j;
        j["address"] = n.address();
        j["chip"] = n.is_chip();
        // The chip_ keys exist for chip nodes alone, and chip_stuck only if the chip got stuck, so
        // a reader has to test for them.
        if (vb::Chip *c = n.chip()) {
            // The chip's own checks: deepest stack (painted RAM), accesses that hit nothing.
            j["chip_stack_bytes"] = c->stack_depth();
            j["chip_bus_faults"] = c->bus_faults();
            j["chip_instructions"] = c->instructions();
            if (c->stuck_exception() != 0)
                j["chip_stuck"] = {{"exception", c->stuck_exception()},
                                   {"t", json_time(c->stuck_time())},
                                   {"reason", c->stuck_reason()}};
        }
        // Two plain strings in braces make a JSON array; the name and value pairs in the cursor
        // below make an object.
        j["lines"] = {json_text(n.line(0)), json_text(n.line(1))};
        const vb::Node::Cursor c = n.cursor();
        j["cursor"] = {{"row", c.row}, {"column", c.column}, {"visible", c.visible}};
        nlohmann::ordered_json leds;
        for (vb::Node::Led l : vb::Node::kLeds)
            leds[vb::Node::name(l)] = n.led(l);
        j["leds"] = leds;
        const vb::RingCounts &k = ring.counts(i);
        nlohmann::ordered_json frames;
        // Each fate gets its key even when its count is 0, so a reader finds the same set for
        // every node.
        for (size_t f = 0; f < vb::kFates; ++f)
            frames[vb::fate_name(static_cast<vb::Fate>(f))] = k.of(static_cast<vb::Fate>(f));
        j["frames"] = frames;
        const auto &entries = n.board().log().entries();
        auto log = nlohmann::ordered_json::array();
        // Holds the first 20 entries while log_count gives them all: with 25 entries the array has
        // 20 and the count says 25.
        for (size_t e = 0; e < entries.size() && e < 20; ++e)
            log.push_back({{"t", json_time(entries[e].time)},
                           {"source", entries[e].source},
                           {"message", entries[e].message}});
        j["log"] = log;
        j["log_count"] = entries.size();
        // What the core model counted: the same run gives the same counts, cycle for cycle.
        const vb::Board &b = n.board();
        j["cpu"] = {{"cycles", b.cpu_cycles()},
                    {"main_cycles", b.main_cycles()},
                    {"exceptions", b.exceptions_taken()}};
        nodes.push_back(j);
    }
    doc["nodes"] = nodes;
    return doc;
}

std::string final_text(vb::Ring &ring) {
    std::string s =
        "ring " + ring_text(ring) + " after " + seconds_text(ring.now()) + " of virtual time\n";
    const BoxStyle style{false, false};
    for (const std::string &row : render_boxes(views(ring, std::nullopt), 4, style))
        s += row + "\n";
    for (const NodeView &v : views(ring, std::nullopt))
        s += describe(v) + "\n";
    for (size_t i = 0; i < ring.size(); ++i)
        if (vb::Chip *c = ring.node(i).chip())
            s += "node " + std::to_string(ring.node(i).address()) + " chip: deepest stack " +
                 std::to_string(c->stack_depth()) + " bytes, " + std::to_string(c->bus_faults()) +
                 " bus faults, " + std::to_string(c->instructions()) + " instructions" +
                 (c->stuck_exception() ? "; " + stuck_text(*c) : "") + "\n";
    // What the board models saw going wrong on each node, if anything.
    for (size_t i = 0; i < ring.size(); ++i) {
        const std::string node = "node " + std::to_string(ring.node(i).address()) + " log: ";
        const auto &entries = ring.node(i).board().log().entries();
        // Five lines a node at most, then the rest as a number: 8 entries print five lines and
        // "... 3 more", an empty log prints nothing.
        const size_t shown = std::min<size_t>(entries.size(), 5);
        for (size_t k = 0; k < shown; ++k)
            s += node + seconds_text(entries[k].time) + " " + entries[k].source + ": " +
                 entries[k].message + "\n";
        if (entries.size() > shown)
            s += node + "... " + std::to_string(entries.size() - shown) + " more\n";
    }
    return s;
}

} // namespace ringtool
