// Fuzz target for the frame receiver and the dispatcher, run without a board: a small fake of
// the registers they touch (USART3 status, data and control, TIM2 status and enable, the port
// set/reset registers) stands behind the MMIO seam, and bytes the firmware sends are captured.
//
// The input is a script of operations, one byte each, some followed by an operand:
//   op % 8 in 0..4  the next input byte arrives on the serial port (receive interrupt)
//   op % 8 == 5     one pass of the main loop's frame branch: dispatch a waiting frame
//   op % 8 == 6     a tick of the 250 ms timer
//   op % 8 == 7     one pass of the button branch: claim the buffer and send a frame
// After every operation the link's invariants are checked, and every completed frame and every
// dispatch is checked against the bytes that formed it. A violation aborts.
#include "main.h"
#include "my_defines.h"
#include "platform.h"
#include "ring_comm.h"
#include "timerTIM2_STM.h"
#include "usart_STM.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// --- the fake registers -----------------------------------------------------------------------

struct Fake {
    // Set by receive() and cleared when the data register is read, the way the port's RXNE flag
    // behaves.
    bool rx_pending = false;
    uint8_t rx_byte = 0;
    bool tim_update = false;
    bool led4 = false;
    bool live = false;
    uint32_t primask = 0;
    std::vector<uint8_t> sent;
};
Fake fake;

constexpr uint32_t kUsartSr = USART3_BASE + USART_SR_OFS;
constexpr uint32_t kUsartDr = USART3_BASE + USART_DR_OFS;
constexpr uint32_t kUsartCr1 = USART3_BASE + USART_CR1_OFS;
constexpr uint32_t kTimSr = TIM2_BASE + TIM_SR_OFS;
constexpr uint32_t kTimDier = TIM2_BASE + TIM_DIER_OFS;

uint32_t fake_read(void *, uint32_t addr, uint32_t) {
    switch (addr) {
    case kUsartSr:
        // TXE and TC always read as set, so code that waits for the transmitter goes on at once.
        // RXNE follows rx_pending.
        return USART_FLAG_TXE | USART_FLAG_TC | (fake.rx_pending ? USART_FLAG_RXNE : 0u);
    case kUsartCr1:
        return 0x202C; // UE, TE, RE, RXNEIE
    case kUsartDr:
        fake.rx_pending = false;
        return fake.rx_byte;
    case kTimSr:
        return fake.tim_update ? 1u : 0u;
    case kTimDier:
        return 1u;
    default:
        return 0;
    }
}

// A set bit wins over a reset bit in the same BSRR write, as on the chip. For pin 8, bit 8 sets
// the level and bit 24 clears it; a BRR write clears it with bit 8.
void pin_write(uint32_t base, uint32_t ofs, uint32_t v, uint32_t pin, bool &level) {
    if (ofs == GPIO_BSRR_OFS) {
        if (v & (1u << pin))
            level = true;
        else if (v & (1u << (pin + 16)))
            level = false;
    } else if (ofs == GPIO_BRR_OFS && (v & (1u << pin))) {
        level = false;
    }
    (void)base;
}

// The timer status flag can only be cleared from here: writing 0 to bit 0 drops it, writing 1
// leaves it as it was. Writes to addresses not listed are ignored.
void fake_write(void *, uint32_t addr, uint32_t v, uint32_t) {
    if (addr == kUsartDr)
        fake.sent.push_back(static_cast<uint8_t>(v));
    else if (addr == kTimSr)
        fake.tim_update = fake.tim_update && (v & 1u);
    else if (addr >= GPIOB_BASE && addr < GPIOB_BASE + 0x400)
        pin_write(GPIOB_BASE, addr - GPIOB_BASE, v, 8, fake.led4);
    else if (addr >= GPIOC_BASE && addr < GPIOC_BASE + 0x400)
        pin_write(GPIOC_BASE, addr - GPIOC_BASE, v, 13, fake.live);
}
void fake_spin(void *) {}
void fake_set_primask(void *, uint32_t v) {
    fake.primask = v;
}
uint32_t fake_get_primask(void *) {
    return fake.primask;
}

const platform_seam_ops kOps{fake_read, fake_write, fake_spin, fake_set_primask, fake_get_primask,
                             nullptr,   nullptr,    nullptr,   nullptr};

// --- checks -----------------------------------------------------------------------------------

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr,
                 "link_fuzz: %s [prima %d counter %d autoriza %d envio %d timeout_aut %d "
                 "mytimeout %d]\n",
                 what, prima, counter, autoriza, envio, timeout_aut, mytimeout);
    std::abort();
}
#define CHECK(cond, what)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fail(what);                                                                            \
    } while (0)

