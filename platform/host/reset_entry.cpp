// The reset entry of a host build. On the chip the reset handler loads the stack pointer, sets up
// the data and bss sections, runs SystemInit, the C library's init hooks and main; on the host the
// dynamic loader has done the sections and constructors when the module was loaded, so what is
// left is the clock set-up and the firmware's main (built as node_main). The virtual board runs
// this on the main context and idles for ever, taking interrupts, should it return.
#include "system_stm32f10x.h"

int node_main();

extern "C" void host_reset_entry() {
    SystemInit();
    (void)node_main();
}
