#include "vboard/node.h"

#include "vboard/hd44780.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

namespace vb {

namespace {

constexpr unsigned kTim2Irq = 28;
constexpr unsigned kUsart3Irq = 39;

std::string errno_text() {
    return std::strerror(errno);
}

// Copies the module to a fresh file in the temporary directory and returns its path. The dynamic
// loader shares one instance per file, so a private instance needs a file of its own.
std::string private_copy(const std::string &path) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::runtime_error("cannot open node module " + path + ": " + errno_text());
    // Named after the module ("vb-node3-XXXXXX.so"), so that a debugger's list of shared objects
    // tells the nodes apart.
    const std::string stem = std::filesystem::path(path).stem().string();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("vb-" + stem + "-XXXXXX.so")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int out = ::mkstemps(name.data(), 3);
    if (out < 0) {
        const std::string why = errno_text();
        ::close(in);
        throw std::runtime_error("cannot create a private copy of " + path + ": " + why);
    }
    const std::string copy(name.data());
    char buf[1 << 16];
    bool ok = true;
    std::string why;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            why = "read: " + errno_text();
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                why = "write " + copy + ": " + errno_text();
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        why = "close " + copy + ": " + errno_text();
    }
    if (!ok) {
        ::unlink(copy.c_str());
        throw std::runtime_error("cannot copy node module " + path + ": " + why);
    }
    return copy;
}

// Whether a debugger is attached to this process (TracerPid in /proc/self/status).
bool under_debugger() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1)
            break;
    std::fclose(f);
    return tracer != 0;
}

// Copies kept while their images are loaded (a debugger reads a module's symbols from its file).
std::map<void *, std::string> &kept_copies() {
    static std::map<void *, std::string> copies;
    return copies;
}

template <class Fn> Fn lookup(void *handle, const std::string &path, const char *name) {
    void *p = ::dlsym(handle, name);
    if (!p)
        throw std::runtime_error("node module " + path + " has no '" + name + "'");
    return reinterpret_cast<Fn>(p);
}

} // namespace

// --- NodeImage --------------------------------------------------------------------------------

std::string NodeImage::module_path(unsigned address) {
    return std::string(NODE_MODULE_DIR) + "/node" + std::to_string(address) + ".so";
}

NodeImage::NodeImage(const std::string &path) : path_(path) {
    const std::string copy = private_copy(path);
    handle_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Once mapped, the copy needs no name: removing it now leaves nothing behind, even if the
    // process dies later. Under a debugger, which reads the module's symbols from the file, it
    // stays until the image is unloaded.
    if (handle_ && under_debugger())
        kept_copies()[handle_] = copy;
    else
        ::unlink(copy.c_str());
    if (!handle_) {
        const char *err = ::dlerror();
        throw std::runtime_error("cannot load node module " + path + ": " +
                                 (err ? err : "unknown error"));
    }
    try {
        fw_.attach = lookup<void (*)(const platform_seam_ops *, void *)>(handle_, path_,
                                                                         "platform_seam_attach");
        fw_.reset = lookup<void (*)()>(handle_, path_, "host_reset_entry");
        fw_.vectors[kSysTickException] = lookup<void (*)()>(handle_, path_, "SysTick_Handler");
        fw_.vectors[kIrqBase + kTim2Irq] = lookup<void (*)()>(handle_, path_, "TIM2_IRQHandler");
        fw_.vectors[kIrqBase + kUsart3Irq] =
            lookup<void (*)()>(handle_, path_, "USART3_IRQHandler");
        snapshot();
    } catch (...) {
        ::dlclose(handle_);
        throw;
    }
}

namespace {
// Copies a module's data segment as a whole, the sanitizer's red zones between its globals
// included (they are no globals' bytes, and copying them back leaves them as they were).
[[gnu::no_sanitize_address]] void copy_segment(uint8_t *to, const uint8_t *from, size_t n) {
    volatile uint8_t *t = to;
    const volatile uint8_t *f = from;
    for (size_t i = 0; i < n; ++i)
        t[i] = f[i];
}
} // namespace

