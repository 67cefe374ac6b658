// What the tool learns of a module before it drives it, from a fresh effect: the properties it registers,
// its pin counts and where they come from, and its default pin format. The tool's options for the gain
// effect (--gain, --couple, --repeat, ...) are settings of properties by these registered names, offered
// by any module that registers them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/PinFormat.h"
#include "hosting/EffectInstance.h"
#include "hosting/Module.h"
#include "hosting/PinLayout.h"
#include "hosting/Registration.h"

namespace vorlanix::tool {

namespace property {
inline constexpr const char* kGainValue = "Gain Channel Value";
inline constexpr const char* kGainScale = "Gain Channel Scale";
inline constexpr const char* kCurrentChannel = "Current Channel";
inline constexpr const char* kCoupling = "Coupling Channel";
inline constexpr const char* kRepetitions = "Num Repetitions";
inline constexpr const char* kChannels = "Num Channels";
inline constexpr const char* kMute = "Mute";
inline constexpr const char* kBypass = "Bypass";
inline constexpr const char* kPinType = "Pin Type";
}  // namespace property

struct ModuleProfile {
    std::vector<hosting::Registration> properties;  // in the order of registration
    hosting::PinCounts pins;                        // of a fresh effect
    PinFormat defaultFormat{};                      // GetDefaultPinFormat of the input pins

    const hosting::Registration* find(const std::string& name) const;  // by the name exactly as registered
    // By a name as a user types it: exactly, else in any case where only one name matches so.
    const hosting::Registration* findAsTyped(const std::string& name) const;
    // The property `name`, which `option` sets; throws ToolError (usage) naming what the module offers.
    const hosting::Registration& require(const std::string& name, const std::string& option) const;
    // "Level, Invert, Flip Mode, Num Channels, Pin Type", or "no properties".
    std::string offered() const;
};

// A new effect of the module; throws ToolError (module) if the module creates none.
std::unique_ptr<hosting::EffectInstance> newEffect(const hosting::Module& module);

// Learns the profile from a fresh effect whose host answers a block of `block` samples. Throws ToolError
// (module) if the module creates no effect.
ModuleProfile learnModule(const hosting::Module& module, std::int32_t block);

// The first two 32-bit words of the defaults record as the module writes them, or false when it leaves
// them as the host had them (the words come out differently from a record of 0x00 and one of 0xFF).
bool defaultsPinWords(const hosting::Module& module, std::int32_t words[2]);

}  // namespace vorlanix::tool
