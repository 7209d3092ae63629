/* Start-up of the STM32F103 (medium density): the vector table at the start of flash, the reset
 * entry and the default handler. */
    .syntax unified
    .cpu cortex-m3
    .thumb

/* --- vector table: initial stack pointer, 15 core exceptions, 60 device interrupts ---------- */
    .section .isr_vector, "a", %progbits
    .type vector_table, %object
vector_table:
    .word _estack
    .word Reset_Handler
    .rept 13                /* NMI .. PendSV (slots 2..14, the reserved ones included) */
    .word Default_Handler
    .endr
    .word SysTick_Handler   /* slot 15 */
    .rept 28                /* IRQ 0..27 */
    .word Default_Handler
    .endr
    .word TIM2_IRQHandler   /* IRQ 28, slot 44 */
    .rept 10                /* IRQ 29..38 */
    .word Default_Handler
    .endr
    .word USART3_IRQHandler /* IRQ 39, slot 55 */
    .rept 20                /* IRQ 40..59 */
    .word Default_Handler
    .endr
    .size vector_table, . - vector_table

/* --- reset entry ------------------------------------------------------------------------------ */
    .section .text.Reset_Handler, "ax", %progbits
    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    ldr r0, =_estack
    msr msp, r0

    /* Initialised data: copy word by word from flash. */
    ldr r0, =_sdata
    ldr r1, =_edata
    ldr r2, =_sidata
1:  cmp r0, r1
    bcs 2f
    ldr r3, [r2], #4
    str r3, [r0], #4
    b 1b
2:
    /* Zero-initialised data: clear word by word. */
    ldr r0, =_sbss
    ldr r1, =_ebss
    movs r3, #0
3:  cmp r0, r1
    bcs 4f
    str r3, [r0], #4
    b 3b
4:
    bl SystemInit
    bl __libc_init_array
    bl main
    /* main does not return; should it, stay here. */
5:  b 5b
    .size Reset_Handler, . - Reset_Handler
    .ltorg

/* --- every interrupt and fault without a handler of its own ----------------------------------- */
    .section .text.Default_Handler, "ax", %progbits
    .global Default_Handler
    .type Default_Handler, %function
Default_Handler:
    b Default_Handler
    .size Default_Handler, . - Default_Handler
