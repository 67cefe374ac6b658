// One readable line per host message: code name, parameters and the fields of the record it carries.
#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "hosting/RecordingHost.h"
#include "hosting/Registration.h"

namespace vorlanix::hosting {

// The registered name of a property identifier, or nullptr for an identifier the effect does not have.
const char* propertyName(std::int32_t id);

// E.g. `SetInputFormat(6) pin=0 PinFormat{typeFlags=2 (native) auxFlag=0 sampleCount=512 auxCount=512}`.
// `answer` is what the host answered, shown for QuerySampleCount, whose answer the effect uses. Properties are
// named, and reported values read, by `registrations` where given (the module's own), else by the gain
// effect's identifiers.
std::string formatMessage(const Message& message, std::int32_t answer = 0,
                          const std::vector<Registration>* registrations = nullptr);

// The sample-type bits of a typeFlags value by name, e.g. "int16|1".
std::string typeFlagsName(std::int32_t typeFlags);

}  // namespace vorlanix::hosting
