// `info`: what the module and a fresh effect tell a host: names, the defaults record, the registered
// properties, the pin names of a layout and the default pin format.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "hosting/Module.h"

namespace vorlanix::tool {

struct InfoOptions {
    int channels = 2;
    int repetitions = 1;
    int block = 512;
};

void printInfo(std::ostream& out, const hosting::Module& module, const InfoOptions& options,
               const std::function<void(const std::string&)>& trace,
               const std::function<void(const std::string&)>& warn);

}  // namespace vorlanix::tool
