// Where the effect module is found: --module PATH, else $VORLANIX_MODULE, else next to this executable,
// else where an installation puts it (lib/vorlanix/ beside the installation's bin/).
#pragma once

#include <memory>
#include <string>

#include "hosting/Module.h"

namespace vorlanix::tool {

// Throws ToolError (module) when no option or variable names a module and none lies in either place.
std::string modulePath(const std::string& option);

// Loads the module and resolves its exports; throws ToolError (module) with a one-line reason.
std::unique_ptr<hosting::Module> loadModule(const std::string& path);

}  // namespace vorlanix::tool
