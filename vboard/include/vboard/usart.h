// USART model: SR flags (TXE, TC, RXNE, ORE, NE, FE, PE, IDLE) with their clearing rules, DR, BRR,
// CR1..CR3, GTPR. The transmitter shifts 8/9-bit frames (optional parity, 0.5 to 2 stop bits) onto
// a SerialLine at the bit time given by BRR and the bus clock, after the idle frame that enabling
// it sends; the receiver samples its SerialLine with 16x oversampling from its own bit timing.
// Both follow the node's oscillator error (Rcc::actual_hz). The pins decide what reaches
// the line: the transmitter drives it only while its TX pin is an alternate-function output, and
// the receiver sees it only through its RX pin, whose input stage reads 0 in analog mode.
#pragma once
#include "vboard/device.h"
#include "vboard/gpio.h"
#include "vboard/layout.h"
#include "vboard/ports.h"
#include "vboard/rcc.h"
#include "vboard/registers.h"
#include "vboard/scs.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"
#include <functional>

namespace vb {

class Usart : public Device {
  public:
    struct Ports {
        Scheduler scheduler;
        MisuseLog log;
        IrqLine irq;
        ClockInput clock;                // the bus clock its baud rate divides
        const uint32_t &enable_register; // the RCC enable register holding block.enable
        GpioPort &pins;                  // the port of its TX and RX pins
    };
    // `block`: its name and clock enable; `tx`: the pin that carries the transmit line in
    // alternate-function mode (a pin of `ports.pins`). The RX pin is the next pin of the same
    // port, as on every USART of this chip.
    Usart(const layout::Block &block, layout::Pin tx, Ports ports);
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    SerialLine &tx_line() { return tx_; } // what the transmitter puts out
    SerialLine &rx_line() { return rx_; } // what the receiver listens to
    // Bit time from BRR and the present bus clock; kNever while the port is off.
    Tick bit_ticks() const;

    // Observers for tests and tools: a byte starts shifting out / a byte was received.
    std::function<void(Tick start, uint8_t byte, Tick bit_ticks)> on_tx_byte;
    std::function<void(Tick t, uint8_t byte, bool noise, bool framing, bool overrun)> on_rx_byte;

    // Back to the reset state (RCC peripheral reset). A frame already on the line completes.
    void reset() override;

    // --- look-ahead, for boards run in parallel ---
    // The transmit line holds every edge before this time that it will ever have: the end of
    // the frame being shifted out, else the present (a byte written now starts now).
    Tick tx_settled() const;
    // With every edge of the receive line before `known` on it and later ones still to come:
    // the earliest time at which such a later edge could change what the receiver does (its
    // data, flags, IDLE, interrupt line). The board may run up to, not including, that time.
    // Found by following the receiver over the part of the line that is known: a frame whose
    // samples are all known is decided, a false start resumes the hunt a fraction of a bit
    // later, and an IDLE check looks for a start bit up to its time. Takes the receiver's
    // present configuration to hold; a receiver that is off gives nothing ahead.
    Tick rx_horizon(Tick known) const;

    // How much of the transmit line's past the transmitter keeps for samplers of tx_line().
    static constexpr Tick kLineHistory = from_ms(100);

  private:
    // Bit timing frozen at a frame's start: BRR and the bus clock then.
    struct Timing {
        uint32_t brr = 0, pclk = 0; // pclk as it really runs, with the oscillator's error
        // Time `num / den` bits after t0.
        Tick at(Tick t0, uint64_t num, uint64_t den) const;
        // Tick j of the receiver's 16x sample clock, which started at `clock0`. The clock ticks
        // on edges of the bus clock, every brr/16 of them on average: tick j is floor(j * brr /
        // 16) bus clocks after clock0. A divisor with a fraction (brr not a multiple of 16)
        // spaces the ticks irregularly, by its mantissa or one bus clock more.
        Tick sample(Tick clock0, uint64_t j) const;
        // The first tick of that clock at or after `t`.
        uint64_t sample_at_or_after(Tick clock0, Tick t) const;
    };
    bool enabled() const;    // UE, clock, and a usable baud divisor
    bool rx_enabled() const; // ... and RE
    Timing timing() const;
    unsigned data_bits() const; // bits after the start bit up to the stop bits (incl. parity)
    uint32_t stop_halves() const;
    void update_irq();
    void set_tc();

