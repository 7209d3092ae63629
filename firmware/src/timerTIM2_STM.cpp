// The 250 ms tick on TIM2 and its interrupt: reception supervision and the live LED.
#include "timerTIM2_STM.h"

#include "main.h"
#include "my_defines.h"
#include "platform.h"

// 72 MHz timer clock / 36000 = 2000 counts a second; 500 counts = 250 ms.
void timerTIM2_init(uint8_t myint) {
    TIM_TimeBaseInitTypeDef base;

    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);

    base.TIM_Prescaler = 35999;
    base.TIM_CounterMode = TIM_CounterMode_Up;
    base.TIM_Period = 499;
    base.TIM_ClockDivision = TIM_CKD_DIV1;
    base.TIM_RepetitionCounter = 0;
    // Generates an update at once: the flag is already up when the interrupt is enabled, so
    // the first tick comes straight away.
    TIM_TimeBaseInit(TIM2, &base);

    TIM_Cmd(TIM2, ENABLE);
    TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);

    if (myint != 0)
        enable_timerTIM2_int();
}

// The priority grouping is never set, so the channel ends at priority 0 whatever is passed,
// level with the receive interrupt.
void enable_timerTIM2_int(void) {
    NVIC_InitTypeDef nvic;
    nvic.NVIC_IRQChannel = TIM2_IRQn;
    nvic.NVIC_IRQChannelPreemptionPriority = 0;
    nvic.NVIC_IRQChannelSubPriority = 1;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);
}

extern "C" void TIM2_IRQHandler(void) {
    if (TIM_GetITStatus(TIM2, TIM_IT_Update) == RESET)
        return;
    TIM_ClearITPendingBit(TIM2, TIM_IT_Update);

    // The receiver re-arms the supervision at every byte it stores; TIME2s ticks without one
    // abandon the frame (1.75 s to 2 s after its last byte). The partial frame stays in the
    // buffer and the receive LED stays on. autoriza is always 0 while the supervision is
    // armed, so a waiting frame is never touched.
    if (timeout_aut == TRUE) {
        const uint8_t t = static_cast<uint8_t>(mytimeout + 1);
        mytimeout = t;
        if (t >= TIME2s) {
            mytimeout = 0;
            timeout_aut = FALSE;
            prima = FALSE;
            counter = 0;
            autoriza = FALSE;
        }
    }

    const uint8_t half = static_cast<uint8_t>(time500ms + 1);
    time500ms = half;
    if (half >= TIMELED) {
        time500ms = 0;
        if (LED_live == FALSE) {
            LED_live = TRUE;
            setLED_Live;
        } else {
            LED_live = FALSE;
            resLED_Live;
        }
    }
}
