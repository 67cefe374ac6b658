#include "tools/app/ModuleLocation.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

#ifdef _WIN32
constexpr const char* kModuleFile = "vorlanix.dll";
#else
constexpr const char* kModuleFile = "vorlanix.so";
#endif

#ifndef VORLANIX_INSTALLED_MODULE_DIRECTORY
#error "VORLANIX_INSTALLED_MODULE_DIRECTORY is defined by the build"
#endif
// Where an installation puts the module: relative to the directory of the installed executable (so that
// any prefix works), or an absolute directory.
constexpr const char* kInstalledModuleDirectory = VORLANIX_INSTALLED_MODULE_DIRECTORY;

std::filesystem::path executableDirectory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path(error);
    return self.parent_path();
}

}  // namespace

std::string modulePath(const std::string& option)
{
    // A path, never a bare name: the dynamic loader would look a bare name up on its search path.
    const auto asPath = [](const std::string& path) {
        std::error_code error;
        const auto absolute = std::filesystem::absolute(path, error);
        return error ? path : absolute.string();
    };
    if (!option.empty()) return asPath(option);
    if (const char* variable = std::getenv("VORLANIX_MODULE"); variable != nullptr && *variable != '\0') {
        return asPath(variable);
    }
    // Next to the executable, as in a build tree; else where an installation puts it.
    const auto directory = executableDirectory();
    const auto beside = directory / kModuleFile;
    const auto installed = (directory / kInstalledModuleDirectory / kModuleFile).lexically_normal();
    std::error_code error;
    if (std::filesystem::exists(beside, error)) return beside.string();
    if (std::filesystem::exists(installed, error)) return installed.string();
    throw ToolError(kExitModule, "no module found: neither " + beside.string() + " nor " + installed.string() +
                                     " exists; name one with --module PATH or $VORLANIX_MODULE");
}

std::unique_ptr<hosting::Module> loadModule(const std::string& path)
{
    try {
        return std::make_unique<hosting::Module>(path);
    } catch (const hosting::ModuleError& error) {
        std::string reason = error.what();
        for (char& c : reason) {
            if (c == '\n') c = ' ';
        }
        throw ToolError(kExitModule, reason);
    }
}

}  // namespace vorlanix::tool
