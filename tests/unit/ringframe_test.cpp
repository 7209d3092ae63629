// The frame codec: building frames, splitting a byte stream as a node's receiver does, and
// printing frames for people.
#include "ringframe/frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using namespace ringframe;

// The third byte counts the data bytes that follow, and 1 to 14 are accepted. With 0x02, two more
// bytes bring Complete; with 0x00, 0x0F or 0xFF, BadLength comes at once and the parser waits for
// the next 0x40. Inside a frame 0x40 is plain data, so only the count ends it.
TEST(FrameParser, SplitsBytesAsTheReceiverDoes) {
    using E = FrameParser::Event;
    struct Case {
        const char *what;
        Bytes in;
        std::vector<E> events;
        Bytes last; // frame() after the last byte
    } cases[] = {
        {"a frame",
         {0x40, 0x31, 0x02, 0x41, 0x42},
         {E::Started, E::Byte, E::Byte, E::Byte, E::Complete},
         {0x40, 0x31, 0x02, 0x41, 0x42}},
        {"headers inside are data",
         {0x40, 0x40, 0x03, 0x40, 0x40, 0x40},
         {E::Started, E::Byte, E::Byte, E::Byte, E::Byte, E::Complete},
         {0x40, 0x40, 0x03, 0x40, 0x40, 0x40}},
        {"stray bytes, then length 1",
         {0x41, 0x00, 0x40, 0x13, 0x01, 0x06},
         {E::Ignored, E::Ignored, E::Started, E::Byte, E::Byte, E::Complete},
         {0x40, 0x13, 0x01, 0x06}},
        {"length 0",
         {0x40, 0x13, 0x00, 0x41},
         {E::Started, E::Byte, E::BadLength, E::Ignored},
         {0x40, 0x13, 0x00}},
        {"length 15",
         {0x40, 0x13, 0x0F, 0x40},
         {E::Started, E::Byte, E::BadLength, E::Started},
         {0x40}},
        {"length 0xFF",
         {0x40, 0x13, 0xFF},
         {E::Started, E::Byte, E::BadLength},
         {0x40, 0x13, 0xFF}},
    };
    for (const Case &c : cases) {
        FrameParser p;
        std::vector<E> got;
        for (uint8_t b : c.in)
            got.push_back(p.push(b));
        EXPECT_EQ(got, c.events) << c.what;
        // The bytes stay readable after Complete or BadLength, and ignored bytes leave them alone;
        // the next 0x40 starts them afresh, as "length 15" shows.
        EXPECT_EQ(p.frame(), c.last) << c.what;
    }
    FrameParser p;
    // Fourteen characters is the most a frame holds: 3 + 14 = 17 bytes, and only the last may
    // complete it.
    Bytes longest = make_frame(1, 3, "ABCDEFGHIJKLMN");
    for (size_t i = 0; i + 1 < longest.size(); ++i)
        EXPECT_NE(p.push(longest[i]), E::Complete);
    EXPECT_EQ(p.push(longest.back()), E::Complete);
    EXPECT_EQ(p.frame().size(), 17u);
}

TEST(FrameCodec, BuildingRefusesWhatNoNodeCouldReceive) {
    EXPECT_EQ(make_ack(3, 1), (Bytes{0x40, 0x31, 0x01, 0x06}));
    // Both node numbers share one byte, four bits each (3 to 1 gives 0x31), so 16 does not fit.
    EXPECT_THROW(make_frame(1, 16, "A"), std::invalid_argument);
    EXPECT_THROW(make_frame(1, 2, ""), std::invalid_argument);
    EXPECT_THROW(make_frame(1, 2, "ABCDEFGHIJKLMNO"), std::invalid_argument);
    // Either a single data byte, whatever its value, or a leading 0x06 counts as an acknowledge
    // here.
    EXPECT_TRUE(frame_is_ack(make_frame(2, 3, "Z")));
    EXPECT_TRUE(frame_is_ack(Bytes{0x40, 0x23, 0x02, 0x06, 0x41}));
    EXPECT_FALSE(frame_is_ack(make_frame(2, 3, "ZZ")));
}

TEST(FrameCodec, SummaryShowsAcknowledgesAndTextForPeople) {
    EXPECT_EQ(summary(make_frame(3, 1, "KORVAX-8")), " 3>1  len 8  \"KORVAX-8\"");
    EXPECT_EQ(summary(make_ack(1, 3)), " 1>3  len 1  ACK");
    // One data byte that is not ACK is shown as data, not as an acknowledge.
    EXPECT_EQ(summary(make_frame(12, 10, "\\")), "12>10 len 1  \"\\\\\"");
    EXPECT_EQ(summary(Bytes{0x40, 0x13, 0x02, 0x00, 0x7F}), " 1>3  len 2  \"\\x00\\x7F\"");
    // Too short to hold a length, so the raw bytes are printed.
    EXPECT_EQ(summary(Bytes{0x40, 0x31}), "bytes 40 31");
}

} // namespace
