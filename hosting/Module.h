// A loaded effect module: its file and its three exports, found by name as a host finds them.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/HostMessage.h"
#include "host/Platform.h"
#include "hosting/DynamicLibrary.h"

namespace vorlanix::hosting {

using LoadEffectFunction = ZQEffect*(VORLANIX_C_CALL*)(vorlanix::hostCallback, std::int32_t, std::int32_t);
using UnLoadEffectFunction = std::int32_t(VORLANIX_C_CALL*)(ZQEffect*);
using DefaultsFunction = void(VORLANIX_C_CALL*)(char*, std::int32_t*, void*);

class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Module {
public:
    // Loads the module file and resolves LoadEffect, UnLoadEffect and ZQRAVKDefProps. Throws
    // ModuleError with a one-line reason if the file cannot be loaded or lacks an export.
    explicit Module(const std::string& path);

    const std::string& path() const { return path_; }

    LoadEffectFunction loadEffect = nullptr;
    UnLoadEffectFunction unloadEffect = nullptr;
    DefaultsFunction defaults = nullptr;

private:
    std::string path_;
    std::unique_ptr<DynamicLibrary> library_;
};

}  // namespace vorlanix::hosting