// Placed in the buffer's last byte at the start of each run; check_invariants() looks for it after
// each operation to catch a write past the longest frame.
constexpr uint8_t kCanary = 0xEE;

// Holds between operations, not in the middle of one: button() and the interrupt handlers may
// break these rules for a moment while they run.
void check_invariants() {
    const uint8_t p = prima, c = counter, a = autoriza, t = timeout_aut, m = mytimeout;
    CHECK((p == 0) == (t == 0), "prima and timeout_aut disagree");
    CHECK(p != 0 || (c == 0 && m == 0), "idle with counter or mytimeout not 0");
    CHECK(!(a && p), "frame waiting while receiving");
    if (p) {
        CHECK(c >= 1 && c <= 16, "counter out of range while receiving");
        // Below 3 the length byte has not been stored yet, so that offset may still hold an older
        // value. From 3 on, the byte that makes the count 3 + length completes the frame, so with
        // length 2 only 3 and 4 may be seen here.
        CHECK(c < 3 || c < 3 + TxRxbuf[POSQTBYTES], "counter past the frame's end");
    }
    // The eighth tick without a new byte ends the reception, so a count of 8 must not survive a
    // tick.
    CHECK(m <= 7, "mytimeout above 7 between ticks");
    CHECK(TxRxbuf[TAMBUF - 1] == kCanary, "offset 17 written");
    CHECK(fake.primask == 0, "interrupts left masked");
}

std::vector<uint8_t> forming; // bytes the receiver took since the header of this frame
// The fuzzer's own count, kept apart from mytimeout so that tick() can judge the firmware's
// timeout independently.
int ticks_since_store = 0;

// Takes the link state before the interrupt, runs the handler on one byte, then checks the change
// against the state it started from: buffer taken, idle or receiving.
void receive(uint8_t c) {
    const uint8_t was_prima = prima, was_autoriza = autoriza, was_envio = envio;
    const uint8_t was_counter = counter;
    fake.rx_byte = c;
    fake.rx_pending = true;
    USART3_IRQHandler();
    CHECK(!fake.rx_pending, "received byte left unread");

    // A waiting frame or a claimed buffer must not be disturbed. The handler still has to read the
    // byte, which the check above demands, but must throw it away.
    if (was_autoriza || was_envio) {
        CHECK(prima == was_prima && counter == was_counter && autoriza == was_autoriza,
              "byte taken while the buffer is the main loop's");
        return;
    }
    if (!was_prima) {
        if (c == HEADER) {
            CHECK(prima && counter == 1 && fake.led4, "header not taken in idle");
            forming.assign(1, c);
            ticks_since_store = 0;
        } else {
            CHECK(!prima && counter == 0, "non-header started a frame");
        }
        return;
    }
    // A header value in the middle of a frame counts as an ordinary byte; it does not restart the
    // frame.
    forming.push_back(c);
    ticks_since_store = 0;
    // The frame is complete on exactly the byte that fills its announced length: with length 2
    // that is the fifth byte, three of them before the data.
    if (autoriza) {
        const size_t n = forming.size();
        CHECK(n >= 4 && forming[0] == HEADER && forming[2] >= 1 && forming[2] <= TAMDATA &&
                  n == 3u + forming[2],
              "completed frame of the wrong shape");
        for (size_t i = 0; i < n; i++)
            CHECK(TxRxbuf[i] == forming[i],
                  "completed frame differs from the bytes that formed it");
        CHECK(!fake.led4, "receive LED on after completion");
    } else if (!prima) {
        // The length is the third byte, so a bad one must be refused right there, before any data
        // is stored. Silence is the other way a reception ends, and tick() checks that.
        CHECK(forming.size() == 3 && (c == 0 || c > TAMDATA), "frame dropped without a bad length");
    } else {
        CHECK(counter == forming.size(), "counter is not the number of stored bytes");
    }
}

