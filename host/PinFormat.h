// A pin's sample format and, in Process, a pin's sample block. Laid out by the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/Platform.h"

namespace vorlanix {

// Sample-type bits of PinFormat::typeFlags, named by their values.
enum SampleType : std::int32_t {
    kTypeNoEncodingA = 1,    // carries no encoding; accepted by a pin-format change
    kTypeNative = 2,         // the host's native 64-bit reals; excludes every other bit
    kTypeInt32 = 4,
    kTypeInt16 = 8,
    kTypeInt8 = 16,
    kTypeFloat32 = 32,
    kTypeFloat64 = 64,
    kTypeNoEncodingB = 256,  // carries no encoding; accepted by a pin-format change
};

// The bits without which a pin format is refused.
inline constexpr std::int32_t kAcceptedFormatMask = kTypeNoEncodingA | kTypeNative | kTypeNoEncodingB;

struct PinFormat {
    void* buffer;              // the pin's samples in a pin record; untouched in a format description
    std::int32_t typeFlags;    // SampleType bits
    std::uint8_t auxFlag;      // the effect writes 0 when it fills a default format, never reads it
    std::uint8_t unused0[3];
    std::int32_t sampleCount;  // samples at buffer, or the block length of a format description
    std::int32_t auxCount;     // set equal to sampleCount in a default format, never read
    std::uint8_t unused1[40];
};

static_assert(sizeof(PinFormat) == byWidth(60, 64));
static_assert(offsetof(PinFormat, buffer) == 0);
static_assert(offsetof(PinFormat, typeFlags) == byWidth(4, 8));
static_assert(offsetof(PinFormat, auxFlag) == byWidth(8, 12));
static_assert(offsetof(PinFormat, unused0) == byWidth(9, 13));
static_assert(offsetof(PinFormat, sampleCount) == byWidth(12, 16));
static_assert(offsetof(PinFormat, auxCount) == byWidth(16, 20));
static_assert(offsetof(PinFormat, unused1) == byWidth(20, 24));

}  // namespace vorlanix
