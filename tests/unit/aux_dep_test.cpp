// The status screen's number conversions.
#include "aux_dep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The cases sit where a digit passes from 9 to A in either nibble, and 0x9A and 0xA0 would expose
// swapped outputs. The outputs are characters, not nibble values, so they join straight into a
// string.
TEST(AuxDep, HexDigitsOfBothNibblesAreUppercase) {
    struct Case {
        uint8_t value;
        const char *digits;
    } const cases[] = {{0x00, "00"}, {0x09, "09"}, {0x0A, "0A"}, {0x3F, "3F"},
                       {0x9A, "9A"}, {0xA0, "A0"}, {0xF3, "F3"}, {0xFF, "FF"}};
    for (const Case &c : cases) {
        uint8_t high = 0, low = 0;
        bin_hex(c.value, &high, &low);
        EXPECT_EQ(std::string({char(high), char(low)}), c.digits) << int(c.value);
    }
}

// 999 is the largest value three digits can hold; 7 must come out as "007".
TEST(AuxDep, ThreeDecimalDigitsMatchTheFormattedPrintOverTheWholeRange) {
    for (uint16_t v = 0; v <= 999; ++v) {
        // Three digits and a terminator fill four bytes, so the fifth keeps its 'x' unless the
        // conversion writes too far.
        char text[5] = {'x', 'x', 'x', 'x', 'x'};
        char want[8];
        std::snprintf(want, sizeof want, "%03d", v);
        bin_dec3(v, text);
        ASSERT_STREQ(text, want);
        ASSERT_EQ(text[4], 'x') << "writes only the three digits and their terminator";
    }
}
