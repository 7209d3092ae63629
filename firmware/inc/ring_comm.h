// The ring link: the byte-by-byte frame receiver, the dispatch of a complete frame, and the
// main loop's claim of the frame buffer for a frame of its own.
#ifndef RING_COMM_H_
#define RING_COMM_H_

#include <cstdint>

// Takes one received byte into the frame being assembled in TxRxbuf. Called from the receive
// interrupt only while neither a frame waits nor a send is under way.
void trata_rx(uint8_t c);

// Decides the fate of the complete frame in TxRxbuf. A frame for this node that is not an
// acknowledge is delivered: dadosTerm[0] takes its source, dadosTerm[1] its length, data[0..L-1]
// its data bytes and data[L] a 0; the result is TRUE. Any other frame is passed on unchanged or
// dropped, nothing is written, and the result is FALSE. dadosTerm needs 2 bytes, data
// TAMDATA + 1.
uint8_t valida(uint8_t *dadosTerm, uint8_t *data);

// Takes TxRxbuf for sending when the link is idle: tests that no frame is being received or
// waits and sets envio, in one step the receive interrupt cannot split. TRUE when taken; the
// caller then owns the buffer until it clears envio.
uint8_t ring_claim_tx(void);

#endif
