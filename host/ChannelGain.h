// One entry of an effect's gain table, handed to the host in place as 16 bytes per channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlanix {

enum GainScale : std::int32_t {
    kScaleLinear = 0,
    kScaleDecibels = 1,  // every other code acts as linear
};

struct ChannelGain {
    double value;          // a factor, or decibels when scale is kScaleDecibels
    std::int32_t scale;    // GainScale, stored as the host sent it
    std::uint8_t reserved[4];
};

static_assert(sizeof(ChannelGain) == 16);
static_assert(offsetof(ChannelGain, value) == 0);
static_assert(offsetof(ChannelGain, scale) == 8);
static_assert(offsetof(ChannelGain, reserved) == 12);

}  // namespace vorlanix
