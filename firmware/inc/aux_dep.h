// Small conversions for the status screen.
#ifndef AUX_DEP_H_
#define AUX_DEP_H_

#include <cstdint>

// Stores the uppercase hexadecimal digits of binchar's high and low nibble in *high_char and
// *low_char; writes no terminator.
void bin_hex(uint8_t binchar, uint8_t *high_char, uint8_t *low_char);

#endif