// Works out from a copy of the waiting frame what valida() should return, deliver and send, then
// compares. Does nothing when no frame waits.
void dispatch() {
    if (!autoriza)
        return;
    uint8_t frame[TAMBUF];
    for (size_t i = 0; i < TAMBUF; i++)
        frame[i] = TxRxbuf[i];
    // The address byte holds the source in its high half and the destination in its low half: 0x31
    // is from 3 to 1.
    const uint8_t src = frame[POSDISPS] >> 4, dst = frame[POSDISPS] & 0x0F;
    const uint8_t len = frame[POSQTBYTES];

    // 0xA5 marks cells not written. The last cell of each array is a guard: data has room for
    // TAMDATA bytes, a terminating 0 and the guard.
    uint8_t term[3] = {0xA5, 0xA5, 0xA5};
    uint8_t data[TAMDATA + 2];
    for (auto &d : data)
        d = 0xA5;
    fake.sent.clear();
    const uint8_t r = valida(term, data);

    for (size_t i = 0; i < TAMBUF; i++)
        CHECK(TxRxbuf[i] == frame[i], "dispatch changed the buffer");
    CHECK(autoriza == TRUE && prima == FALSE, "dispatch changed the link state");
    CHECK(data[TAMDATA + 1] == 0xA5 && term[2] == 0xA5, "dispatch wrote beyond its arrays");
    if (dst == NR_DISP) {
        CHECK(fake.sent.empty(), "frame for this node sent on");
        // A frame counts as an acknowledge if it has one data byte, whatever its value, or if its
        // first data byte is ACK, whatever its length.
        const bool ack = len == 1 || frame[POSDATA] == ACK;
        CHECK(r == (ack ? FALSE : TRUE), "wrong result for a frame to this node");
        if (ack) {
            CHECK(term[0] == 0xA5 && data[0] == 0xA5, "acknowledge written out");
        } else {
            CHECK(term[0] == src && term[1] == len, "wrong source or length delivered");
            for (uint8_t i = 0; i < len; i++)
                CHECK(data[i] == frame[POSDATA + i], "wrong data delivered");
            CHECK(data[len] == 0, "delivered data not terminated");
        }
    } else {
        CHECK(r == FALSE, "frame for another node delivered");
        // A frame that carries this node's own address as source has been round the ring and must
        // stop here, or it would circulate on. Source 0 is dropped too.
        if (src == NR_DISP || src == 0) {
            CHECK(fake.sent.empty(), "dropped frame sent on");
        } else {
            CHECK(fake.sent.size() == 3u + len, "passed on with the wrong number of bytes");
            for (size_t i = 0; i < fake.sent.size(); i++)
                CHECK(fake.sent[i] == frame[i], "passed on changed");
        }
    }
    // Hands the buffer back to the receiver. Until then receive() expects each incoming byte to be
    // discarded.
    autoriza = FALSE;
}

void tick() {
    const uint8_t was_prima = prima;
    fake.tim_update = true;
    TIM2_IRQHandler();
    CHECK(!fake.tim_update, "update flag not cleared");
    if (was_prima) {
        ++ticks_since_store;
        // Works in both directions: giving up early fails as well as giving up late. Each stored
        // byte sets the count back to 0, so only silence within a frame adds up.
        CHECK((prima == 0) == (ticks_since_store >= TIME2s),
              "reception not abandoned at the 8th tick");
    }
}

void button() {
    // Worked out before the claim, so that the expected answer comes from the state the claim was
    // given.
    const bool free_now = !prima && !autoriza;
    const uint8_t taken = ring_claim_tx();
    CHECK(taken == (free_now ? TRUE : FALSE), "claim decided wrongly");
    if (!taken) {
        CHECK(envio == FALSE, "failed claim set envio");
        return;
    }
    CHECK(envio == TRUE, "claim did not set envio");
    timeout_aut = FALSE;
    mytimeout = 0;
    // From this node to 2, three data bytes, with a header value among them to show that it is
    // sent like any other. The final 0 is not sent; it ends the loop below, so no earlier byte may
    // be 0.
    static const uint8_t own[] = {HEADER, (NR_DISP << 4) | 2, 3, 'x', HEADER, 'z', 0};
    for (size_t i = 0; i < sizeof own; i++)
        TxRxbuf[i] = own[i];
    fake.sent.clear();
    for (uint8_t i = 0; TxRxbuf[i] != 0; i++)
        usart3_putchar(TxRxbuf[i]);
    CHECK(fake.sent.size() == sizeof own - 1, "own frame not sent whole");
    // Without this release the receiver would go on refusing bytes in later operations.
    envio = FALSE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    platform_seam_attach(&kOps, nullptr);
    // Inputs run one after another in the same process, so the fake, the buffer, the firmware's
    // variables and the fuzzer's records all start afresh; otherwise a failure could depend on
    // earlier inputs.
    fake = Fake{};
    for (size_t i = 0; i < TAMBUF; i++)
        TxRxbuf[i] = 0;
    TxRxbuf[TAMBUF - 1] = kCanary;
    init_vars();
    forming.clear();
    ticks_since_store = 0;

    for (size_t i = 0; i < size; i++) {
        // Five of the eight values deliver a byte, which favours reception. Input 08 41 gives 8 %
        // 8 = 0, so 0x41 arrives on the port.
        const uint8_t op = in[i] % 8;
        if (op <= 4) {
            // An operation whose operand is missing ends the run.
            if (++i >= size)
                break;
            receive(in[i]);
        } else if (op == 5) {
            dispatch();
        } else if (op == 6) {
            tick();
        } else {
            button();
        }
        check_invariants();
    }
    return 0;
}
