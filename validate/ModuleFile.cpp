#include "validate/ModuleFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vorlanix::validate {

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
bool readAt(const Bytes& bytes, std::uint64_t offset, T& value)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

// A NUL-terminated name within the file, or empty.
std::string nameAt(const Bytes& bytes, std::uint64_t offset)
{
    std::string name;
    for (std::uint64_t at = offset; at < bytes.size() && bytes[at] != 0 && name.size() < 512; ++at) {
        name += static_cast<char>(bytes[at]);
    }
    return name;
}

Machine elfMachine(std::uint16_t machine)
{
    switch (machine) {
    case 62: return Machine::X86_64;
    case 3: return Machine::I686;
    case 183: return Machine::AArch64;
    default: return Machine::Unknown;
    }
}

Machine peMachine(std::uint16_t machine)
{
    switch (machine) {
    case 0x8664: return Machine::X86_64;
    case 0x14c: return Machine::I686;
    case 0xaa64: return Machine::AArch64;
    default: return Machine::Unknown;
    }
}

const char* machineName(Machine machine)
{
    switch (machine) {
    case Machine::X86_64: return "x86-64";
    case Machine::I686: return "i686";
    case Machine::AArch64: return "aarch64";
    case Machine::Unknown: break;
    }
    return nullptr;
}

// Fields of the ELF header and of section headers and symbols, in either width.
template <bool Wide>
void readElfSymbols(const Bytes& bytes, ModuleFile& file)
{
    using Address = std::conditional_t<Wide, std::uint64_t, std::uint32_t>;
    Address sectionOffset = 0;
    std::uint16_t sectionSize = 0, sectionCount = 0;
    readAt(bytes, Wide ? 0x28 : 0x20, sectionOffset);
    readAt(bytes, Wide ? 0x3A : 0x2E, sectionSize);
    readAt(bytes, Wide ? 0x3C : 0x30, sectionCount);
    struct Section {
        std::uint32_t type = 0, link = 0;
        Address offset = 0, size = 0, entrySize = 0;
    };
    auto section = [&](std::uint32_t index) {
        Section s;
        const std::uint64_t at = sectionOffset + std::uint64_t{index} * sectionSize;
        readAt(bytes, at + 4, s.type);
        readAt(bytes, at + (Wide ? 0x18 : 0x10), s.offset);
        readAt(bytes, at + (Wide ? 0x20 : 0x14), s.size);
        readAt(bytes, at + (Wide ? 0x28 : 0x18), s.link);
        readAt(bytes, at + (Wide ? 0x38 : 0x24), s.entrySize);
        return s;
    };
    constexpr std::uint32_t kDynamicSymbols = 11;
    for (std::uint32_t index = 0; index < sectionCount; ++index) {
        const Section symbols = section(index);
        if (symbols.type != kDynamicSymbols || symbols.entrySize == 0) continue;
        const Section strings = section(symbols.link);
        for (Address at = symbols.entrySize; at + symbols.entrySize <= symbols.size; at += symbols.entrySize) {
            const std::uint64_t entry = symbols.offset + at;
            std::uint32_t nameOffset = 0;
            std::uint8_t info = 0, other = 0;
            std::uint16_t sectionIndex = 0;
            readAt(bytes, entry, nameOffset);
            readAt(bytes, entry + (Wide ? 4 : 12), info);
            readAt(bytes, entry + (Wide ? 5 : 13), other);
            readAt(bytes, entry + (Wide ? 6 : 14), sectionIndex);
            const int binding = info >> 4;
            const int type = info & 0xF;
            const bool visible = (other & 3) == 0 || (other & 3) == 3;  // default or protected
            constexpr int kSectionSymbol = 3, kFileSymbol = 4;
            if (sectionIndex == 0 || !visible || (binding != 1 && binding != 2) || type == kSectionSymbol ||
                type == kFileSymbol) {
                continue;
            }
            file.exports.push_back(nameAt(bytes, strings.offset + nameOffset));
        }
        return;
    }
}

