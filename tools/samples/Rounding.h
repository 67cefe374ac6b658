// Rounding reals to integers for files, by one rule for every width and container: scaled by 2^(bits-1),
// clipped at full scale, rounded to nearest with ties to even; and the triangular dither added before it.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace vorlanix::tool::conversion {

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

// A real in units of the integer's step (`full` = 2^(bits-1)) as that integer: clipped at full scale
// (-full to full - 1), rounded to nearest with ties to even (the SIMD conversions' and lrint's rounding).
// NaN becomes negative full scale.
inline std::int32_t roundClipped(double scaled, double full)
{
    scaled = scaled >= -full ? scaled : -full;  // NaN fails the comparison too
    scaled = scaled > full - 1.0 ? full - 1.0 : scaled;
    return static_cast<std::int32_t>(roundToNearest(scaled));
}

// Whether a real in units of the step lies beyond what the rounding can reach inside full scale: rounded
// without clipping it would fall outside -full to full - 1 (NaN counts, as it becomes negative full scale).
inline bool clips(double scaled, double full)
{
    return !(scaled < full - 0.5 && scaled >= -full - 0.5);
}

// Normalised reals to integers of `bits` (8 to 32) bits, by the same rule: the integer itself, in the range
// of its width; `dither` (in steps of that width) is added before the rounding.
inline std::int32_t integerOfWidth(double value, int bits, double dither = 0.0)
{
    const double full = std::ldexp(1.0, bits - 1);
    return roundClipped(value * full + dither, full);
}

inline bool clipsAtWidth(double value, int bits, double dither = 0.0)
{
    const double full = std::ldexp(1.0, bits - 1);
    return clips(value * full + dither, full);
}

// Triangular (TPDF) dither of one step peak: the sum of two independent uniform values of -1/2 to 1/2 step,
// from a small generator (splitmix64) with a fixed seed, so that a render is the same every time.
class TriangularDither {
public:
    explicit TriangularDither(std::uint64_t seed) : state_(seed) {}
    double next()
    {
        state_ += 0x9E37'79B9'7F4A'7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9u;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBu;
        z ^= z >> 31;
        const auto high = static_cast<double>(z >> 32), low = static_cast<double>(z & 0xFFFF'FFFFu);
        return (high + low) * (1.0 / 4294967296.0) - 1.0;
    }

private:
    std::uint64_t state_;
};

}  // namespace vorlanix::tool::conversion
