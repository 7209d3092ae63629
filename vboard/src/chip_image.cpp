// Reading the chip image: an ELF32 ARM executable, checked field by field before anything of it is
// used, since the file comes from the command line.
#include "vboard/chip.h"

#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vb {

namespace {

template <class T> bool fetch(const std::vector<uint8_t> &file, uint64_t offset, T &out) {
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

} // namespace

std::string ChipImage::image_path(unsigned address) {
    // VB_CHIP_IMAGE_DIR names another build's images (an stm32 build elsewhere).
    const char *dir = std::getenv("VB_CHIP_IMAGE_DIR");
    return std::string(dir && *dir ? dir : CHIP_IMAGE_DIR) + "/node" + std::to_string(address) +
           ".elf";
}

std::optional<uint32_t> ChipImage::symbol(std::string_view name) const {
    for (const Symbol &s : symbols_)
        if (s.name == name)
            return s.address;
    return std::nullopt;
}

ChipImage::ChipImage(const std::string &path) : path_(path) {
    auto fail = [&](const std::string &why) {
        throw ImageError("chip image " + path + ": " + why);
    };
    // A directory (or a device, a pipe) opens as a stream but is no image.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        fail("not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(std::string("cannot read it: ") + std::strerror(errno));
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad())
        fail("read error");

    Elf32_Ehdr eh{};
    if (file.size() < 4 || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        fail("not an ELF file");
    if (!fetch(file, 0, eh))
        fail("truncated ELF header");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        fail("not a 32-bit little-endian ELF (not an image for the STM32F103)");
    if (eh.e_machine != EM_ARM)
        fail("built for another machine (ELF machine " + std::to_string(eh.e_machine) +
             ", not ARM)");
    if (eh.e_type != ET_EXEC)
        fail("not an executable (ELF type " + std::to_string(eh.e_type) + ")");
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0)
        fail("no program headers");
    entry_ = eh.e_entry;

    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph{};
        if (!fetch(file, uint64_t(eh.e_phoff) + uint64_t(i) * sizeof ph, ph))
            fail("truncated program headers");
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0)
            continue;
        if (uint64_t(ph.p_offset) + ph.p_filesz > file.size())
            fail("truncated: segment " + std::to_string(i) + " runs past the end of the file");
        if (ph.p_paddr < Chip::kFlashBase ||
            uint64_t(ph.p_paddr) + ph.p_filesz > uint64_t(Chip::kFlashBase) + Chip::kFlashSize)
            fail("segment " + std::to_string(i) + " at " + hex32(ph.p_paddr) +
                 " does not lie in flash (0x08000000, 64 KiB)");
        Segment s;
        s.address = ph.p_paddr;
        s.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        segments_.push_back(std::move(s));
    }
    if (segments_.empty())
        fail("nothing to load into flash");

    // Symbols: optional (a stripped image runs, but carries no node address).
    if (eh.e_shentsize == sizeof(Elf32_Shdr) && eh.e_shnum > 0) {
        std::vector<Elf32_Shdr> sh(eh.e_shnum);
        for (unsigned i = 0; i < eh.e_shnum; ++i)
            if (!fetch(file, uint64_t(eh.e_shoff) + uint64_t(i) * sizeof(Elf32_Shdr), sh[i]))
                fail("truncated section headers");
        for (const Elf32_Shdr &s : sh) {
            if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf32_Sym))
                continue;
            if (s.sh_link >= sh.size())
                fail("symbol table without its string table");
            const Elf32_Shdr &strs = sh[s.sh_link];
            if (uint64_t(s.sh_offset) + s.sh_size > file.size() ||
                uint64_t(strs.sh_offset) + strs.sh_size > file.size())
                fail("truncated symbol table");
            for (uint32_t k = 0; k + sizeof(Elf32_Sym) <= s.sh_size; k += sizeof(Elf32_Sym)) {
                Elf32_Sym sym{};
                fetch(file, uint64_t(s.sh_offset) + k, sym);
                if (sym.st_name == 0 || sym.st_name >= strs.sh_size)
                    continue;
                const char *base = reinterpret_cast<const char *>(file.data()) + strs.sh_offset;
                const size_t maxlen = strs.sh_size - sym.st_name;
                const std::string name(base + sym.st_name, strnlen(base + sym.st_name, maxlen));
                uint32_t addr = sym.st_value;
                if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC)
                    addr &= ~1u;
                symbols_.push_back(Symbol{name, addr, sym.st_size});
                if (name == "NODE_ADDRESS" && sym.st_shndx == SHN_ABS)
                    node_address_ = sym.st_value;
            }
        }
    }
}

} // namespace vb
