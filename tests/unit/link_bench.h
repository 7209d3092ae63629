// A virtual board running the ring link's modules of node 3: the serial port with its receive
// interrupt, the tick, the LED pins. Bytes go onto the receive pin at 9600-baud timing; bytes
// leaving the transmit pin are recorded with their start times; the tick and receive handlers
// can be wrapped by probes that look at the link state around each call.
#pragma once
#include "vboard/board.h"
#include "vboard/serial_line.h"

#include <gtest/gtest.h>

#include "main.h"
#include "platform.h"
#include "ring_comm.h"
#include "timerTIM2_STM.h"
#include "usart_STM.h"
#include "delay.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kUsart3Vector = vb::kIrqBase + 39;
constexpr unsigned kTim2Vector = vb::kIrqBase + 28;
constexpr vb::Tick kBit = vb::kTicksPerSecond / 9600; // 7500 ticks
constexpr vb::Tick kChar = 10 * kBit;
constexpr vb::Tick kTick = vb::from_ms(250);

struct SentByte {
    vb::Tick start;
    uint8_t byte;
};

// The link state as the main loop and the interrupts share it.
struct LinkState {
    uint8_t prima, counter, autoriza, envio, timeout_aut, mytimeout;
};
inline LinkState link_state() {
    return {prima, counter, autoriza, envio, timeout_aut, mytimeout};
}

inline Bytes buffer(size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(TxRxbuf[i]));
    return b;
}

// gtest case names from a parameter's `name`.
struct CaseName {
    template <class P> std::string operator()(const ::testing::TestParamInfo<P> &i) const {
        return i.param.name;
    }
};

inline std::string hex(const Bytes &b) {
    std::string s;
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t v : b) {
        if (!s.empty())
            s += ' ';
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

class Bench;
inline Bench *g_bench = nullptr;

class Bench {
  public:
    // Probes run in place of the plain handlers when set; they call the firmware's handler.
    std::function<void()> usart_probe, tick_probe;
    std::vector<SentByte> sent;
    std::vector<std::pair<vb::Tick, uint8_t>> received; // bytes the port received, in order

    // Clock set-up (72 MHz), pins, link state, serial port. The tick is not started.
    Bench() : board(board_options()) {
        g_bench = this;
        platform_seam_attach(&vb::Board::seam_ops(), &board);
        board.set_handler(kUsart3Vector, [] {
            if (g_bench->usart_probe)
                g_bench->usart_probe();
            else
                USART3_IRQHandler();
        });
        board.set_handler(kTim2Vector, [] {
            if (g_bench->tick_probe)
                g_bench->tick_probe();
            else
                TIM2_IRQHandler();
        });
        board.set_handler(vb::kSysTickException, SysTick_Handler);
        for (auto &b : TxRxbuf)
            b = 0;
        TxRxbuf[TAMBUF - 1] = kCanary;
        board.usart3().on_tx_byte = [this](vb::Tick t, uint8_t b, vb::Tick) {
            sent.push_back({t, b});
        };
        board.usart3().on_rx_byte = [this](vb::Tick t, uint8_t b, bool, bool, bool) {
            received.push_back({t, b});
        };
        board.exec([] {
            SystemInit();
            init_pins();
            init_vars();
            usart3_init();
        });
        // Enabling the transmitter sends one idle character first; let it pass.
        board.run_for(2 * kChar);
        sender = std::make_unique<vb::UartSender>(board.usart3().rx_line(), kBit);
    }
    ~Bench() {
        board.usart3().on_tx_byte = nullptr;
        board.usart3().on_rx_byte = nullptr;
        if (g_bench == this)
            g_bench = nullptr;
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Queues bytes on the receive pin from `at` (or after what is queued), `gap` apart; returns
    // when the last stop bit ends.
    vb::Tick queue(const Bytes &bytes, vb::Tick at = 0, vb::Tick gap = 0) {
        vb::Tick t = std::max(at, board.now());
        vb::Tick end = t;
        for (uint8_t b : bytes) {
            end = sender->send(t, b);
            t = end + gap;
        }
        return end;
    }
    // Sends bytes and runs until the receiver has taken the last one.
    void feed(const Bytes &bytes, vb::Tick gap = 0) {
        const vb::Tick end = queue(bytes, 0, gap);
        board.run_until(end + kBit);
    }
    // Runs `fn` on a fresh main context. A stop in board time can fall inside an interrupt
    // handler; the board is first run on until that handler has returned, so that the main
    // context only ever starts where the chip's main loop could run.
    vb::Tick exec(std::function<void()> fn, vb::Tick limit = vb::from_seconds(30)) {
        while (board.scs().active_exception() != 0)
            board.run_for(16);
        return board.exec(std::move(fn), limit);
    }
    void start_tick() {
        exec([] { timerTIM2_init(1); });
    }

    bool led4() { return board.gpio('B').level(8); }
    bool live_led() { return board.gpio('C').level(13); }
    Bytes sent_bytes() const {
        Bytes b;
        for (const auto &s : sent)
            b.push_back(s.byte);
        return b;
    }

    static vb::Board::Options board_options() {
        vb::Board::Options o;
        o.name = "link";
        return o;
    }

    static constexpr uint8_t kCanary = 0xEE; // offset 17, which reception never writes
    vb::Board board;
    std::unique_ptr<vb::UartSender> sender;
};

} // namespace linktest
