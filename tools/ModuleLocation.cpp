/*
 * Settles on one path for the effect's shared library, then opens it. modulePath does not test
 * that the file exists, so a wrong choice first shows in loadModule, which turns the hosting
 * layer's load error into a ToolError.
 */
#include "tools/ModuleLocation.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/ToolError.h"

namespace vorlanix::tool {

namespace {

#ifdef _WIN32
constexpr const char* kModuleFile = "vorlanix.dll";
#else
constexpr const char* kModuleFile = "vorlanix.so";
#endif

std::filesystem::path executableDirectory()
{
    std::error_code error;
    // Reading the link gives the real executable, so a tool started through a symlink still looks
    // beside the actual binary. If the link can't be read, the working directory stands in.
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
    // A variable set to an empty string counts as unset.
    if (const char* variable = std::getenv("VORLANIX_MODULE"); variable != nullptr && *variable != '\0') {
        return asPath(variable);
    }
    return (executableDirectory() / kModuleFile).string();
}

std::unique_ptr<hosting::Module> loadModule(const std::string& path)
{
    try {
        return std::make_unique<hosting::Module>(path);
    } catch (const hosting::ModuleError& error) {
        std::string reason = error.what();
        // Line breaks in the loader's text become spaces, which keeps the reason on one line.
        for (char& c : reason) {
            if (c == '\n') c = ' ';
        }
        throw ToolError(kExitModule, reason);
    }
}

}  // namespace vorlanix::tool