void NodeImage::snapshot() {
    link_map *lm = nullptr;
    if (::dlinfo(handle_, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
        throw std::runtime_error("cannot find where node module " + path_ + " is loaded");
    struct Find {
        ElfW(Addr) base;
        std::vector<Segment> *out;
    } find{lm->l_addr, &data_};
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *arg) {
            auto &f = *static_cast<Find *>(arg);
            if (info->dlpi_addr != f.base)
                return 0;
            uintptr_t relro_from = 0, relro_to = 0;
            for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k)
                if (info->dlpi_phdr[k].p_type == PT_GNU_RELRO) {
                    relro_from = info->dlpi_addr + info->dlpi_phdr[k].p_vaddr;
                    relro_to = relro_from + info->dlpi_phdr[k].p_memsz;
                }
            for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[k];
                if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
                    continue;
                uintptr_t from = info->dlpi_addr + ph.p_vaddr, to = from + ph.p_memsz;
                // The part made read-only after relocation sits at the segment's start.
                if (relro_to > from && relro_from <= from)
                    from = std::min(to, relro_to);
                if (to > from) {
                    auto *p = reinterpret_cast<uint8_t *>(from);
                    f.out->push_back({p, std::vector<uint8_t>(to - from)});
                    copy_segment(f.out->back().bytes.data(), p, to - from);
                }
            }
            return 1;
        },
        &find);
}

void NodeImage::restore() {
    for (const Segment &s : data_)
        copy_segment(s.at, s.bytes.data(), s.bytes.size());
}

NodeImage::~NodeImage() {
    if (!handle_)
        return;
    ::dlclose(handle_);
    if (auto it = kept_copies().find(handle_); it != kept_copies().end()) {
        ::unlink(it->second.c_str());
        kept_copies().erase(it);
    }
}

void *NodeImage::find(const char *name) const {
    return ::dlsym(handle_, name);
}

// --- Node -------------------------------------------------------------------------------------

namespace {

constexpr auto &kButtonPins = layout::kButtons;
constexpr auto &kLedPins = layout::kLeds;

Board::Options board_options(const Node::Options &opt) {
    Board::Options b;
    b.name = opt.name.empty() ? "node" + std::to_string(opt.address) : opt.name;
    b.rcc.crystal = opt.crystal;
    b.rcc.hse_start = opt.crystal_start;
    b.rcc.osc_ppm = opt.osc_ppm;
    b.costs = opt.costs;
    return b;
}

const Node::Options &checked(const Node::Options &opt) {
    if (opt.address < 1 || opt.address > 15)
        throw std::invalid_argument("node address must be 1 to 15, not " +
                                    std::to_string(opt.address));
    return opt;
}

} // namespace

const char *Node::name(Button b) {
    switch (b) {
    case Button::BTN1:
        return "BTN1";
    case Button::BTN4:
        return "BTN4";
    case Button::BTN7:
        return "BTN7";
    }
    return "?";
}

const char *Node::name(Led l) {
    switch (l) {
    case Led::Live:
        return "live";
    case Led::Rx:
        return "rx";
    case Led::D1:
        return "d1";
    case Led::D2:
        return "d2";
    case Led::D3:
        return "d3";
    }
    return "?";
}

// The host face: the board calls the host build's code.
class Node::HostFace final : public Node::Executor {
  public:
    HostFace(Board &board, NodeImage &image) : board_(board), image_(image) {}
    // Attaches the seam, takes the vectors, starts at the reset entry.
    void start() override { board_.load(image_.firmware()); }
    void restart() override {
        image_.restore();
        board_.restart(image_.firmware());
    }
    bool started() const override { return board_.started(); }
    void run_until(Tick t) override { board_.run_until(t); }
    void *find(const char *name) override { return image_.find(name); }

  private:
    Board &board_;
    NodeImage &image_;
};

// The chip face: the image on the emulated core. `on_stop` is the node's on_chip_stop.
class Node::ChipFace final : public Node::Executor {
  public:
    ChipFace(Board &board, const ChipImage &image,
             const std::function<void(const Chip::Stop &)> &on_stop)
        : image_(image), chip_(board, image), on_stop_(on_stop) {}
    Chip &chip() { return chip_; }
    void start() override { chip_.reset(); } // SP and PC from the image's vector table
    void restart() override { chip_.system_reset(); }
    bool started() const override { return chip_.started(); }
    void run_until(Tick t) override {
        if (on_stop_)
            run_debugged(t);
        else
            while (chip_.run_until(t).reason == Chip::Stop::Reason::Stuck) {
            }
    }
    void *find(const char *name) override {
        const auto addr = image_.symbol(name);
        return addr ? chip_.ram(*addr) : nullptr;
    }

