// The JSON lines of the trace and of `ring sniff --json`, byte for byte: fields in their order,
// times with their fixed decimals, texts escaped as JSON.
#include "trace.h"

#include <gtest/gtest.h>

namespace {

using ringtool::JsonLine;

TEST(TraceLine, FieldsInOrderAndTimesWithTheirDigits) {
    const ringframe::Bytes frame{0x40, 0x13, 0x02, 'A', '"'};
    struct Case {
        std::string got, want;
    } cases[] = {
        {ringtool::frame_line("1.500000", frame),
         R"({"t":1.500000,"ev":"frame","src":1,"dst":3,"len":2,"data":"41 22","text":"A\""})"},
        {JsonLine().time("t", vb::from_ms(4300)).add("ev", "note").add("what", "a\\b\n").str(),
         R"({"t":4.300000000,"ev":"note","what":"a\\b\n"})"},
        {JsonLine().time("t", 7).add("n", uint64_t{18446744073709551615u}).add("f", true).str(),
         R"({"t":0.000000097,"n":18446744073709551615,"f":true})"},
        // A byte outside ASCII does not make the line invalid JSON.
        {JsonLine().add("x", "\xff").str(), R"({"x":"\ufffd"})"},
        {JsonLine().str(), "{}"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
}

} // namespace
