// USART model: SR flags (TXE, TC, RXNE, ORE, NE, FE, PE, IDLE) with their clearing rules, DR, BRR,
// CR1..CR3, GTPR. The transmitter shifts 8/9-bit frames (optional parity, 0.5 to 2 stop bits) onto
// a SerialLine at the bit time given by BRR and the bus clock, after the idle frame that enabling
// it sends; the receiver samples its SerialLine with 16x oversampling from its own bit timing.
// Both follow the node's oscillator error (Rcc::actual_hz). The pins decide what reaches
// the line: the transmitter drives it only while its TX pin is an alternate-function output, and
// the receiver sees it only through its RX pin, whose input stage reads 0 in analog mode.
#pragma once
#include "vboard/device.h"
#include "vboard/layout.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"
#include <functional>

namespace vb {

class Board;

class Usart : public Device {
  public:
    // `block`: its name, interrupt line and clock enable (an APB1 block); `tx`: the pin that
    // carries the transmit line in alternate-function mode. The RX pin is the next pin of the
    // same port, as on every USART of this chip.
    Usart(Board &board, const layout::Block &block, layout::Pin tx);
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
    // Sample k (1..16) of bit b, with bit 0 the start bit, whose first sample is at t0. An RX
    // pin in analog mode (`blind`) shows the receiver a low line.
    bool rx_sample(const Timing &tm, Tick t0, unsigned b, unsigned k, bool blind) const {
        return !blind && rx_.level_at(tm.at(t0, 16 * b + k - 1, 16));
    }
    // The start bit read high at samples 3, 5, 7 or at 8, 9, 10 (majority of either group).
    bool false_start(const Timing &tm, Tick t0, bool blind, bool &noise) const;
    // The first tick of the receiver's 16x sample clock at or after `t`.
    Tick next_sample_tick(Tick t) const;
    bool rx_pin_blind(); // RX pin in analog mode: its input reads 0 (logged once)
    void rx_complete();
    void idle_check(uint64_t gen, Tick when);
    void rx_off_check();

    Board &board_;
    const char *name_;
    ClockGate gate_;
    unsigned irq_;
    char tx_port_;
    unsigned tx_pin_;
    SerialLine tx_, rx_;
    SerialLine::SourceId tx_src_;
    uint32_t sr_ = 0x00C0, dr_rx_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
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
