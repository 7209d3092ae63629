// The instruction-set emulator library, loaded at run time: a program that never runs a chip node
// does not need it, and one that does gets a clear message (not a loader error) when it is
// missing. VB_UNICORN_LIBRARY names another library file to load instead of libunicorn.so.2.
#pragma once
#include <unicorn/unicorn.h>

#include <string>

namespace vb {

struct Engine {
    decltype(&::uc_open) open;
    decltype(&::uc_close) close;
    decltype(&::uc_ctl) ctl;
    decltype(&::uc_strerror) strerror;
    decltype(&::uc_reg_read) reg_read;
    decltype(&::uc_reg_write) reg_write;
    decltype(&::uc_reg_read_batch) reg_read_batch;
    decltype(&::uc_reg_write_batch) reg_write_batch;
    decltype(&::uc_emu_start) emu_start;
    decltype(&::uc_emu_stop) emu_stop;
    decltype(&::uc_hook_add) hook_add;
    decltype(&::uc_hook_del) hook_del;
    decltype(&::uc_mem_map_ptr) mem_map_ptr;
    decltype(&::uc_mem_unmap) mem_unmap;
    decltype(&::uc_mem_protect) mem_protect;
    decltype(&::uc_mmio_map) mmio_map;

    // The loaded library, or nullptr with `why` set.
    static const Engine *get(std::string &why);
};

} // namespace vb
