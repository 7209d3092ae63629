/*
 * Converts numbers to text by digit arithmetic, writing into the caller's storage and keeping no
 * state.
 */
#include "aux_dep.h"

namespace {
uint8_t hex_digit(uint8_t nibble) {
    // 0x37 is 'A' minus 10, so nibble 10 gives 0x41, 'A'.
    return static_cast<uint8_t>(nibble <= 9 ? nibble + 0x30 : nibble + 0x37);
}
} // namespace

void bin_hex(uint8_t binchar, uint8_t *high_char, uint8_t *low_char) {
    const uint8_t high_nibble = static_cast<uint8_t>((binchar & 0xF0) / 16);
    const uint8_t low_nibble = static_cast<uint8_t>(binchar & 0x0F);
    *high_char = hex_digit(high_nibble);
    *low_char = hex_digit(low_nibble);
}

void bin_dec3(uint16_t value, char *text) {
    // The % 10 drops any thousands: 1234 gives "234".
    text[0] = static_cast<char>('0' + value / 100 % 10);
    text[1] = static_cast<char>('0' + value / 10 % 10);
    text[2] = static_cast<char>('0' + value % 10);
    text[3] = 0;
}
