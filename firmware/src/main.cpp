// The node application: start-up, the welcome and status screens, and the main loop that
// delivers and acknowledges frames for this node and sends a text frame on a button press.
// Also home of the frame buffer and the link variables shared with the interrupts.
#include "main.h"

#include "aux_dep.h"
#include "delay.h"
#include "lcd16x2.h"
#include "my_defines.h"
#include "platform.h"
#include "ring_comm.h"
#include "timerTIM2_STM.h"
#include "usart_STM.h"

volatile uint8_t TxRxbuf[TAMBUF];
volatile uint8_t prima;
volatile uint8_t counter;
volatile uint8_t autoriza;
volatile uint8_t envio;
volatile uint8_t timeout_aut;
volatile uint8_t mytimeout;
volatile uint8_t time500ms;
volatile uint8_t LED_live;

// Scratch string for the status fields: two hex digits or three decimal digits, and the 0.
char p[15];

namespace {

const char kButtonText[] = "KORVAX-8";
constexpr uint8_t kButtonTextLen = sizeof(kButtonText) - 1;

// Sends TxRxbuf from offset 0 up to, not including, its first 0 byte. Frames this node builds
// have no 0 byte and are followed by one.
void send_buffer(void) {
    for (uint8_t i = 0; i < TAMBUF && TxRxbuf[i] != 0; i++)
        usart3_putchar(TxRxbuf[i]);
}

void show_hex(uint8_t x, uint8_t value) {
    uint8_t mhigh;
    uint8_t mlow;
    lcd16x2_gotoxy(x, 0);
    bin_hex(value, &mhigh, &mlow);
    p[0] = static_cast<char>(mhigh);
    p[1] = static_cast<char>(mlow);
    p[2] = 0;
    lcd16x2_puts(p);
}

} // namespace

void init_vars(void) {
    LED_live = 0;
    autoriza = 0;
    time500ms = 0;
    counter = 0;
    prima = 0;
    envio = 0;
    mytimeout = 0;
    timeout_aut = 0;
}

void init_pins(void) {
    GPIO_InitTypeDef GPIO_InitStructMain;

    // All three port clocks first: an unclocked port ignores configuration writes.
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);

    GPIO_InitStructMain.GPIO_Pin = LED_Live;
    GPIO_InitStructMain.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_InitStructMain.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(PORTLED, &GPIO_InitStructMain);

    GPIO_InitStructMain.GPIO_Pin = LED1 | LED2 | LED3 | LED4;
    GPIO_Init(PORTLED2, &GPIO_InitStructMain);

    // The speed field has no effect on inputs.
    GPIO_InitStructMain.GPIO_Pin = BTN1 | BTN4 | BTN7;
    GPIO_InitStructMain.GPIO_Mode = GPIO_Mode_IPU;
    GPIO_Init(PORTBTN, &GPIO_InitStructMain);

    // Low is the level that LED_live 0 stands for.
    resLED_Live;
}

// A press is one read of 0, the release one read of 1, polled every 5 ms. The first button found
// pressed, in the order BTN1, BTN4, BTN7, is the only one handled; its LED pattern is set after
// the release.
uint8_t getBTNs(void) {
    uint8_t ret = 0;
    if (readBTN1 == Bit_RESET) {
        while (readBTN1 == Bit_RESET)
            DelayMs(5);
        ret = 1;
        setLED1;
        resLED2;
        resLED3;
    } else if (readBTN4 == Bit_RESET) {
        while (readBTN4 == Bit_RESET)
            DelayMs(5);
        ret = 2;
        resLED1;
        setLED2;
        resLED3;
    } else if (readBTN7 == Bit_RESET) {
        while (readBTN7 == Bit_RESET)
            DelayMs(5);
        ret = 4;
        resLED1;
        resLED2;
        setLED3;
    }
    return ret;
}

int main(void) {
    uint8_t RxTerm[3] = {0, 0, 0};
    uint8_t dados[TAMDATA + 1] = {0};
    uint8_t toTerm;
    uint16_t msgcounter = 0;

    init_pins();
    init_vars();
    DelayInit();
    usart3_init(); // frames are received from here on
    resLED1;
    resLED2;
    resLED3;
    resLED4;
    DelayMs(1000);

    lcd16x2_init(LCD16X2_DISPLAY_ON_CURSOR_ON_BLINK_OFF);
    lcd16x2_clrscr();
    lcd16x2_clrscr();
    lcd16x2_gotoxy(2, 0);
    lcd16x2_puts("BEM-VINDO AO");
    lcd16x2_gotoxy(2, 1);
    lcd16x2_puts("LAB do Kelo");
    DelayMs(2000);

    timerTIM2_init(1); // the first tick is taken at once
    lcd16x2_clrscr();
    lcd16x2_gotoxy(0, 0);
    lcd16x2_puts("T>   Q>   C>    ");
    lcd16x2_gotoxy(0, 1);
    lcd16x2_puts("->              ");

    for (;;) {
        if (autoriza != FALSE) {
            // A complete frame waits: the receive interrupt discards every byte until autoriza
            // is cleared, so the buffer is ours.
            if (valida(RxTerm, dados) != FALSE) {
                envio = TRUE;
                show_hex(2, RxTerm[0]);
                show_hex(7, RxTerm[1]);
                msgcounter++;
                if (msgcounter >= 1000)
                    msgcounter = 0;
                bin_dec3(msgcounter, p);
                lcd16x2_gotoxy(12, 0);
                lcd16x2_puts(p);
                lcd16x2_gotoxy(2, 1);
                lcd16x2_puts("              ");
                lcd16x2_gotoxy(2, 1);
                lcd16x2_puts(reinterpret_cast<const char *>(dados));

                // The data has been copied out; the acknowledge goes in its place.
                TxRxbuf[POSHEADER] = HEADER;
                TxRxbuf[POSDISPS] = static_cast<uint8_t>((NR_DISP << 4) | RxTerm[0]);
                TxRxbuf[POSQTBYTES] = 1;
                TxRxbuf[POSDATA] = ACK;
                TxRxbuf[POSDATA + 1] = 0;
                send_buffer();
                envio = FALSE;
            }
            // Last step: from here on the receiver accepts the next header.
            autoriza = FALSE;
        } else {
            toTerm = getBTNs();
            if (toTerm == 0)
                continue;
            // getBTNs may have waited for a release while a frame started or completed; the
            // claim looks at the link as it is now and drops the press if the buffer is busy.
            if (ring_claim_tx() == FALSE)
                continue;
            timeout_aut = FALSE;
            mytimeout = 0;
            TxRxbuf[POSHEADER] = HEADER;
            TxRxbuf[POSDISPS] = static_cast<uint8_t>((NR_DISP << 4) | toTerm);
            TxRxbuf[POSQTBYTES] = kButtonTextLen;
            for (uint8_t i = 0; i <= kButtonTextLen; i++)
                TxRxbuf[POSDATA + i] = static_cast<uint8_t>(kButtonText[i]);
            send_buffer();
            envio = FALSE;
        }
    }
}
