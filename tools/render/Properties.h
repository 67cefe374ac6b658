// Properties set by name: `--set NAME=VALUE`, NAME a registered name or id, VALUE parsed by the registered
// type (an integer or a real within the registered range, an on/off switch by its labels, a choice by its
// label), and the same form back from a value, as `info` lists it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hosting/Registration.h"
#include "tools/render/Profile.h"

namespace vorlanix::tool {

struct PropertyAssignment {
    std::int32_t id = 0;
    std::string name;
    std::vector<std::uint8_t> value;  // as SetProperty takes it, of the registered value size
    std::string text;                 // NAME=VALUE as given, for messages
};

// Parses one --set. Throws ToolError (usage) with a one-line reason: a property the module does not
// register, a value that is not of its type or outside its range, a type --set does not take.
PropertyAssignment parseAssignment(const ModuleProfile& profile, const std::string& text);

// A value as --set takes it back: "0.5", "-3", "Upright", "Swap Pairs" (`value` of the registered size).
std::string valueText(const hosting::Registration& registration, const std::vector<std::uint8_t>& value);

// What the property takes: "a real from 0 to 4", "Inverted or Upright", "None, Swap Pairs or Reverse".
std::string valueKinds(const hosting::Registration& registration);

// Whether --set takes a property of this registration's type.
bool settable(const hosting::Registration& registration);

// Text as a shell word: as it is when it needs no quoting, else in single quotes.
std::string shellWord(const std::string& text);

}  // namespace vorlanix::tool
