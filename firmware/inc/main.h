// The node application and the shared link state. The frame buffer and the link variables are
// defined in the main module and shared with the receive interrupt, the tick interrupt and the
// frame dispatcher; the flags hand the buffer from one to another.
#ifndef MAIN_H_
#define MAIN_H_

#include <cstdint>

#include "my_defines.h"

// One frame at a time, from offset 0: a received frame, or a frame this node sends.
extern volatile uint8_t TxRxbuf[TAMBUF];

extern volatile uint8_t prima;       // a frame is being received
extern volatile uint8_t counter;     // offset of the next received byte in TxRxbuf
extern volatile uint8_t autoriza;    // a complete frame waits; the main loop owns TxRxbuf
extern volatile uint8_t envio;       // the main loop is sending from TxRxbuf
extern volatile uint8_t timeout_aut; // the reception supervision is armed
extern volatile uint8_t mytimeout;   // ticks since the receiver last stored a byte
extern volatile uint8_t time500ms;   // ticks since the live LED last changed
extern volatile uint8_t LED_live;    // level last written to the live LED pin

// Puts the link variables into their start state (the link Idle). TxRxbuf is left as it is.
void init_vars(void);

// Configures the LED and button pins and drives the live LED low.
void init_pins(void);

// 0 when no button is pressed; otherwise waits for the release, lights the button's destination
// LED and returns the destination node, 1, 2 or 4.
uint8_t getBTNs(void);

#endif
