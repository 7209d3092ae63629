// SysTick being entered from thread mode while USART3 becomes pending: what the core does by the
// two exceptions' priorities and the moment USART3 comes in. Both faces run this table
// (tests/unit/vboard_exceptions_test.cpp, tests/chip/chip_test.cpp); each face takes 14 cycles
// for the entry at 72 MHz with two flash wait states.
#pragma once
#include <cstdint>

namespace latecases {

enum class Order {
    Late,   // USART3 is taken in SysTick's place; SysTick follows by tail-chaining
    Nested, // SysTick's handler has begun: USART3 pre-empts it
    After,  // USART3 waits for SysTick's handler and follows by tail-chaining
};

struct Case {
    const char *what;
    uint8_t usart3_prio, systick_prio; // priority fields (the top four bits implemented)
    unsigned prigroup;                 // AIRCR PRIGROUP
    int at;                            // cycles from the entry's end to USART3's pending
    Order order;
};

constexpr int kEntry = 14;

inline constexpr Case kCases[] = {
    {"higher, a cycle into the entry", 0x00, 0xF0, 0, 1 - kEntry, Order::Late},
    {"higher, halfway through the entry", 0x00, 0xF0, 0, -kEntry / 2, Order::Late},
    {"higher, the entry's last cycle", 0x00, 0xF0, 0, -1, Order::Late},
    {"higher, as the entry ends", 0x00, 0xF0, 0, 0, Order::Late},
    {"higher, a cycle into the handler", 0x00, 0xF0, 0, 1, Order::Nested},
    {"higher, three cycles into the handler", 0x00, 0xF0, 0, 3, Order::Nested},
    {"same priority, during the entry", 0xF0, 0xF0, 0, -kEntry / 2, Order::After},
    {"same priority, as the entry ends", 0xF0, 0xF0, 0, 0, Order::After},
    // PRIGROUP 6: bit 7 is the group, bits 6..4 the subpriority. Only a higher group pre-empts.
    {"same group, higher subpriority", 0x80, 0xC0, 6, -kEntry / 2, Order::After},
    {"higher group, lower subpriority", 0x70, 0xC0, 6, -kEntry / 2, Order::Late},
    {"lower priority, during the entry", 0xF0, 0x80, 0, -kEntry / 2, Order::After},
};

} // namespace latecases
