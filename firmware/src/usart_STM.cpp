// Serial port driver for the ring: USART3, 9600 baud, 8N1, receive interrupt, polled transmit.
#include "usart_STM.h"

#include "main.h"
#include "my_defines.h"
#include "platform.h"
#include "ring_comm.h"

void usart3_init(void) {
    GPIO_InitTypeDef gpio;
    USART_InitTypeDef usart;

    RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART3, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB | RCC_APB2Periph_AFIO, ENABLE);

    gpio.GPIO_Pin = GPIO_Pin_10; // TX
    gpio.GPIO_Speed = GPIO_Speed_10MHz;
    gpio.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOB, &gpio);

    gpio.GPIO_Pin = GPIO_Pin_11; // RX
    gpio.GPIO_Speed = GPIO_Speed_10MHz;
    gpio.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOB, &gpio);

    // Enabled before it is configured; USART_Init keeps the port enabled.
    USART_Cmd(USART3, ENABLE);

    usart.USART_BaudRate = 9600;
    usart.USART_WordLength = USART_WordLength_8b;
    usart.USART_StopBits = USART_StopBits_1;
    usart.USART_Parity = USART_Parity_No;
    usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_Init(USART3, &usart);

    USART_ITConfig(USART3, USART_IT_RXNE, ENABLE);
    // No priority is set: the channel runs at priority 0, level with the tick.
    NVIC_EnableIRQ(USART3_IRQn);
}

// Waits for transmission complete rather than for an empty transmit register, so that the byte
// has left the line when the call returns.
void usart3_putchar(uint8_t data) {
    USART_SendData(USART3, data);
    while (USART_GetFlagStatus(USART3, USART_FLAG_TC) != SET)
        platform_spin_hint();
}

// The byte is read in every case, which also clears the port's waiting byte and overrun; it
// goes to the receiver only while the buffer is free or being received into.
extern "C" void USART3_IRQHandler(void) {
    if (USART_GetITStatus(USART3, USART_IT_RXNE) == RESET)
        return;
    const uint8_t mychar = static_cast<uint8_t>(USART_ReceiveData(USART3) & 0xFF);
    if (autoriza == FALSE && envio == FALSE)
        trata_rx(mychar);
}
