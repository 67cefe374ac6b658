/*
 * Finds the version note of a loaded module by walking the program headers of the objects the
 * dynamic linker has mapped. An address inside the module selects the object, and its PT_NOTE
 * segments are then read straight from memory.
 */
#include "tools/app/ModuleVersion.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace vorlanix::tool {

namespace {

// Compared with sizeof, so the terminating NUL counts: the owner's size in the note must be 9.
constexpr char kNoteOwner[] = "Vorlanix";
constexpr std::uint32_t kVersionNoteType = 1;

struct Search {
    std::uintptr_t address = 0;
    std::optional<std::string> version;
};

// Rounds up to a multiple: 21 with alignment 4 gives 24. The alignment must not be 0.
std::uintptr_t alignUp(std::uintptr_t value, std::uintptr_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// The notes of one PT_NOTE segment, as the loader mapped it.
std::optional<std::string> versionInNotes(std::uintptr_t begin, std::uintptr_t size, std::uintptr_t alignment)
{
    // Anything but 8 is treated as 4, including a p_align of 0 or 1.
    alignment = alignment == 8 ? 8 : 4;
    const std::uintptr_t end = begin + size;
    std::uintptr_t at = begin;
    while (end - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, reinterpret_cast<const void*>(at), sizeof header);
        const std::uintptr_t name = at + sizeof header;
        const std::uintptr_t description = alignUp(name + header.n_namesz, alignment);
        const std::uintptr_t next = alignUp(description + header.n_descsz, alignment);
        // Stops at a note that runs past the segment or whose sizes wrap around. This also keeps
        // at <= end, which the unsigned subtraction in the loop condition needs.
        if (description > end || next > end || next <= at) return std::nullopt;
        if (header.n_type == kVersionNoteType && header.n_namesz == sizeof kNoteOwner &&
            std::memcmp(reinterpret_cast<const void*>(name), kNoteOwner, sizeof kNoteOwner) == 0) {
            const char* text = reinterpret_cast<const char*>(description);
            // Ends at the first NUL or at the descriptor's size, whichever comes first.
            return std::string(text, strnlen(text, header.n_descsz));
        }
        at = next;
    }
    return std::nullopt;
}

// Returns 0 to go on to the next object and 1 to stop, which it does at the right object even if
// that carries no note.
int visitObject(dl_phdr_info* info, std::size_t, void* data)
{
    auto& search = *static_cast<Search*>(data);
    bool holdsAddress = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && search.address >= start && search.address - start < segment.p_memsz) {
            holdsAddress = true;
        }
    }
    if (!holdsAddress) return 0;
    for (int i = 0; i < info->dlpi_phnum && !search.version; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_NOTE) {
            search.version = versionInNotes(info->dlpi_addr + segment.p_vaddr, segment.p_memsz, segment.p_align);
        }
    }
    return 1;  // the object is found: stop
}

}  // namespace

std::optional<std::string> loadedModuleVersion(const void* addressInModule)
{
    Search search;
    search.address = reinterpret_cast<std::uintptr_t>(addressInModule);
    dl_iterate_phdr(visitObject, &search);
    return search.version;
}

}  // namespace vorlanix::tool
