// Rounding reals to integers for files, by one rule for every width and container: scaled by 2^(bits-1),
// clipped at full scale, rounded to nearest with ties to even; and the triangular dither added before it.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string_view>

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
// from a small generator (splitmix64) started from a seed, so that a render is the same every time.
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

// The seed of one channel's dither, from what identifies the output (its name) and the channel: the same
// output gets the same noise every time, and different outputs and channels get sequences of the generator
// far apart, whose noise is uncorrelated (FNV-1a of the name, the channel mixed in by splitmix64's finaliser).
inline std::uint64_t ditherSeed(std::string_view identity, std::uint64_t channel)
{
    std::uint64_t hash = 0xCBF2'9CE4'8422'2325u;
    for (const char c : identity) hash = (hash ^ static_cast<unsigned char>(c)) * 0x0000'0100'0000'01B3u;
    std::uint64_t z = hash + (channel + 1) * 0x9E37'79B9'7F4A'7C15u;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9u;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBu;
    return z ^ (z >> 31);
}

// One channel's dither, added only where it is needed: a value that is already an integer of the output's
// width (the same width and unity gain, bypass, digital silence) stays as it is while the last 32 values
// were all such integers; the first value that is not turns the dither on at once. The generator runs on
// for every value, so that each value's noise is the same whether or not it was needed before.
class Dither {
public:
    explicit Dither(std::uint64_t seed) : noise_(seed) {}

    // The dither to add to `scaled`, a value in steps of the output's width (full scale `full`).
    double next(double scaled, double full)
    {
        const double noise = noise_.next();
        const bool exact = scaled >= -full && scaled <= full - 1.0 && scaled == roundToNearest(scaled);
        inexact_ = (inexact_ << 1) | (exact ? 0u : 1u);
        return inexact_ == 0 ? 0.0 : noise;
    }

private:
    TriangularDither noise_;
    std::uint32_t inexact_ = 0;  // one bit per value, the latest lowest: it was not an integer of the width
};

}  // namespace vorlanix::tool::conversion
