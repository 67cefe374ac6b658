// Where the effect module is found: --module PATH, else $VORLANIX_MODULE, else next to this executable.
#pragma once

#include <memory>
#include <string>

#include "hosting/Module.h"

namespace vorlanix::tool {

std::string modulePath(const std::string& option);

// Loads the module and resolves its exports; throws ToolError (module) with a one-line reason.
std::unique_ptr<hosting::Module> loadModule(const std::string& path);

}  // namespace vorlanix::tool