    // transmitter
    void kick_tx(Tick at);
    void start_frame(Tick t);
    void start_idle_frame(Tick t);
    void tx_frame_end();
    // receiver
    void rx_enable_changed();
    void on_rx_edge(Tick t, bool level);
    void hunt(Tick from);
    // The sample clock tick of sample k (1..16) of bit b of a frame whose start bit's first
    // sample is tick j0; bit 0 is the start bit.
    Tick rx_tick(const Timing &tm, uint64_t j0, unsigned b, unsigned k) const {
        return tm.sample(rx_clock0_, j0 + 16 * b + k - 1);
    }
    // That sample's level. An RX pin in analog mode (`blind`) shows the receiver a low line.
    bool rx_sample(const Timing &tm, uint64_t j0, unsigned b, unsigned k, bool blind) const {
        return !blind && rx_.level_at(rx_tick(tm, j0, b, k));
    }
    // The start bit read high at samples 3, 5, 7 or at 8, 9, 10 (majority of either group);
    // `noise`: a high sample in a group that confirmed it.
    bool false_start(const Timing &tm, uint64_t j0, bool blind, bool &noise) const;
    // When a frame whose first start-bit sample is tick j0 ends, stop bits included.
    Tick frame_end(const Timing &tm, uint64_t j0, unsigned n) const;
    bool rx_pin_blind(); // RX pin in analog mode: its input reads 0 (logged once)
    void rx_complete();
    void idle_check(uint64_t gen, Tick when);
    void rx_off_check();

    Scheduler sched_;
    MisuseLog log_;
    IrqLine irq_;
    ClockInput clock_;
    GpioPort &pins_;
    const char *name_;
    ClockGate gate_;
    char tx_port_;
    unsigned tx_pin_;
    SerialLine tx_, rx_;
    SerialLine::SourceId tx_src_;
    enum : size_t { kSr, kDr, kBrr, kCr1, kCr2, kCr3, kGtpr, kRegs };
    // Stored without their function: break, mute mode and its wake-up (CR1); LIN, the clock pin
    // for synchronous mode (CR2); DMA, flow control, smartcard, IrDA, half duplex and the error
    // interrupt (CR3); the guard time and prescaler (GTPR). SR's other flags are set by the
    // model alone; DR is read and written by rules of its own.
    static constexpr std::array<RegSpec, kRegs> kSpecs{{
        {"SR", 0x00, 0x00C0, 0, /*clear_w0=*/0x0360}, // RXNE, TC, LBD, CTS
        {"DR", 0x04},
        {"BRR", 0x08, 0, 0xFFFF},
        {"CR1", 0x0C, 0, 0x3FFF, 0, 0x0803},
        {"CR2", 0x10, 0, 0x7F7F, 0, 0x4F60},
        {"CR3", 0x14, 0, 0x07FF, 0, 0x07FF},
        {"GTPR", 0x18, 0, 0xFFFF, 0, 0xFFFF},
    }};
    static void log_register(void *ctx, const char *message);
    RegisterBank<kRegs> regs_{kSpecs};
    uint32_t dr_rx_ = 0;       // the received byte DR reads
    uint32_t seen_errors_ = 0; // error flags an SR read saw, cleared by the next DR read
    bool tc_armed_ = false;    // SR read with TC set since TC was last set

    // transmitter
    uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    bool shifting_ = false;     // a frame (or the idle frame) is on the line until shift_end_
    bool idle_pending_ = false; // the idle frame waits for a usable baud divisor
    Tick shift_end_ = 0;
    bool tx_off_logged_ = false, pin_logged_ = false;

    // receiver
    bool rx_on_ = false;
    Tick hunt_from_ = 0;    // a falling edge after this may start a frame
    Tick rx_clock0_ = 0;    // the sample clock's phase: it ticks from the receiver's enable
    uint64_t rx_event_ = 0; // pending frame evaluation, 0 when hunting
    uint64_t rx_j0_ = 0;    // sample clock tick of the pending frame's first start-bit sample
    Tick rx_t0_ = 0, rx_end_ = 0;
    Tick rx_eval_at_ = 0;   // when the pending evaluation runs
    Tick idle_at_ = kNever; // the last IDLE check scheduled ...
    uint64_t idle_gen_ = 0; // ... and the frame count it was scheduled for
    Timing rx_timing_{};
    uint32_t rx_cr1_ = 0, rx_cr2_ = 0; // frame format frozen at the start bit
    uint64_t rx_gen_ = 0;              // counts frame starts, for the idle-line check
    bool idle_armed_ = false;          // IDLE may be set (RXNE has been set since the last IDLE)
    bool rx_off_logged_ = false, rx_off_check_ = false, rx_pin_logged_ = false;
};

} // namespace vb
