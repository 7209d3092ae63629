#include "chip_engine.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <mutex>

namespace vb {

namespace {

struct Loaded {
    Engine engine{};
    bool ok = false;
    std::string why;
};

Loaded load() {
    Loaded l;
    const char *env = std::getenv("VB_UNICORN_LIBRARY");
    const std::string file = env && *env ? env : "libunicorn.so.2";
    void *h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *err = ::dlerror();
        l.why = "cannot load the instruction-set emulator " + file +
                " (Debian package libunicorn2): " + (err ? err : "unknown error");
        return l;
    }
    bool missing = false;
    auto sym = [&](auto &slot, const char *name) {
        void *p = ::dlsym(h, name);
        if (!p) {
            if (!missing)
                l.why = "the instruction-set emulator " + file + " has no " + name;
            missing = true;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    };
    Engine &e = l.engine;
    sym(e.open, "uc_open");
    sym(e.close, "uc_close");
    sym(e.ctl, "uc_ctl");
    sym(e.strerror, "uc_strerror");
    sym(e.reg_read, "uc_reg_read");
    sym(e.reg_write, "uc_reg_write");
    sym(e.reg_read_batch, "uc_reg_read_batch");
    sym(e.reg_write_batch, "uc_reg_write_batch");
    sym(e.emu_start, "uc_emu_start");
    sym(e.emu_stop, "uc_emu_stop");
    sym(e.hook_add, "uc_hook_add");
    sym(e.hook_del, "uc_hook_del");
    sym(e.mem_map_ptr, "uc_mem_map_ptr");
    sym(e.mem_unmap, "uc_mem_unmap");
    sym(e.mem_protect, "uc_mem_protect");
    sym(e.mmio_map, "uc_mmio_map");
    if (missing) {
        ::dlclose(h);
        return l;
    }
    l.ok = true; // kept loaded for the life of the process
    // The engine asks for transparent huge pages on the buffer it translates code into: one
    // 2 MiB page per chip node where the image's code takes a few hundred KiB of it. Without
    // them each node's buffer holds only the pages it uses (the rest of the process has no
    // huge pages of its own to lose where the system gives them only on request).
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    return l;
}

} // namespace

const Engine *Engine::get(std::string &why) {
    static const Loaded loaded = load();
    if (!loaded.ok) {
        why = loaded.why;
        return nullptr;
    }
    return &loaded.engine;
}

} // namespace vb
