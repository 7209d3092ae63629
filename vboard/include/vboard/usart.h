// USART model: SR flags (TXE, TC, RXNE, ORE, NE, FE, IDLE) with their clearing rules, DR, BRR,
// CR1..CR3, GTPR. The transmitter shifts 8N1/9-bit frames onto a SerialLine at the bit time given
// by BRR and the bus clock; the receiver samples its SerialLine with 16x oversampling.
#pragma once
#include "vboard/device.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"
#include <functional>

namespace vb {

class Board;

class Usart : public Device {
  public:
    // `irq`: interrupt number; `apb1_bit`: its clock enable in RCC_APB1ENR; the TX pin (port
    // and pin) that carries the transmit line in alternate-function mode.
    Usart(Board &board, const char *name, unsigned irq, uint32_t apb1_bit, char tx_port,
          unsigned tx_pin);
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    SerialLine &tx_line() { return tx_; } // what the transmitter puts out
    SerialLine &rx_line() { return rx_; } // what the receiver listens to
    // Bit time from BRR and the present bus clock; kNever while the port is off.
    Tick bit_ticks() const;

    // Observers for tests and tools: a byte starts shifting out / a byte was received.
    std::function<void(Tick start, uint8_t byte, Tick bit_ticks)> on_tx_byte;
    std::function<void(Tick t, uint8_t byte, bool noise, bool framing, bool overrun)> on_rx_byte;

  private:
    Board &board_;
    const char *name_;
    unsigned irq_;
    uint32_t apb1_bit_;
    char tx_port_;
    unsigned tx_pin_;
    SerialLine tx_, rx_;
    uint32_t sr_ = 0x00C0, dr_rx_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
};

} // namespace vb
