#include "lcd16x2.h"

#include "delay.h"

// Scratch record for every GPIO_Init of the display lines; each use fills all three fields.
static GPIO_InitTypeDef GPIO_InitStruct;
// Display, cursor and blink attributes last given to lcd16x2_init.
static uint8_t display_cursor_on_off_control;

static const uint16_t LCD16X2_DATA_PINS =
    static_cast<uint16_t>(LCD16X2_PIN_D4 | LCD16X2_PIN_D5 | LCD16X2_PIN_D6 | LCD16X2_PIN_D7);

static void lcd16x2_data_direction(GPIOMode_TypeDef mode) {
    GPIO_InitStruct.GPIO_Pin = LCD16X2_DATA_PINS;
    GPIO_InitStruct.GPIO_Mode = mode;
    GPIO_InitStruct.GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_Init(LCD16X2_GPIO_DATA, &GPIO_InitStruct);
}

// D7, D6, D5, D4 low, then high where the nibble's bit is 1, each line by its own write.
static void lcd16x2_put_nibble(uint8_t nibble) {
    GPIO_ResetBits(LCD16X2_GPIO_D7, LCD16X2_PIN_D7);
    GPIO_ResetBits(LCD16X2_GPIO_D6, LCD16X2_PIN_D6);
    GPIO_ResetBits(LCD16X2_GPIO_D5, LCD16X2_PIN_D5);
    GPIO_ResetBits(LCD16X2_GPIO_D4, LCD16X2_PIN_D4);
    if (nibble & 0x08u)
        GPIO_SetBits(LCD16X2_GPIO_D7, LCD16X2_PIN_D7);
    if (nibble & 0x04u)
        GPIO_SetBits(LCD16X2_GPIO_D6, LCD16X2_PIN_D6);
    if (nibble & 0x02u)
        GPIO_SetBits(LCD16X2_GPIO_D5, LCD16X2_PIN_D5);
    if (nibble & 0x01u)
        GPIO_SetBits(LCD16X2_GPIO_D4, LCD16X2_PIN_D4);
}

// D4, D5, D6, D7 sampled in this order, each by its own input read, into bits 0..3.
static uint8_t lcd16x2_get_nibble(void) {
    uint8_t nibble = 0;
    if (GPIO_ReadInputDataBit(LCD16X2_GPIO_D4, LCD16X2_PIN_D4) != Bit_RESET)
        nibble |= 0x01u;
    if (GPIO_ReadInputDataBit(LCD16X2_GPIO_D5, LCD16X2_PIN_D5) != Bit_RESET)
        nibble |= 0x02u;
    if (GPIO_ReadInputDataBit(LCD16X2_GPIO_D6, LCD16X2_PIN_D6) != Bit_RESET)
        nibble |= 0x04u;
    if (GPIO_ReadInputDataBit(LCD16X2_GPIO_D7, LCD16X2_PIN_D7) != Bit_RESET)
        nibble |= 0x08u;
    return nibble;
}

static void lcd16x2_select_register(uint8_t rs) {
    if (rs)
        GPIO_SetBits(LCD16X2_GPIO_RS, LCD16X2_PIN_RS);
    else
        GPIO_ResetBits(LCD16X2_GPIO_RS, LCD16X2_PIN_RS);
}

void lcd16x2_toggle_e(void) {
    GPIO_SetBits(LCD16X2_GPIO_EN, LCD16X2_PIN_EN);
    DelayUs(LCD16X2_DELAY_ENABLE_PULSE);
    GPIO_ResetBits(LCD16X2_GPIO_EN, LCD16X2_PIN_EN);
}

