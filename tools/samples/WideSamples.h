// The tool's own conversions for files of 24-bit and 32-bit integers, in libsndfile's int transport (the
// file's integer in the top bits of a 32-bit one, as libsndfile's sf_readf_int gives it and sf_writef_int
// takes it): to and from normalised reals, and between that transport and the packed little-endian
// 24-bit samples of a WAV file. Each comes as a plain loop and in the form chosen for this processor
// (vector loops where it has AVX2, some wider where it has AVX-512), which gives the same values and the
// same count of clipped ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/samples/Rounding.h"
#include "tools/samples/Vectors.h"

namespace vorlanix::tool::conversion {

// Whether the conversions run as their plain loops alone and 24-bit samples are read and written through
// libsndfile's own packing: with VORLANIX_PLAIN_CONVERSIONS=1 in the environment. A fault in a vector loop
// can then be told from one elsewhere; the output is the same either way.
bool plainConversions();

// A normalised real from a sample in the int transport: the value over 2^31 (exact, as libsndfile's
// normalised reading gives it).
inline double realFromInt32(std::int32_t value) { return static_cast<double>(value) * (1.0 / 2147483648.0); }

// A normalised real to a `bits`-bit integer (24 or 32) in the int transport, by the rule of every width
// (conversion::integerOfWidth): times 2^(bits-1), clipped at full scale, rounded to nearest with ties to
// even (NaN to negative full scale); and whether it clipped (conversion::clipsAtWidth).
template <int bits>
std::int32_t toIntClipped(double value)
{
    static_assert(bits == 24 || bits == 32);
    constexpr double full = bits == 32 ? 2147483648.0 : 8388608.0;
    const std::int32_t rounded = roundClipped(value * full, full);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rounded) << (32 - bits));
}
template <int bits>
bool clipsAt(double value)
{
    constexpr double full = bits == 32 ? 2147483648.0 : 8388608.0;
    return clips(value * full, full);
}

// The plain loops.
void realsFromInt32Plain(const std::int32_t* in, double* out, std::size_t count);
// Gives how many of the values clipped.
template <int bits, class Real>
std::int64_t toIntClippedPlain(const Real* in, std::int32_t* out, std::size_t count)
{
    std::int64_t clipped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<double>(in[i]);
        out[i] = toIntClipped<bits>(value);
        clipped += clipsAt<bits>(value) ? 1 : 0;
    }
    return clipped;
}
// Packed little-endian 24-bit samples (3 bytes each) to the int transport, and back (the low byte of
// each transport value is dropped, as libsndfile drops it).
void unpackInt24Plain(const unsigned char* in, std::int32_t* out, std::size_t count);
void packInt24Plain(const std::int32_t* in, unsigned char* out, std::size_t count);

// The same in the form chosen for this processor.
void realsFromInt32(const std::int32_t* in, double* out, std::size_t count);
template <int bits, typename Real>  // Real: double or float
std::int64_t toIntClipped(const Real* in, std::int32_t* out, std::size_t count);
void unpackInt24(const unsigned char* in, std::int32_t* out, std::size_t count);
void packInt24(const std::int32_t* in, unsigned char* out, std::size_t count);

// toIntClipped with the written integers measured in the same pass, where this processor has the loops
// for it (otherwise false, and nothing done): the largest magnitude from `peak` on and the sum of the
// squares of the integers over 2^31, as Level measures them, to the bit; the clipped added to `clipped`.
// AVX-512 loops where the processor has them, unless `loops` asks for AVX2 alone.
template <int bits>
bool toIntClippedMeasuring(const double* in, std::int32_t* out, std::size_t count, double& peak, double& squares,
                           std::int64_t& clipped, VectorLoops loops = VectorLoops::Chosen);

}  // namespace vorlanix::tool::conversion
