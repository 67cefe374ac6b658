// Identifiers of the gain effect's properties, as they travel in SetProperty, GetProperty,
// PropertyChanged and ReportPropertyValue.
#pragma once

#include <cstdint>

namespace vorlanix {

enum PropertyId : std::int32_t {
    kPropertyBypass = 0,          // int32, stored as sent; only 1 means on
    kPropertyPinType = 1,         // a PinFormat: writing applies it to every pin, reading asks the host
    kPropertyGainValue = 2,       // double, gain value of the current channel's entry
    kPropertyGainScale = 3,       // int32, scale code of the current channel's entry
    kPropertyChannels = 4,        // int32, held to 1..64
    kPropertyCurrentChannel = 5,  // int32, held to 0..channelCount-1; reads -1 while coupling is 1
    kPropertyCoupling = 6,        // int32, stored as sent; only 1 means on
    kPropertyRepetitions = 7,     // int32, held to 1..64/channelCount
    kPropertyMute = 32,           // int32, stored as sent; nonzero silences native outputs
};

inline constexpr std::int32_t kMaxChannels = 64;  // also the most output pins an effect has

}  // namespace vorlanix
