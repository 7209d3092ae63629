// Reading the chip image: an ELF32 ARM executable, checked field by field before anything of it is
// used, since the file comes from the command line.
#include "vboard/chip.h"
#include "ringframe/frame.h"
#include "vboard/log.h"

#include <elf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <cctype>
#include <system_error>

namespace vb {

namespace {

// Copies a T out of the file at a byte offset, or returns false and leaves out untouched when it
// does not fit. Testing offset against the size first keeps the subtraction from wrapping: with
// 100 bytes and offset 90, 10 remain, too few for a 52-byte ELF header. The memcpy also makes
// unaligned offsets usable.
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
    // An empty VB_CHIP_IMAGE_DIR counts as unset; address 3 gives "<dir>/node3.elf".
    return std::string(dir && *dir ? dir : CHIP_IMAGE_DIR) + "/node" + std::to_string(address) +
           ".elf";
}

std::optional<uint32_t> ChipImage::symbol(std::string_view name) const {
    // Linear search in symbol table order, so where a name occurs twice (two file-local functions,
    // say) the first one is returned.
    for (const Symbol &s : symbols_)
        if (s.name == name)
            return s.address;
    return std::nullopt;
}

namespace {

// Larger than any image with its debug information; a bigger file (or a device that never
// ends) is not read.
constexpr uintmax_t kMaxImageFile = 64u << 20;

std::string hex8(uint8_t v) {
    static const char d[] = "0123456789ABCDEF";
    return std::string("0x") + d[v >> 4] + d[v & 15];
}

// Ignores case in s only: suffix is compared as it stands and must be given in lower case.
bool ends_with(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i])
            return false;
    return true;
}

} // namespace

void ChipImage::fail(const std::string &why) const {
    // Throws and so never returns; the loaders use it as their exit and carry on after a check as
    // if it held. Thrown during construction, it leaves no half-filled ChipImage behind.
    throw ImageError("chip image " + path_ + ": " + why);
}

ChipImage::ChipImage(const std::string &path) : path_(path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file may be reported through the status alone, with ec clear; the text for ENOENT
    // is used then.
    if (ec || !std::filesystem::exists(status))
        fail(std::string("cannot read it: ") +
             (ec ? ec.message() : std::string(std::strerror(ENOENT))));
    if (!std::filesystem::is_regular_file(status))
        fail("not a regular file");
    // When the size query fails, file_size returns the largest uintmax_t, so that case is refused
    // here too.
    if (std::filesystem::file_size(path, ec) > kMaxImageFile)
        fail("too large for an image (over 64 MiB)");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(std::string("cannot read it: ") + std::strerror(errno));
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad())
        fail("read error");

    // The size test comes first because memcmp reads four bytes.
    const bool elf = file.size() >= 4 && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0;
    size_t first = 0; // the first character that is not white space
    while (first < file.size() && std::isspace(file[first]))
        ++first;
    // Content decides before the name: the ELF magic wins whatever the file is called. Next come
    // the HEX suffixes, or a leading ':' in a file not named .bin, since raw flash contents may
    // happen to start with that byte.
    if (elf) {
        load_elf(file);
        format_ = Format::Elf;
    } else if (ends_with(path, ".hex") || ends_with(path, ".ihex") ||
               (!ends_with(path, ".bin") && first < file.size() && file[first] == ':')) {
        load_hex(file);
        format_ = Format::Hex;
    } else if (ends_with(path, ".bin")) {
        load_binary(file);
        format_ = Format::Binary;
    } else {
        fail("not an ELF file (nor Intel HEX, nor a raw binary named .bin)");
    }
    // load_elf takes the entry point from the header; the other formats have none, so
    // check_vectors both validates the image and sets entry_.
    if (format_ != Format::Elf)
        check_vectors();
}

void ChipImage::load_binary(const std::vector<uint8_t> &file) {
    if (file.empty())
        fail("empty: a raw binary holds the flash from 0x08000000");
    if (file.size() > Chip::kFlashSize)
        fail("a raw binary of " + std::to_string(file.size()) + " bytes, larger than flash (" +
             std::to_string(Chip::kFlashSize) + " bytes at 0x08000000)");
    // The whole file becomes one segment at the start of flash; a file of exactly kFlashSize bytes
    // still fits.
    segments_.push_back(Segment{Chip::kFlashBase, file});
}