void lcd16x2_write(uint8_t data, uint8_t rs) {
    GPIO_ResetBits(LCD16X2_GPIO_RW, LCD16X2_PIN_RW);
    lcd16x2_select_register(rs);
    lcd16x2_data_direction(GPIO_Mode_Out_PP);

    lcd16x2_put_nibble(static_cast<uint8_t>(data >> 4));
    lcd16x2_toggle_e();
    lcd16x2_put_nibble(static_cast<uint8_t>(data & 0x0Fu));
    lcd16x2_toggle_e();

    // The lines stay outputs, driven high.
    GPIO_SetBits(LCD16X2_GPIO_D7, LCD16X2_PIN_D7);
    GPIO_SetBits(LCD16X2_GPIO_D6, LCD16X2_PIN_D6);
    GPIO_SetBits(LCD16X2_GPIO_D5, LCD16X2_PIN_D5);
    GPIO_SetBits(LCD16X2_GPIO_D4, LCD16X2_PIN_D4);
}

uint8_t lcd16x2_read(uint8_t rs) {
    uint8_t data = 0;
    GPIO_SetBits(LCD16X2_GPIO_RW, LCD16X2_PIN_RW);
    lcd16x2_select_register(rs);
    lcd16x2_data_direction(GPIO_Mode_IPU);

    // The controller drives the lines only while EN is high: sample before the falling edge.
    GPIO_SetBits(LCD16X2_GPIO_EN, LCD16X2_PIN_EN);
    DelayUs(LCD16X2_DELAY_ENABLE_PULSE);
    data = static_cast<uint8_t>(lcd16x2_get_nibble() << 4);
    GPIO_ResetBits(LCD16X2_GPIO_EN, LCD16X2_PIN_EN);
    DelayUs(LCD16X2_DELAY_ENABLE_PULSE);

    GPIO_SetBits(LCD16X2_GPIO_EN, LCD16X2_PIN_EN);
    DelayUs(LCD16X2_DELAY_ENABLE_PULSE);
    data = static_cast<uint8_t>(data | lcd16x2_get_nibble());
    GPIO_ResetBits(LCD16X2_GPIO_EN, LCD16X2_PIN_EN);
    return data;
}

uint8_t lcd16x2_wait_busy(void) {
    // Bounded: a controller that never clears its busy flag (or a missing one, whose pulled-up
    // lines read busy) is treated as ready once the bound is reached.
    uint32_t polls = 0;
    while ((lcd16x2_read(0) & LCD16X2_BUSY_FLAG) != 0u) {
        if (++polls >= LCD16X2_BUSY_POLL_LIMIT)
            break;
    }
    // The address counter is updated shortly after the busy flag clears.
    DelayUs(LCD16X2_DELAY_BUSY_FLAG);
    return lcd16x2_read(0);
}

void lcd16x2_write_command(uint8_t cmd) {
    (void)lcd16x2_wait_busy();
    lcd16x2_write(cmd, 0);
}

void lcd16x2_write_data(uint8_t data) {
    (void)lcd16x2_wait_busy();
    lcd16x2_write(data, 1);
}

