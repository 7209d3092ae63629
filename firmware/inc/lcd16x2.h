// 16x2 character display with an HD44780-compatible controller on a 4-bit bus (RS, RW, EN,
// D4..D7), with busy-flag waiting: wiring, timings, command bytes and the text operations.
#ifndef LCD16X2_H_
#define LCD16X2_H_

#include <cstdint>

#include "platform.h"

// --- Wiring ---
#define LCD16X2_RCC_GPIO_CONTROL RCC_APB2Periph_GPIOB
#define LCD16X2_GPIO_CONTROL GPIOB
#define LCD16X2_GPIO_RS GPIOB
#define LCD16X2_GPIO_RW GPIOB
#define LCD16X2_GPIO_EN GPIOB
#define LCD16X2_PIN_RS GPIO_Pin_13 // low = instruction register, high = data register
#define LCD16X2_PIN_RW GPIO_Pin_14 // low = write, high = read
#define LCD16X2_PIN_EN GPIO_Pin_15 // transfer strobe, active high

// The four data lines share one port: their direction is switched with one GPIO_Init call.
#define LCD16X2_RCC_GPIO_DATA RCC_APB2Periph_GPIOA
#define LCD16X2_GPIO_DATA GPIOA
#define LCD16X2_GPIO_D4 GPIOA
#define LCD16X2_GPIO_D5 GPIOA
#define LCD16X2_GPIO_D6 GPIOA
#define LCD16X2_GPIO_D7 GPIOA
#define LCD16X2_PIN_D4 GPIO_Pin_0
#define LCD16X2_PIN_D5 GPIO_Pin_1
#define LCD16X2_PIN_D6 GPIO_Pin_2
#define LCD16X2_PIN_D7 GPIO_Pin_3

// --- Timing, in microseconds ---
#define LCD16X2_DELAY_POWER_ON 16000 // before the first wake-up pulse
#define LCD16X2_DELAY_INIT 5000      // after the first wake-up pulse
// After the second wake-up pulse: the controller's datasheet asks for more than 100 us here;
// 150 us also covers the controller's slowest oscillator should the figure scale with it.
#define LCD16X2_DELAY_INIT_SECOND 150
#define LCD16X2_DELAY_INIT_REP 64    // after the third wake-up pulse
#define LCD16X2_DELAY_INIT_4BIT 64   // after the pulse that selects the 4-bit bus
#define LCD16X2_DELAY_BUSY_FLAG 4    // busy flag clear -> address counter read
#define LCD16X2_DELAY_ENABLE_PULSE 2 // EN high time; EN low time between the halves of a read

// Busy bit of a status read; bits 6..0 are the address counter.
#define LCD16X2_BUSY_FLAG 0x80

// Status reads made at most while waiting for the busy flag to clear. Each read holds three
// enable-pulse waits of more than 1 us, so the bound is never shorter than 3 ms, twice the
// longest instruction (clear, return home: 1.52 ms). A missing or dead display, whose data lines
// read high for ever, is then treated as ready instead of stopping the node.
#define LCD16X2_BUSY_POLL_LIMIT 1000u

// --- Geometry ---
#define LCD16X2_LINES 2
#define LCD16X2_DISP_LENGTH 16
#define LCD16X2_START_LINE_1 0x00
#define LCD16X2_START_LINE_2 0x40

// --- Commands and their fields ---
#define LCD16X2_CLEAR_DISPLAY 0x01

#define LCD16X2_CHARACTER_ENTRY_MODE 0x04
#define LCD16X2_INCREMENT 0x02
#define LCD16X2_DECREMENT 0x00
#define LCD16X2_DISPLAY_SHIFT_ON 0x01
#define LCD16X2_DISPLAY_SHIFT_OFF 0x00

#define LCD16X2_DISPLAY_CURSOR_ON_OFF 0x08
#define LCD16X2_DISPLAY_ON 0x04
#define LCD16X2_DISPLAY_OFF 0x00
#define LCD16X2_CURSOR_UNDERLINE_ON 0x02
#define LCD16X2_CURSOR_UNDERLINE_OFF 0x00
#define LCD16X2_CURSOR_BLINK_ON 0x01
#define LCD16X2_CURSOR_BLINK_OFF 0x00

#define LCD16X2_FUNCTION_SET 0x20
#define LCD16X2_8BIT_INTERFACE 0x10
#define LCD16X2_4BIT_INTERFACE 0x00
#define LCD16X2_2LINE_MODE 0x08
#define LCD16X2_1LINE_MODE 0x00
#define LCD16X2_5X10DOT_FORMAT 0x04
#define LCD16X2_5X7DOT_FORMAT 0x00

#define LCD16X2_SET_DDRAM_ADDRESS 0x80

// --- Display attributes, the argument of lcd16x2_init ---
#define LCD16X2_DISPLAY_OFF_CURSOR_OFF_BLINK_OFF 0x00
#define LCD16X2_DISPLAY_ON_CURSOR_OFF_BLINK_OFF 0x04
#define LCD16X2_DISPLAY_ON_CURSOR_OFF_BLINK_ON 0x05
#define LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF 0x06
#define LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_ON 0x07

// --- Text output, main context only; lcd16x2_init first ---
void lcd16x2_init(uint8_t disp_attr);
void lcd16x2_clrscr(void);
// Column x (from 0) of line y (0 = line 1, any other value = line 2); not range-tested.
void lcd16x2_gotoxy(uint8_t x, uint8_t y);
// The controller's address counter as a raw display memory address.
uint8_t lcd16x2_getxy(void);
void lcd16x2_entry_inc(void);
// One character; a line feed moves to the start of the other line, and the 17th character of a
// line continues at the start of the other one.
void lcd16x2_putc(const char c);
void lcd16x2_puts(const char *s);

void lcd16x2_write_command(uint8_t cmd);
void lcd16x2_write_data(uint8_t data);

// Bus layer, used by the module and its tests.
void lcd16x2_toggle_e(void);
// Writes data to the instruction register (rs 0) or the data register; no busy wait.
void lcd16x2_write(uint8_t data, uint8_t rs);
uint8_t lcd16x2_read(uint8_t rs);
// Waits until the controller is ready (at most LCD16X2_BUSY_POLL_LIMIT polls) and returns a fresh
// status read: the address counter in bits 6..0.
uint8_t lcd16x2_wait_busy(void);

#endif // LCD16X2_H_
