// Build-time configuration of the node: protocol constants of the ring frame, the node's own
// address, the LED and button pins with their single-pin operations, and the tick counts.
#ifndef MY_DEFINES_H_
#define MY_DEFINES_H_

#include "platform.h"

// Flag values of the link variables.
#define TRUE 1
#define FALSE 0

#define CR 0x0D
#define LF 0x0A
#define ACK 0x06 // the data byte of an acknowledge frame

// The ring is carried by USART3.
#define __USE_USART3__

#define HEADER 0x40 // '@', first byte of every frame

// This node's address, 1 to 15; the build passes -DNR_DISP=N.
#ifndef NR_DISP
#define NR_DISP 0x03
#endif

// Frame layout: header, address byte (source << 4 | destination), length byte, data.
#define POSHEADER 0x00
#define POSDISPS 0x01
#define POSQTBYTES 0x02
#define POSDATA 0x03
#define TAMDATA 0x0E                   // largest number of data bytes
#define TAMBUF (0x03 + TAMDATA + 0x01) // longest frame plus the 0 a sent frame is followed by

// Tick counts, in periods of the 250 ms tick.
#define TIME2s 0x08 // reception timeout
#define TIME3s 0x0C
#define TIMELED 0x02 // live LED half-period

// Live LED (PC13).
#define PORTLED GPIOC
#define LED_Live GPIO_Pin_13
#define setLED_Live GPIO_SetBits(PORTLED, LED_Live)
#define resLED_Live GPIO_ResetBits(PORTLED, LED_Live)

// Destination LEDs 1 to 3 (PB5 to PB7) and the receive LED (PB8).
#define PORTLED2 GPIOB
#define LED1 GPIO_Pin_5
#define LED2 GPIO_Pin_6
#define LED3 GPIO_Pin_7
#define LED4 GPIO_Pin_8
#define setLED1 GPIO_SetBits(PORTLED2, LED1)
#define resLED1 GPIO_ResetBits(PORTLED2, LED1)
#define setLED2 GPIO_SetBits(PORTLED2, LED2)
#define resLED2 GPIO_ResetBits(PORTLED2, LED2)
#define setLED3 GPIO_SetBits(PORTLED2, LED3)
#define resLED3 GPIO_ResetBits(PORTLED2, LED3)
#define setLED4 GPIO_SetBits(PORTLED2, LED4)
#define resLED4 GPIO_ResetBits(PORTLED2, LED4)

// Push-buttons (PA8 to PA10), inputs with pull-up: a pressed button reads Bit_RESET.
#define PORTBTN GPIOA
#define BTN1 GPIO_Pin_8
#define BTN4 GPIO_Pin_9
#define BTN7 GPIO_Pin_10
#define readBTN1 GPIO_ReadInputDataBit(PORTBTN, BTN1)
#define readBTN4 GPIO_ReadInputDataBit(PORTBTN, BTN4)
#define readBTN7 GPIO_ReadInputDataBit(PORTBTN, BTN7)

#endif
