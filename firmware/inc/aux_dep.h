// Small conversions for the status screen.
#ifndef AUX_DEP_H_
#define AUX_DEP_H_

#include <cstdint>

// Stores the uppercase hexadecimal digits of binchar's high and low nibble in *high_char and
// *low_char; writes no terminator.
void bin_hex(uint8_t binchar, uint8_t *high_char, uint8_t *low_char);

// Writes `value` (0 to 999) as three decimal digits with leading zeros and a terminating 0 to
// text[0..3]: the text "%03d" gives. Done here rather than with the C library's formatted print,
// which would bring about 2.7 KiB of code and the library's allocator into the image.
void bin_dec3(uint16_t value, char *text);

#endif
