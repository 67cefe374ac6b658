// The rest of what the runner needs of Windows: the image that holds an address, paths given by a driver
// on Linux, and no system-call filter.
#include <windows.h>

#include "validate/Platform.h"

namespace vorlanix::validate {

namespace {

HMODULE imageOf(const void* address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

bool sameImage(const void* address, const void* anchor)
{
    const HMODULE image = imageOf(address);
    return image != nullptr && image == imageOf(anchor);
}

std::string imageName(const void* address)
{
    const HMODULE image = imageOf(address);
    char path[MAX_PATH] = {};
    if (image == nullptr || GetModuleFileNameA(image, path, sizeof path) == 0) return "(in no loaded image)";
    const std::string whole = path;
    return "(in " + whole.substr(whole.find_last_of("\\/") + 1) + ")";
}

std::string localPath(const std::string& path)
{
    // Wine shows the Linux file system as drive Z:.
    if (path.empty() || path[0] != '/') return path;
    std::string local = "Z:" + path;
    for (char& c : local) {
        if (c == '/') c = '\\';
    }
    return local;
}

bool runWithoutSystemCalls(void (*)(void*), void*, std::vector<long>&, std::string& why)
{
    why = "Windows has no per-thread system-call filter (and under Wine, Wine's own system calls would be "
          "counted with the module's)";
    return false;
}

}  // namespace vorlanix::validate
