// Tight, vectorisable conversions between libsndfile's transport types and the samples of a 16-bit or
// 32-bit float file, giving exactly the values libsndfile's own conversions give, so that a render can
// read and write the file's own type and convert in one pass over large chunks.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vorlanix::tool::conversion {

// Normalised reals from 16-bit integers: the sample over 32768 (exact, a power of two).
template <class Real>
void fromInt16(const short* in, Real* out, std::size_t count)
{
    constexpr Real scale = Real(1) / Real(32768);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Real>(in[i]) * scale;
}

// Nearest integer, ties to even (the default rounding, as lrint under it), for |value| < 2^51.
inline double roundToNearest(double value)
{
#if FLT_EVAL_METHOD == 0
    // Adding and taking away 1.5 x 2^52 leaves no bits below the unit: the addition rounds as lrint does.
    constexpr double magic = 6755399441055744.0;
    return (value + magic) - magic;
#else
    return std::nearbyint(value);
#endif
}

// Normalised reals to 16-bit integers, clipped at full scale, as libsndfile writes them with clipping on:
// scaled to 32 bits (x 2^31), clipped, rounded to nearest, and the top 16 bits kept (an arithmetic shift,
// so that negative values round downwards). NaN becomes negative full scale, as there.
template <class Real>
void toInt16Clipped(const Real* in, short* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        double scaled = static_cast<double>(in[i]) * 2147483648.0;
        scaled = scaled >= -2147483648.0 ? scaled : -2147483648.0;  // NaN fails the comparison too
        scaled = scaled > 2147483647.0 ? 2147483647.0 : scaled;
        const auto value = static_cast<std::int32_t>(roundToNearest(scaled));
        out[i] = static_cast<short>(value >> 16);
    }
}

// Between reals of two widths: a plain conversion, as libsndfile does for float files.
template <class From, class To>
void cast(const From* in, To* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
}

}  // namespace vorlanix::tool::conversion
