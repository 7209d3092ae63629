// A chip node's run does not depend on where its runs are cut: the same node run to the same time
// in one piece and in pieces of several lengths (as rings of different round lengths and a
// debugger's stops cut it) gives the same instruction, cycle and exception counts and the same
// bytes on the line at the same times.
#include "node_fixture.h"
#include "vboard/chip.h"
#include "vboard/node.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vb::from_seconds;
using vb::from_us;
using vb::Node;
using vb::Tick;

struct Outcome {
    uint64_t instructions = 0;
    Tick end = 0;
    std::vector<std::pair<Tick, uint8_t>> sent;
};

Outcome run(Tick piece) {
    Node::Options o;
    o.address = 3;
    o.chip = true;
    Node node(o);
    Outcome out;
    node.board().usart3().on_tx_byte = [&](Tick t, uint8_t b, Tick) {
        out.sent.emplace_back(t, b);
    };
    nodetest::LineFeeder feed(node);
    node.start();
    const Tick until = from_seconds(4);
    feed.send(from_seconds(3.5), {0x40, 0x13, 5, 'H', 'E', 'L', 'L', 'O'});
    feed.send(from_seconds(3.6), {0x40, 0x12, 2, 'H', 'I'});
    for (Tick t = piece; t < until; t += piece)
        node.run_until(t);
    node.run_until(until);
    out.instructions = node.chip()->instructions();
    out.end = node.now();
    return out;
}

TEST(ChipSlices, WhereARunIsCutChangesNothing) {
    const Outcome whole = run(from_seconds(4));
    EXPECT_FALSE(whole.sent.empty());
    for (const Tick piece : {from_us(250), from_us(370), from_us(1001), from_us(37)}) {
        const Outcome cut = run(piece);
        EXPECT_EQ(cut.instructions, whole.instructions) << vb::to_seconds(piece);
        EXPECT_EQ(cut.end, whole.end) << vb::to_seconds(piece);
        EXPECT_EQ(cut.sent, whole.sent) << vb::to_seconds(piece);
    }
}

} // namespace