void ChipImage::load_hex(const std::vector<uint8_t> &file) {
    // Records ":LLAAAATT<data>CC", one a line; the bytes of a record sum to 0 modulo 256.
    std::vector<uint8_t> flash(Chip::kFlashSize);
    // Marks which bytes the records supplied. Records may come in any order, and gaps have to stay
    // gaps instead of becoming zeros in a segment. A byte given twice keeps the later value.
    std::vector<bool> written(Chip::kFlashSize);
    uint32_t base = 0; // from the extended linear (04) or segment (02) address records
    bool ended = false;
    unsigned line = 0;
    size_t pos = 0;
    // A last line without a newline leaves pos one past the file size, which ends the loop as
    // well.
    while (pos < file.size()) {
        size_t nl = pos;
        while (nl < file.size() && file[nl] != '\n')
            ++nl;
        std::string_view rec(reinterpret_cast<const char *>(file.data()) + pos, nl - pos);
        pos = nl + 1;
        ++line;
        // Also drops the '\r' of files with CRLF line ends.
        while (!rec.empty() && std::isspace(static_cast<unsigned char>(rec.back())))
            rec.remove_suffix(1);
        while (!rec.empty() && std::isspace(static_cast<unsigned char>(rec.front())))
            rec.remove_prefix(1);
        if (rec.empty())
            continue;
        const std::string where = "Intel HEX line " + std::to_string(line) + ": ";
        if (ended)
            fail(where + "a record after the end-of-file record");
        if (rec[0] != ':')
            fail(where + "not a record (a record starts with ':')");
        rec.remove_prefix(1);
        // Ten digits are the five bytes each record has: length, two of offset, type and checksum.
        // This minimum makes b[0] to b[3] valid below and keeps b.size() - 5 from wrapping.
        if (rec.size() % 2 != 0 || rec.size() < 10)
            fail(where + "a record is an even number of hex digits, at least 10, after ':'");
        std::vector<uint8_t> b;
        for (size_t k = 0; k < rec.size(); k += 2) {
            const int h = ringframe::hex_digit(rec[k]), l = ringframe::hex_digit(rec[k + 1]);
            if (h < 0 || l < 0)
                fail(where + "'" + std::string(rec.substr(k, 2)) + "' is not a hex byte");
            b.push_back(static_cast<uint8_t>(h * 16 + l));
        }
        const size_t len = b[0];
        if (b.size() != len + 5)
            fail(where + "the record says " + std::to_string(len) + " data bytes and holds " +
                 std::to_string(b.size() - 5));
        // For ":00000001FF" the sum is 0x01 + 0xFF = 0x100, which is 0 in eight bits.
        uint8_t sum = 0;
        for (uint8_t v : b)
            sum = static_cast<uint8_t>(sum + v);
        // Taking the surplus off the given checksum yields the right one: had that record ended in
        // FE, the sum would be 0xFF, and 0xFE - 0xFF is 0xFF modulo 256.
        if (sum != 0)
            fail(where + "bad checksum " + hex8(b.back()) + " (the record's bytes make it " +
                 hex8(static_cast<uint8_t>(b.back() - sum)) + ")");
        const uint32_t offset = uint32_t(b[1]) << 8 | b[2];
        const uint8_t type = b[3];
        const uint8_t *data = b.data() + 4;
        switch (type) {
        case 0x00: // data
            for (size_t k = 0; k < len; ++k) {
                // The offset wraps within its 64 KiB window, as the format has it.
                const uint32_t at = base + ((offset + k) & 0xFFFF);
                // The lower bound is tested first, so the unsigned subtraction cannot wrap. Data
                // before the first address record has base 0 and is refused here.
                if (at < Chip::kFlashBase || at - Chip::kFlashBase >= Chip::kFlashSize)
                    fail(where + "data at " + hex32(at) +
                         " does not lie in flash (0x08000000, 64 KiB)");
                flash[at - Chip::kFlashBase] = data[k];
                written[at - Chip::kFlashBase] = true;
            }
            break;
        case 0x01: // end of file
            // The loop runs on, so blank lines may follow this record but another record may not.
            ended = true;
            break;
        case 0x02: // extended segment address: bits 4 to 19
        case 0x04: // extended linear address: bits 16 to 31
            if (len != 2)
                fail(where + "an address record carries 2 bytes, not " + std::to_string(len));
            // Replaces the former base. The bytes 08 00 give 0x08000000 in a type 04 record and
            // 0x8000 in a type 02 record.
            base = (uint32_t(data[0]) << 8 | data[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03: // start segment / linear address: where a debugger would start; the
        case 0x05: // chip itself starts from its vector table
            if (len != 4)
                fail(where + "a start address record carries 4 bytes, not " + std::to_string(len));
            break;
        default:
            fail(where + "unknown record type " + hex8(type));
        }
    }
    if (!ended)
        fail("Intel HEX without its end-of-file record (:00000001FF): truncated?");
    // Turns each unbroken run of written bytes into one segment, in ascending order and without
    // overlap. Bytes 0 to 7 and 0x100 to 0x10F, for example, give segments at 0x08000000 and
    // 0x08000100. However the records were split, adjoining bytes end up in the same segment,
    // which the word lookup in check_vectors depends on.
    for (size_t k = 0; k < flash.size();) {
        if (!written[k]) {
            ++k;
            continue;
        }
        size_t e = k;
        while (e < flash.size() && written[e])
            ++e;
        segments_.push_back(Segment{Chip::kFlashBase + static_cast<uint32_t>(k),
                                    std::vector<uint8_t>(flash.begin() + static_cast<long>(k),
                                                         flash.begin() + static_cast<long>(e))});
        k = e;
    }
    if (segments_.empty())
        fail("nothing to load into flash");
}

void ChipImage::check_vectors() {
    // Without an ELF's headers, the first two words of flash are all there is to go by: the
    // initial stack pointer and the reset vector.
    auto word = [&](uint32_t addr) -> std::optional<uint32_t> {
        // A word counts as present only if all four of its bytes lie in one segment.
        for (const Segment &s : segments_)
            if (addr >= s.address && addr + 4 <= s.address + s.bytes.size()) {
                uint32_t v = 0;
                std::memcpy(&v, s.bytes.data() + (addr - s.address), 4);
                return v;
            }
        return std::nullopt;
    };
    const auto sp = word(Chip::kFlashBase), reset = word(Chip::kFlashBase + 4);
    if (!sp || !reset)
        fail("no vector table at 0x08000000 (the image must start there)");
    // The end of RAM itself is allowed: the stack grows down and the pointer is decremented before
    // the first store.
    const bool sp_ok = *sp >= Chip::kRamBase && *sp <= Chip::kRamBase + Chip::kRamSize;
    // Bit 0 marks a Thumb address, the only kind this core runs. 0x08000145 passes as code at
    // 0x08000144, while 0x08000144 as the vector is refused.
    const bool reset_ok = (*reset & 1u) != 0 && (*reset & ~1u) >= Chip::kFlashBase &&
                          (*reset & ~1u) < Chip::kFlashBase + Chip::kFlashSize;
    if (!sp_ok || !reset_ok)
        fail("no vector table at 0x08000000: initial stack pointer " + hex32(*sp) +
             (sp_ok ? "" : " (not in RAM)") + ", reset vector " + hex32(*reset) +
             (reset_ok ? "" : " (not a Thumb address in flash)"));
    // Stored with the Thumb bit still set.
    entry_ = *reset;
}

void ChipImage::load_elf(const std::vector<uint8_t> &file) {
    Elf32_Ehdr eh{};
    if (!fetch(file, 0, eh))
        fail("truncated ELF header");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        fail("not a 32-bit little-endian ELF (not an image for the STM32F103)");
    if (eh.e_machine != EM_ARM)
        fail("built for another machine (ELF machine " + std::to_string(eh.e_machine) +
             ", not ARM)");
    if (eh.e_type != ET_EXEC)
        fail("not an executable (ELF type " + std::to_string(eh.e_type) + ")");
    // The loop below steps by sizeof ph, so a table with another entry size would be misread.
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0)
        fail("no program headers");
    entry_ = eh.e_entry;

    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph{};
        // Offsets are widened to 64 bits before adding, so large header values cannot wrap round
        // to a place inside the file.
        if (!fetch(file, uint64_t(eh.e_phoff) + uint64_t(i) * sizeof ph, ph))
            fail("truncated program headers");
        // A segment without file bytes, such as one holding only zero-initialised data, has
        // nothing to put in flash.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0)
            continue;
        if (uint64_t(ph.p_offset) + ph.p_filesz > file.size())
            fail("truncated: segment " + std::to_string(i) + " runs past the end of the file");
        // The physical address is where the bytes are stored. Initialised variables have a virtual
        // address in RAM but are kept in flash, from where startup code copies them.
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
        // All headers are read before use, since a symbol table may link to a string table that
        // comes later.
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
            // With both ranges known to lie in the file, the fetch of each symbol below cannot
            // fail and its result needs no test.
            if (uint64_t(s.sh_offset) + s.sh_size > file.size() ||
                uint64_t(strs.sh_offset) + strs.sh_size > file.size())
                fail("truncated symbol table");
            for (uint32_t k = 0; k + sizeof(Elf32_Sym) <= s.sh_size; k += sizeof(Elf32_Sym)) {
                Elf32_Sym sym{};
                fetch(file, uint64_t(s.sh_offset) + k, sym);
                if (sym.st_name == 0 || sym.st_name >= strs.sh_size)
                    continue;
                const char *base = reinterpret_cast<const char *>(file.data()) + strs.sh_offset;
                // Limits the name to the string table, even if its last string lacks a terminating
                // zero.
                const size_t maxlen = strs.sh_size - sym.st_name;
                const std::string name(base + sym.st_name, strnlen(base + sym.st_name, maxlen));
                uint32_t addr = sym.st_value;
                // Function symbols carry the Thumb bit; without it the address is that of the
                // first instruction, 0x08000144 for a value of 0x08000145.
                if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC)
                    addr &= ~1u;
                symbols_.push_back(Symbol{name, addr, sym.st_size});
                // For an absolute symbol the value is the number itself, not a place in memory.
                // Should there be several, the last one counts.
                if (name == "NODE_ADDRESS" && sym.st_shndx == SHN_ABS)
                    node_address_ = sym.st_value;
            }
        }
    }
}

} // namespace vb
