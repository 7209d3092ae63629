// One whole node on the virtual board: a loadable host build of the firmware for one node address,
// and the board it runs on with its display, push-buttons and LEDs.
//
//     vb::Node node({.address = 3});
//     node.start();                               // reset: SystemInit, then main
//     node.click(vb::Node::Button::BTN1, vb::from_seconds(4), vb::from_ms(50));
//     node.run_until(vb::from_seconds(5));
//     node.line(0);                               // "T>   Q>   C>    "
//     node.led(vb::Node::Led::D1);                // true: the button's destination LED
//
// The node's serial port is reached through rx_line() and tx_line(): a ring links the tx_line()
// of one node to the rx_line() of the next; a test sends bytes with a vb::UartSender on rx_line().
#pragma once
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/parts.h"
#include "vboard/serial_line.h"
#include "vboard/time.h"
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vb {

class Hd44780;

// A host build of the firmware (`node<N>.so`), loaded with a private copy of all its globals.
//
// Each image is loaded from its own temporary copy of the module file, so two images of the same
// address in one process never share a variable, and every image starts from the state the
// firmware has at reset (zeroed and initialised data). The image is unloaded on destruction;
// nothing of it (handlers, globals) may be used after that.
class NodeImage {
  public:
    // Where the build puts the module of node `address`: NODE_MODULE_DIR/node<address>.so.
    static std::string module_path(unsigned address);

    // Loads the module at `path`. Throws std::runtime_error, naming the file and the reason, when
    // it cannot be read or loaded or lacks one of the entry points the board needs.
    explicit NodeImage(const std::string &path);
    ~NodeImage();
    NodeImage(const NodeImage &) = delete;
    NodeImage &operator=(const NodeImage &) = delete;

    const std::string &path() const { return path_; }
    // Seam attachment, reset entry (SystemInit, then main) and the three interrupt handlers.
    const Firmware &firmware() const { return fw_; }

    // Address of the firmware's symbol `name` (a global variable or an extern "C" function), or
    // nullptr when the image exports no such symbol. Globals of the firmware's namespace scope
    // keep their plain names; module-private (static) ones are not reachable.
    void *find(const char *name) const;

    // Typed access to a firmware global, e.g. `global<volatile uint8_t>("autoriza")` or
    // `global<uint8_t[18]>("TxRxbuf")`. Throws std::runtime_error when the symbol is missing.
    // The type must match the firmware's definition; nothing can check that here.
    template <class T> T &global(const char *name) const {
        void *p = find(name);
        if (!p)
            throw std::runtime_error(path_ + ": no symbol '" + name + "'");
        return *static_cast<T *>(p);
    }

    // Puts every global back to the value it had when the image was loaded (the firmware's
    // state at reset), for a restart of its node.
    void restore();

  private:
    void snapshot();
    void *handle_ = nullptr;
    std::string path_;
    Firmware fw_;
    // The module's writable data as loaded (its initialised and zeroed data; not the part made
    // read-only after relocation): where it lies and its bytes.
    struct Segment {
        uint8_t *at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Segment> data_;
};

// A node: one board, its firmware image, the display module (unless unplugged), the three
// push-buttons and probes on the five LEDs.
//
// Construction wires everything up but runs nothing; start() resets the chip into the firmware.
// Before start() the caller may attach observers (usart3().on_tx_byte, line listeners) or link
// serial lines. Not copyable or movable: the board's models hold pointers into the node.
class Node {
  public:
    struct Options {
        unsigned address = 3; // node address, 1 to 15: picks the module node<address>.so
        bool crystal = true;  // false: no 8 MHz crystal, the chip stays on its 8 MHz HSI
        // Time the crystal takes to start. One slower than the firmware's start-up poll leaves
        // the chip on its internal oscillator, as a missing crystal does.
        Tick crystal_start = Rcc::Options{}.hse_start;
        int32_t osc_ppm = 0; // oscillator error, parts per million (see Rcc::Options)
        // The display controller's oscillator, Hz: 270 kHz typical, 190 to 350 kHz.
        uint32_t display_osc_hz = 270'000;
        bool display = true; // false: display module unplugged (data lines read pulled up)
        std::string name;    // board name in logs; "node<address>" when empty
        std::string module;  // module file; NodeImage::module_path(address) when empty
        CpuCosts costs{};    // the core model's cycle costs
        // A chip node: the chip image (the ARM build) executed on the emulated core instead of
        // the host build. `image` is its file (ELF, Intel HEX or raw binary; see ChipImage),
        // ChipImage::image_path(address) when empty; an image that carries an address must
        // carry this node's, one that carries none runs as this node (image_warning()).
        bool chip = false;
        std::string image;
    };

    // The push-buttons, in the order the firmware tests them: PA8, PA9, PA10.
    enum class Button : uint8_t { BTN1, BTN4, BTN7 };
    // The LEDs: live (PC13), receive (PB8), destination 1 to 3 (PB5 to PB7). Lit while high.
    enum class Led : uint8_t { Live, Rx, D1, D2, D3 };
    static constexpr std::array<Button, 3> kButtons{Button::BTN1, Button::BTN4, Button::BTN7};
    static constexpr std::array<Led, 5> kLeds{Led::Live, Led::Rx, Led::D1, Led::D2, Led::D3};
    static const char *name(Button b); // "BTN1", "BTN4", "BTN7"
    static const char *name(Led l);    // "live", "rx", "d1", "d2", "d3"

    // Loads the image and builds the board. Throws std::invalid_argument for an address outside
    // 1 to 15 and std::runtime_error when the image cannot be loaded (for a chip node: ImageError
    // for an unusable image or one built for another address, EngineError when the
    // instruction-set emulator is missing).
    explicit Node(Options opt);
    Node() : Node(Options{}) {}
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Connects the firmware to the board and starts it at its reset entry. Once only.
    void start();
    // A system reset of a started node at the present virtual time (a debugger's): a chip node's
    // chip goes through it (Chip::system_reset); a host node's board models go back to their
    // reset state, its firmware's globals to theirs at load, and its firmware starts again at
    // its reset entry on a fresh main context. The display, buttons and lines keep their state.
    // Not from within the node's own run.
    void restart();
    bool started() const { return exec_->started(); }

    const Options &options() const { return opt_; }
    unsigned address() const { return opt_.address; }
    Board &board() { return *board_; }
    const Board &board() const { return *board_; }
    // The host build's image; only for a node that is not a chip node.
    NodeImage &image();
    bool is_chip() const { return chip_ != nullptr; }
    // For a chip node whose image carries no node address: a one-line warning that its
    // address was not checked. nullopt otherwise.
    std::optional<std::string> image_warning() const;
    Chip *chip() { return chip_; } // nullptr for a host node
    const Chip *chip() const { return chip_; }

    // --- running (virtual time) ---
    Tick now() const { return board_->now(); }
    void run_until(Tick t) { exec_->run_until(t); }
    void run_for(Tick dt) { run_until(now() + dt); }
    // A chip node under a debugger: called in run_until whenever the chip is halted (found so at
    // the start of the run, or stopped in it by a breakpoint or a watch) or has just got stuck
    // in its default handler (not halted: the run goes on past it), at that instant and
    // before any more time passes. While it runs, the node's time stands still; when it returns
    // with the chip resumed, the run goes on from the same instant.
    std::function<void(const Chip::Stop &)> on_chip_stop;

    // --- display ---
    bool has_display() const { return display_ != nullptr; }
    Hd44780 *display() { return display_.get(); } // nullptr when unplugged
    // The 16 visible characters of display line `row` (0: top, 1: bottom) as the module shows
    // them; 16 spaces for a row other than 0 or 1 and when the display is unplugged.
    std::string line(unsigned row) const;
    struct Cursor {
        // Where the address counter points, relative to the visible window: row 0 or 1, column
        // 0 to 15 on screen, 16 and up right of it; -1 for both when it points nowhere on the
        // screen's memory (character memory) and when the display is unplugged.
        int column = -1;
        int row = -1;
        bool visible = false; // the underline cursor is switched on and inside the window
        bool operator==(const Cursor &) const = default;
    };
    Cursor cursor() const;

    // --- LEDs ---
    bool led(Led l) const { return leds_[index(l)]->level(); }
    const LedProbe &led_probe(Led l) const { return *leds_[index(l)]; }
    const std::deque<LedProbe::Change> &led_history(Led l) const {
        return leds_[index(l)]->history();
    }

    // --- buttons (scheduled on the board's event queue) ---
    void press(Button b, Tick at, bool bounce = false) { button(b).press(at, bounce); }
    void release(Button b, Tick at, bool bounce = false) { button(b).release(at, bounce); }
    // Press at `at` and release `hold` later.
    void click(Button b, Tick at, Tick hold, bool bounce = false) {
        press(b, at, bounce);
        release(b, at + hold, bounce);
    }
    PushButton &button(Button b) { return *buttons_[index(b)]; }

    // --- serial port (USART3) ---
    SerialLine &rx_line() { return board_->usart3().rx_line(); } // into the node (PB11)
    SerialLine &tx_line() { return board_->usart3().tx_line(); } // out of the node (PB10)
    // Bit time the firmware programmed into its port; kNever before the port is opened.
    Tick bit_ticks() const { return board_->usart3().bit_ticks(); }

    // --- firmware globals (see NodeImage::global) ---
    // Where the firmware's global `name` lives: in the host image's data, or in the chip's RAM.
    // nullptr when there is no such global.
    void *find(const char *name) const;
    template <class T> T &global(const char *name) {
        void *p = find(name);
        if (!p)
            throw std::runtime_error("node " + std::to_string(opt_.address) + ": no symbol '" +
                                     name + "'");
        return *static_cast<T *>(p);
    }

  private:
    // What runs the firmware on the board, one for each face: the host build, whose code the
    // board calls (its reset entry on the main context, its handlers as exceptions), or the chip
    // image on the emulated core (node.cpp: HostFace, ChipFace).
    class Executor {
      public:
        virtual ~Executor() = default;
        virtual void start() = 0;   // into the firmware from its reset entry
        virtual void restart() = 0; // a system reset at the present time (see Node::restart)
        virtual bool started() const = 0;
        virtual void run_until(Tick t) = 0;
        // Where the firmware's global `name` lives, nullptr when there is none.
        virtual void *find(const char *name) = 0;
    };
    class HostFace;
    class ChipFace;
    static size_t index(Button b) { return static_cast<size_t>(b); }
    static size_t index(Led l) { return static_cast<size_t>(l); }

    // Declared in destruction order: parts before the board, the board before the image whose
    // code its vectors and main context point into.
    Options opt_;
    std::unique_ptr<NodeImage> image_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Hd44780> display_;
    std::array<std::unique_ptr<PushButton>, 3> buttons_;
    std::array<std::unique_ptr<LedProbe>, 5> leds_;
    // A chip node's image; the executor holds on to the board and the image.
    std::unique_ptr<ChipImage> chip_image_;
    std::unique_ptr<Executor> exec_;
    Chip *chip_ = nullptr; // a chip node's chip, owned by its executor
};

} // namespace vb
