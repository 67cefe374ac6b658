#include "hosting/Module.h"

namespace vorlanix::hosting {

Module::Module(const std::string& path) : path_(path)
{
    std::string error;
    library_ = DynamicLibrary::open(path, error);
    if (!library_) {
        throw ModuleError("cannot load module '" + path + "': " + error);
    }
    auto find = [&](const char* name) {
        void* address = library_->symbol(name);
        if (address == nullptr) {
            throw ModuleError("module '" + path + "' does not export " + name);
        }
        return address;
    };
    loadEffect = reinterpret_cast<LoadEffectFunction>(find("LoadEffect"));
    unloadEffect = reinterpret_cast<UnLoadEffectFunction>(find("UnLoadEffect"));
    defaults = reinterpret_cast<DefaultsFunction>(find("ZQRAVKDefProps"));
}

}  // namespace vorlanix::hosting
