// Driving an instance as a host does before and during processing, for the checks of level 5: property
// values by their registered type, settings a host may choose and values out of range, encodings chosen
// through the module's pin-format property, and blocks through fresh pins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "validate/Pins.h"
#include "validate/Session.h"

namespace vorlanix::validate {

// One value for one property, with the text that names it in a reason.
struct Setting {
    const RegisteredProperty* property = nullptr;
    std::vector<std::uint8_t> value;
    std::string text;  // "1.48", "choice 2 (value 2)", "on"
};

// Whether a property carries a plain value (not a pin format, not of an unknown size).
bool plainValue(const RegisteredProperty& property);

std::vector<std::uint8_t> readProperty(Instance& instance, const RegisteredProperty& property, std::int32_t* handled = nullptr);
void writeProperty(Instance& instance, const RegisteredProperty& property, const std::vector<std::uint8_t>& value,
                   const std::string& text, std::int32_t quiet = 1);
std::string valueText(const RegisteredProperty& property, const std::vector<std::uint8_t>& value);

// Values a host may choose: the bounds and a point between them, each choice, both switch states.
std::vector<Setting> inRangeSettings(const RegisteredProperty& property);
// One value a host may choose that differs from what the property holds now (empty when none does).
std::vector<Setting> changedSetting(Instance& instance, const RegisteredProperty& property);
// Values beyond the registered range: past each bound, NaN and infinities, the extreme integers.
std::vector<Setting> outOfRangeSettings(const RegisteredProperty& property);

// A registered instance: properties registered, ready for preparation.
struct Driven {
    std::unique_ptr<Instance> instance;
    std::vector<RegisteredProperty> properties;
};
Driven drive(Session& session);

// The pin-format property, if the module registers one.
const RegisteredProperty* pinFormatProperty(const std::vector<RegisteredProperty>& properties);

// Asks for an encoding through the pin-format property (with bit 1 added if the bare bit is refused);
// the pin type the module announced for it, or 0 when it takes none (native needs no asking).
std::int32_t chooseEncoding(Driven& driven, std::int32_t encoding);

// Prepares for `block` samples (the host's answer to QuerySampleCount and GetDefaultFormat).
void prepare(Instance& instance, std::int32_t block);

// The pins of the instance's layout now (announced counts, else the defaults record's), with slack.
PinSetShape shapeFor(Session& session, Instance& instance, std::int32_t samples, std::int32_t typeFlags);

// One block through fresh pins: the outputs' samples.
std::vector<std::vector<std::uint8_t>> runBlock(Instance& instance, const PinSetShape& shape, std::uint64_t seed,
                                                std::uint8_t sentinel = 0);

// Where two sets of outputs first differ: "output pin 1, sample 7", or empty when they agree.
std::string firstDifference(const std::vector<std::vector<std::uint8_t>>& a,
                            const std::vector<std::vector<std::uint8_t>>& b, std::size_t width);

// The host block lengths and the sample counts of each that the process checks take.
std::vector<std::int32_t> blockLengths(int level);
std::vector<std::int32_t> sampleCounts(std::int32_t block);

}  // namespace vorlanix::validate
