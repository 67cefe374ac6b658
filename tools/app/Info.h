// `info`: what the module and a fresh effect tell a host: names, the defaults record, the registered
// properties, the pin names of a layout and the default pin format.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "hosting/Module.h"

namespace vorlanix::tool {

struct InfoOptions {
    std::optional<int> channels;     // through "Num Channels"; the fresh effect's when absent
    std::optional<int> repetitions;  // through "Num Repetitions"; likewise
    int block = 512;
};

struct InfoRequest {
    std::string module;  // as --module gives it (empty: the default places)
    bool trace = false;
    InfoOptions options;
};

// Prints what the module and a fresh effect say (printInfo) to standard output.
int runInfo(const InfoRequest& request);

void printInfo(std::ostream& out, const hosting::Module& module, const InfoOptions& options,
               const std::function<void(const std::string&)>& trace,
               const std::function<void(const std::string&)>& warn);

struct RegisteredRange {
    std::string name;  // of the property
    double minimum = 0.0;
    double maximum = 0.0;
};

// The range a fresh effect registers for `propertyId`, if it registers one.
std::optional<RegisteredRange> registeredRange(const hosting::Module& module, std::int32_t propertyId);

// A number as the range shows it: "-2147483647", "0.5".
std::string rangeNumber(double value);

}  // namespace vorlanix::tool
