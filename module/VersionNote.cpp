// The project's version, carried in the module file as an ELF note (owner "Vorlanix", type 1, the version as
// NUL-terminated text), so that a host or a user can tell which version a module file is without adding an
// export to it: `readelf -n vorlanix.so` shows it, and vorlanix-host --version reads it from the loaded module.
// The note lies in an allocated section, so it stays when the file is stripped.
#include <cstdint>

#ifndef VORLANIX_VERSION
#error "VORLANIX_VERSION is defined by the build (the project version)"
#endif

namespace {

constexpr std::uint32_t padded(std::uint32_t size) { return (size + 3u) / 4u * 4u; }

struct VersionNote {
    std::uint32_t nameSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[padded(sizeof("Vorlanix"))];
    char description[padded(sizeof(VORLANIX_VERSION))];
};

[[gnu::section(".note.vorlanix.version"), gnu::used]] alignas(4) const VersionNote kVersionNote{
    sizeof("Vorlanix"), sizeof(VORLANIX_VERSION), 1, "Vorlanix", VORLANIX_VERSION};

}  // namespace
