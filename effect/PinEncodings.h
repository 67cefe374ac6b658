// The pin encodings: conversions between a pin's samples and the effect's 64-bit reals (to integers by
// truncation toward zero), each one exact and free of undefined behaviour for every input.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "effect/Decibels.h"

namespace vorlanix {

// Truncation toward zero. A NaN, or a real whose truncation lies outside the 32-bit range, gives
// -2147483648 (the value x86's own truncating conversion yields), never an out-of-range cast.
inline std::int32_t truncateToInt32(double x)
{
    const bool inRange = x > -2147483649.0 && x < 2147483648.0;  // false for NaN
    const std::int32_t truncated = static_cast<std::int32_t>(inRange ? x : 0.0);
    return inRange ? truncated : std::numeric_limits<std::int32_t>::min();
}

// The low 16 and the low 8 bits of the truncated value, with no clipping (wrap-around).
inline std::int16_t truncateToInt16(double x) { return static_cast<std::int16_t>(truncateToInt32(x)); }
inline std::int8_t truncateToInt8(double x) { return static_cast<std::int8_t>(truncateToInt32(x)); }

// The nearest 32-bit real (IEEE: beyond the range it is an infinity).
inline float roundToFloat32(double x) { return static_cast<float>(x); }

// A NaN with its quiet bit set, sign and payload kept: what a processor's arithmetic makes of a NaN
// operand.
inline double quietNan(double nan)
{
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | std::uint64_t{0x0008000000000000});
}

// gain × x where the gain is a NaN. A product with a single NaN operand is that NaN, quieted, on every
// processor and in every operand order; with two, processors differ in which one they keep (x86 the
// instruction's first operand, ARM a signalling one first), and compilers order the operands of a product
// as they please. So no loop multiplies by a NaN gain: a NaN sample keeps its own NaN, every other sample
// takes the gain's, both quieted (x86's product with the sample as first operand).
inline double productWithNanGain(double gain, double x) { return quietNan(x != x ? x : gain); }

// Host buffers carry no alignment promise, so samples are read and written bytewise; compilers turn
// these into plain (vectorisable) loads and stores.
template <class T>
inline T loadSample(const void* base, std::int32_t index)
{
    T sample;
    std::memcpy(&sample, static_cast<const unsigned char*>(base) + static_cast<std::size_t>(index) * sizeof(T),
                sizeof(T));
    return sample;
}

template <class T>
inline void storeSample(void* base, std::int32_t index, T sample)
{
    std::memcpy(static_cast<unsigned char*>(base) + static_cast<std::size_t>(index) * sizeof(T), &sample,
                sizeof(T));
}

}  // namespace vorlanix
