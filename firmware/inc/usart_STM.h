// Serial port of the ring: USART3 at 9600 baud, 8N1, with an interrupt on each received byte.
#ifndef USART_STM_H_
#define USART_STM_H_

#include <cstdint>

// Opens the port (TX on PB10, RX on PB11) with its receive interrupt; bytes are received from
// then on.
void usart3_init(void);

// Sends one byte and returns once the port reports the transmission complete. Main loop only.
void usart3_putchar(uint8_t data);

// Receive interrupt: reads each received byte and hands it to the frame receiver unless a frame
// waits or a send is under way, in which case the byte is discarded.
extern "C" void USART3_IRQHandler(void);

#endif
