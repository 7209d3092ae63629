// The ring link: frame receiver, frame dispatch and the claim of the frame buffer.
#include "ring_comm.h"

#include "main.h"
#include "my_defines.h"
#include "platform.h"
#include "usart_STM.h"

// Receiver state lives in prima and counter alone:
//   prima 0                     idle: a HEADER starts a frame, anything else is ignored
//   prima 1, counter 1          the next byte is the address byte
//   prima 1, counter 2          the next byte is the length byte, 1 to TAMDATA
//   prima 1, counter 3..2+L     the next byte is data byte counter - 2
// Every stored byte re-arms the supervision (mytimeout 0, timeout_aut 1), which the tick uses to
// abandon a frame whose bytes stop arriving. The receive LED goes on with each accepted header
// and off only when a frame completes.
//
// Runs inside the receive interrupt, which no other link context can interrupt, so only the
// state left at return is visible: writes of a value a variable already holds are left out
// (in idle every variable is 0, and the receiver is only called while autoriza is 0), and the
// last data byte writes the end state directly. The data byte, the most frequent and the
// longest case, is tested first.
void trata_rx(uint8_t c) {
    if (prima == FALSE) {
        if (c != HEADER)
            return; // not a frame start: idle stays idle
        prima = TRUE;
        TxRxbuf[POSHEADER] = c;
        counter = POSHEADER + 1;
        setLED4;
        mytimeout = 0;
        timeout_aut = TRUE;
        return;
    }

    const uint8_t n = counter;
    if (n >= POSDATA) {
        TxRxbuf[n] = c;
        // Data byte n - 2 is in. The length byte is 1 to TAMDATA, so the last one is stored at
        // offset 2 + L <= 16 and nothing is ever stored above offset 16.
        if (n >= TxRxbuf[POSQTBYTES] + (POSDATA - 1)) {
            // Last data byte: hand the frame to the main loop.
            timeout_aut = FALSE;
            mytimeout = 0;
            autoriza = TRUE;
            prima = FALSE;
            counter = 0;
            resLED4;
            return;
        }
    } else if (n == POSQTBYTES && (c == 0 || c > TAMDATA)) {
        // Bad length: drop the frame without storing the byte. The receive LED stays on.
        prima = FALSE;
        counter = 0;
        timeout_aut = FALSE;
        mytimeout = 0;
        return;
    } else {
        TxRxbuf[n] = c; // address or length byte
    }
    counter = static_cast<uint8_t>(n + 1);
    mytimeout = 0;
    timeout_aut = TRUE;
}

uint8_t valida(uint8_t *dadosTerm, uint8_t *data) {
    uint8_t ret = FALSE;
    const uint8_t address = TxRxbuf[POSDISPS];
    const uint8_t nrdisp = address & 0x0F;
    uint8_t len = TxRxbuf[POSQTBYTES];
    // The receiver stores only lengths of 1 to TAMDATA; the bound keeps every copy inside
    // TxRxbuf and data whatever the buffer holds.
    if (len > TAMDATA)
        len = TAMDATA;

    if (nrdisp == NR_DISP) {
        // For this node, whatever the source. A single data byte, or a first data byte ACK,
        // is an acknowledge: consumed silently.
        if (len == 1 || TxRxbuf[POSDATA] == ACK)
            return FALSE;
        dadosTerm[0] = static_cast<uint8_t>(address >> 4);
        dadosTerm[1] = len;
        for (uint8_t i = 0; i < len; i++)
            data[i] = TxRxbuf[POSDATA + i];
        data[len] = 0;
        ret = TRUE;
    } else {
        // For another node. A frame of our own has gone all the way round, and nobody passes
        // on a frame from address 0: both end here. Everything else leaves as it came.
        const uint8_t source = static_cast<uint8_t>(address >> 4);
        if (source != NR_DISP && source != 0) {
            const uint8_t total = static_cast<uint8_t>(POSDATA + len);
            for (uint8_t i = 0; i < total; i++)
                usart3_putchar(TxRxbuf[i]);
        }
    }
    return ret;
}

// Interrupts are held off only across the two tests and the set: a header taken just before
// makes the claim fail, one taken just after finds envio set and is discarded, so a frame being
// received or waiting is never overwritten by the caller's frame.
uint8_t ring_claim_tx(void) {
    uint8_t taken = FALSE;
    irq_disable();
    if (prima == FALSE && autoriza == FALSE) {
        envio = TRUE;
        taken = TRUE;
    }
    irq_enable();
    return taken;
}
