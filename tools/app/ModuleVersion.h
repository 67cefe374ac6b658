// The version a loaded module carries: the module's ELF note (owner "Vorlanix", type 1), read from the
// module as the dynamic loader mapped it.
#pragma once

#include <optional>
#include <string>

namespace vorlanix::tool {

// The version noted in the loaded object that holds `addressInModule` (one of its exports), or nothing
// when that object carries no such note.
std::optional<std::string> loadedModuleVersion(const void* addressInModule);

}  // namespace vorlanix::tool