void lcd16x2_init(uint8_t disp_attr) {
    DelayInit();
    RCC_APB2PeriphClockCmd(LCD16X2_RCC_GPIO_CONTROL, ENABLE);
    RCC_APB2PeriphClockCmd(LCD16X2_RCC_GPIO_DATA, ENABLE);

    GPIO_InitStruct.GPIO_Pin =
        static_cast<uint16_t>(LCD16X2_PIN_RS | LCD16X2_PIN_RW | LCD16X2_PIN_EN);
    GPIO_InitStruct.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_InitStruct.GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_Init(LCD16X2_GPIO_CONTROL, &GPIO_InitStruct);
    lcd16x2_data_direction(GPIO_Mode_Out_PP);

    DelayUs(LCD16X2_DELAY_POWER_ON);

    // Wake-up by instruction: single-nibble transfers on D7..D4, RS and RW low. Every other line
    // is still low from reset, so only D5 and D4 are written: 0x3.
    GPIO_SetBits(LCD16X2_GPIO_D5, LCD16X2_PIN_D5);
    GPIO_SetBits(LCD16X2_GPIO_D4, LCD16X2_PIN_D4);
    lcd16x2_toggle_e();
    DelayUs(LCD16X2_DELAY_INIT);
    lcd16x2_toggle_e();
    DelayUs(LCD16X2_DELAY_INIT_SECOND);
    lcd16x2_toggle_e();
    DelayUs(LCD16X2_DELAY_INIT_REP);
    // 0x2: the 4-bit bus from here on.
    GPIO_SetBits(LCD16X2_GPIO_D5, LCD16X2_PIN_D5);
    GPIO_ResetBits(LCD16X2_GPIO_D4, LCD16X2_PIN_D4);
    lcd16x2_toggle_e();
    DelayUs(LCD16X2_DELAY_INIT_4BIT);

    lcd16x2_write_command(LCD16X2_FUNCTION_SET | LCD16X2_4BIT_INTERFACE | LCD16X2_2LINE_MODE |
                          LCD16X2_5X7DOT_FORMAT);
    lcd16x2_write_command(LCD16X2_DISPLAY_CURSOR_ON_OFF | LCD16X2_DISPLAY_OFF_CURSOR_OFF_BLINK_OFF);
    lcd16x2_clrscr();
    lcd16x2_entry_inc();
    display_cursor_on_off_control = disp_attr;
    // Not masked: attribute bits above bit 2 would make another command of it.
    lcd16x2_write_command(
        static_cast<uint8_t>(LCD16X2_DISPLAY_CURSOR_ON_OFF | display_cursor_on_off_control));
}

void lcd16x2_clrscr(void) {
    lcd16x2_write_command(LCD16X2_CLEAR_DISPLAY);
}

void lcd16x2_gotoxy(uint8_t x, uint8_t y) {
    if (y == 0)
        lcd16x2_write_command(
            static_cast<uint8_t>(LCD16X2_SET_DDRAM_ADDRESS | (LCD16X2_START_LINE_1 + x)));
    else
        lcd16x2_write_command(static_cast<uint8_t>(LCD16X2_SET_DDRAM_ADDRESS |
                                                   static_cast<uint8_t>(LCD16X2_START_LINE_2 + x)));
}

uint8_t lcd16x2_getxy(void) {
    return lcd16x2_wait_busy();
}

void lcd16x2_entry_inc(void) {
    lcd16x2_write_command(LCD16X2_CHARACTER_ENTRY_MODE | LCD16X2_INCREMENT |
                          LCD16X2_DISPLAY_SHIFT_OFF);
}

// Line feed: to the start of line 2 from line 1, to the start of line 1 from line 2.
static void lcd16x2_new_line(uint8_t pos) {
    uint8_t address_counter;
    if (pos < LCD16X2_START_LINE_2)
        address_counter = LCD16X2_START_LINE_2;
    else
        address_counter = LCD16X2_START_LINE_1;
    lcd16x2_write_command(static_cast<uint8_t>(LCD16X2_SET_DDRAM_ADDRESS | address_counter));
}

void lcd16x2_putc(const char c) {
    const uint8_t pos = lcd16x2_getxy();
    if (c == '\n') {
        lcd16x2_new_line(pos);
        return;
    }
    // The wrap is lazy: only a character that would land just past a line's visible columns
    // moves to the other line. The controller was found ready above and nothing has been sent
    // since, so the address command needs no busy wait; the character's wait covers it.
    if (pos == (LCD16X2_START_LINE_1 + LCD16X2_DISP_LENGTH))
        lcd16x2_write(LCD16X2_SET_DDRAM_ADDRESS | LCD16X2_START_LINE_2, 0);
    else if (pos == (LCD16X2_START_LINE_2 + LCD16X2_DISP_LENGTH))
        lcd16x2_write(LCD16X2_SET_DDRAM_ADDRESS | LCD16X2_START_LINE_1, 0);
    lcd16x2_write_data(static_cast<uint8_t>(c));
}

void lcd16x2_puts(const char *s) {
    while (*s != '\0') {
        lcd16x2_putc(*s);
        ++s;
    }
}