void readElf(const Bytes& bytes, ModuleFile& file)
{
    file.format = FileFormat::Elf;
    const bool wide = bytes[4] == 2;
    if (bytes[5] != 1) {
        file.error = "not a little-endian ELF file";
        return;
    }
    std::uint16_t machine = 0;
    readAt(bytes, 0x12, machine);
    file.machine = elfMachine(machine);
    file.machineName = machineName(file.machine) != nullptr ? machineName(file.machine)
                                                            : "ELF machine " + std::to_string(machine);
    if (wide) {
        readElfSymbols<true>(bytes, file);
    } else {
        readElfSymbols<false>(bytes, file);
    }
}

void readPe(const Bytes& bytes, ModuleFile& file)
{
    std::uint32_t peOffset = 0;
    std::uint32_t signature = 0;
    if (!readAt(bytes, 0x3C, peOffset) || !readAt(bytes, peOffset, signature) || signature != 0x00004550) {
        file.error = "an MZ file without a PE header";
        return;
    }
    file.format = FileFormat::Pe;
    std::uint16_t machine = 0, sectionCount = 0, optionalSize = 0, magic = 0;
    readAt(bytes, peOffset + 4, machine);
    readAt(bytes, peOffset + 6, sectionCount);
    readAt(bytes, peOffset + 20, optionalSize);
    const std::uint64_t optional = peOffset + 24;
    readAt(bytes, optional, magic);
    file.machine = peMachine(machine);
    file.machineName = machineName(file.machine) != nullptr ? machineName(file.machine)
                                                            : "PE machine " + std::to_string(machine);
    const std::uint64_t directories = optional + (magic == 0x20b ? 112 : 96);
    std::uint32_t exportRva = 0;
    if (!readAt(bytes, directories, exportRva) || exportRva == 0) return;
    const std::uint64_t sections = optional + optionalSize;
    auto fileOffset = [&](std::uint32_t rva) -> std::uint64_t {
        for (std::uint16_t index = 0; index < sectionCount; ++index) {
            const std::uint64_t at = sections + std::uint64_t{index} * 40;
            std::uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawOffset = 0;
            readAt(bytes, at + 8, virtualSize);
            readAt(bytes, at + 12, virtualAddress);
            readAt(bytes, at + 16, rawSize);
            readAt(bytes, at + 20, rawOffset);
            if (rva >= virtualAddress && rva < virtualAddress + std::max(virtualSize, rawSize)) {
                return std::uint64_t{rawOffset} + (rva - virtualAddress);
            }
        }
        return bytes.size();
    };
    const std::uint64_t directory = fileOffset(exportRva);
    std::uint32_t nameCount = 0, namesRva = 0;
    readAt(bytes, directory + 24, nameCount);
    readAt(bytes, directory + 32, namesRva);
    const std::uint64_t names = fileOffset(namesRva);
    for (std::uint32_t index = 0; index < nameCount && index < 100000; ++index) {
        std::uint32_t nameRva = 0;
        if (!readAt(bytes, names + 4ull * index, nameRva)) break;
        file.exports.push_back(nameAt(bytes, fileOffset(nameRva)));
    }
}

}  // namespace

ModuleFile readModuleFile(const std::string& path)
{
    ModuleFile file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.error = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return file;
    }
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() >= 64 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
        readElf(bytes, file);
    } else if (bytes.size() >= 64 && bytes[0] == 'M' && bytes[1] == 'Z') {
        readPe(bytes, file);
    } else {
        file.error = "neither an ELF nor a PE file";
    }
    return file;
}

std::string describe(const ModuleFile& file)
{
    switch (file.format) {
    case FileFormat::Elf: return "ELF " + file.machineName;
    case FileFormat::Pe: return (file.machine == Machine::I686 ? "PE32 " : "PE32+ ") + file.machineName;
    case FileFormat::Unknown: break;
    }
    return "unknown format";
}

}  // namespace vorlanix::validate
