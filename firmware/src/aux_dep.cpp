#include "aux_dep.h"

namespace {
uint8_t hex_digit(uint8_t nibble) {
    return static_cast<uint8_t>(nibble <= 9 ? nibble + 0x30 : nibble + 0x37);
}
} // namespace

void bin_hex(uint8_t binchar, uint8_t *high_char, uint8_t *low_char) {
    const uint8_t high_nibble = static_cast<uint8_t>((binchar & 0xF0) / 16);
    const uint8_t low_nibble = static_cast<uint8_t>(binchar & 0x0F);
    *high_char = hex_digit(high_nibble);
    *low_char = hex_digit(low_nibble);
}
