/* STM32F103x8 (medium density): 64 KiB flash at 0x08000000, 20 KiB RAM at 0x20000000.
 * Flash: vector table, code, read-only data, constructor tables, then the initial values of
 * .data. RAM: .data, .bss, and the stack reserved at the top. There is no heap. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 20K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);  /* initial stack pointer, top of RAM: 0x20005000 */
_Min_Stack_Size = 0x400;              /* stack reserved below _estack */

SECTIONS
{
    /* The core fetches the initial stack pointer and the reset entry from address 0, which
     * aliases the start of flash. */
    .isr_vector :
    {
        . = ALIGN(4);
        KEEP(*(.isr_vector))
        . = ALIGN(4);
    } >FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text)
        *(.text*)
        *(.glue_7)
        *(.glue_7t)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
        _etext = .;
    } >FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata)
        *(.rodata*)
        . = ALIGN(4);
    } >FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
    .ARM :
    {
        __exidx_start = .;
        *(.ARM.exidx*)
        __exidx_end = .;
    } >FLASH

    .preinit_array :
    {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array*))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } >FLASH
    .init_array :
    {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        PROVIDE_HIDDEN(__init_array_end = .);
    } >FLASH
    .fini_array :
    {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array*))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } >FLASH

    /* Initialised data: runs in RAM, its initial values are stored in flash at _sidata and
     * copied word by word by the reset entry. */
    _sidata = LOADADDR(.data);
    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data)
        *(.data*)
        . = ALIGN(4);
        _edata = .;
    } >RAM AT> FLASH

    /* Zero-initialised data, cleared word by word by the reset entry. */
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        __bss_start__ = _sbss;
        *(.bss)
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
        __bss_end__ = _ebss;
    } >RAM

    /* The stack reservation: the top _Min_Stack_Size bytes of RAM. Everything between _ebss and
     * _sstack is unused RAM that the stack may also grow into. */
    .stack (ORIGIN(RAM) + LENGTH(RAM) - _Min_Stack_Size) (NOLOAD) :
    {
        _sstack = .;
        . = . + _Min_Stack_Size;
    } >RAM

    ASSERT(_Min_Stack_Size >= 0x400, "the stack reservation must be at least 1 KiB")
    ASSERT(_ebss <= _sstack, "static RAM (.data + .bss) runs into the stack reservation")
    ASSERT(_sstack + _Min_Stack_Size == _estack, "the stack reservation must end at the top of RAM")

    .ARM.attributes 0 : { *(.ARM.attributes) }
}
