// Loading a module file and finding its exports: the one place that knows the operating system's loader.
#pragma once

#include <memory>
#include <string>

namespace vorlanix::hosting {

class DynamicLibrary {
public:
    virtual ~DynamicLibrary() = default;

    // The address of an exported symbol, or null if the library has none of that name.
    virtual void* symbol(const char* name) const = 0;

    // Opens a library by path. On failure returns null and describes the reason in `error`.
    static std::unique_ptr<DynamicLibrary> open(const std::string& path, std::string& error);
};

}  // namespace vorlanix::hosting