  private:
    void run_debugged(Tick t) {
        // A halted chip would let its board's time pass in run_until; the debugger is asked
        // first.
        Chip::Stop s{Chip::Stop::Reason::Halted, chip_.reg(Chip::Reg::PC), 0, Chip::Access::Read};
        bool stopped = chip_.halted();
        for (;;) {
            if (stopped) {
                on_stop_(s);
                if (chip_.halted()) { // left halted (the run is being ended): time passes
                    chip_.run_until(t);
                    return;
                }
            }
            s = chip_.run_until(t);
            if (s.reason == Chip::Stop::Reason::Time)
                return;
            stopped = true;
        }
    }

    const ChipImage &image_;
    Chip chip_;
    const std::function<void(const Chip::Stop &)> &on_stop_;
};

Node::Node(Options opt)
    : opt_(checked(opt)),
      image_(opt_.chip
                 ? nullptr
                 : std::make_unique<NodeImage>(
                       opt_.module.empty() ? NodeImage::module_path(opt_.address) : opt_.module)),
      board_(std::make_unique<Board>(board_options(opt_))) {
    if (opt_.chip) {
        chip_image_ = std::make_unique<ChipImage>(
            opt_.image.empty() ? ChipImage::image_path(opt_.address) : opt_.image);
        // An image from elsewhere (another build, a HEX or binary file) says nothing of its
        // address: it runs as the node it was given for, and the tools say so.
        const auto addr = chip_image_->node_address();
        if (addr && *addr != opt_.address)
            throw ImageError("chip image " + chip_image_->path() + " is node " +
                             std::to_string(*addr) + ", not node " + std::to_string(opt_.address));
        auto face = std::make_unique<ChipFace>(*board_, *chip_image_, on_chip_stop);
        chip_ = &face->chip();
        exec_ = std::move(face);
    } else {
        exec_ = std::make_unique<HostFace>(*board_, *image_);
    }
    // With the module unplugged nothing answers on the display lines: D4..D7 read whatever the
    // chip's own pull-ups make of them, which a status read takes for a busy controller.
    if (opt_.display) {
        Hd44780::Options d;
        d.osc_hz = opt_.display_osc_hz;
        display_ = std::make_unique<Hd44780>(*board_, d);
    }
    for (size_t i = 0; i < kButtonPins.size(); ++i)
        buttons_[i] =
            std::make_unique<PushButton>(*board_, kButtonPins[i].port, kButtonPins[i].pin);
    for (size_t i = 0; i < kLedPins.size(); ++i)
        leds_[i] = std::make_unique<LedProbe>(*board_, kLedPins[i].port, kLedPins[i].pin);
}

Node::~Node() = default;

std::optional<std::string> Node::image_warning() const {
    if (!chip_image_ || chip_image_->node_address())
        return std::nullopt;
    return "chip image " + chip_image_->path() +
           " carries no node address (no NODE_ADDRESS symbol): it runs as node " +
           std::to_string(opt_.address) + ", unchecked";
}

void Node::start() {
    if (started())
        throw std::logic_error("node " + std::to_string(opt_.address) + " already started");
    exec_->start();
}

void Node::restart() {
    if (!started())
        throw std::logic_error("node " + std::to_string(opt_.address) + " restarted before start");
    exec_->restart();
}

NodeImage &Node::image() {
    if (!image_)
        throw std::logic_error("node " + std::to_string(opt_.address) +
                               " is a chip node: it has no host image");
    return *image_;
}

void *Node::find(const char *name) const {
    return exec_->find(name);
}

std::string Node::line(unsigned row) const {
    if (!display_ || row > 1)
        return std::string(16, ' ');
    return display_->line(row);
}

Node::Cursor Node::cursor() const {
    if (!display_)
        return {};
    Cursor c;
    c.column = display_->cursor_column();
    c.row = display_->cursor_row();
    c.visible = display_->cursor_visible();
    return c;
}

} // namespace vb
