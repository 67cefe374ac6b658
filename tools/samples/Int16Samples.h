// The tool's own conversions for files of 16-bit integers: from the file's samples to normalised reals
// (exactly as libsndfile's own conversions give them), and from reals to the file's samples by the rule of
// every width (Rounding.h), measured on the way where they come from native pins.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tools/samples/Levels.h"
#include "tools/samples/Rounding.h"
#include "tools/samples/Vectors.h"

namespace vorlanix::tool::conversion {

// Normalised reals from 16-bit integers: the sample over 32768 (exact, a power of two).
template <class Real>
void fromInt16(const short* in, Real* out, std::size_t count)
{
    constexpr Real scale = Real(1) / Real(32768);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Real>(in[i]) * scale;
}

// Normalised reals (1.0 = full scale) to 16-bit integers: times 2^15, clipped, rounded to nearest, ties to
// even. The same rule for every width and container (integerOfWidth).
inline std::int16_t toInt16Clipped(double value)
{
    return static_cast<std::int16_t>(roundClipped(value * 32768.0, 32768.0));
}

inline bool clips16(double value) { return clips(value * 32768.0, 32768.0); }

#if defined(__SSE2__)
// Four reals at a time in 16-bit steps, clipped and rounded as toInt16Clipped: max and min take the bound
// when the value is NaN (as the comparisons there), the conversion rounds in the current mode (nearest,
// ties to even) as lrint does.
inline __m128d toInt16Steps(__m128d values)
{
    const __m128d scale = _mm_set1_pd(32768.0);
    const __m128d lowest = _mm_set1_pd(-32768.0);
    const __m128d highest = _mm_set1_pd(32767.0);
    return _mm_min_pd(_mm_max_pd(_mm_mul_pd(values, scale), lowest), highest);
}

inline __m128i toInt16Lanes(__m128d low, __m128d high)
{
    return _mm_unpacklo_epi64(_mm_cvtpd_epi32(toInt16Steps(low)), _mm_cvtpd_epi32(toInt16Steps(high)));
}

// The squares of eight 16-bit samples added in pairs (each at most 2^31: unsigned 32 bits), the four sums
// widened to two 64-bit lanes by masks and shifts rather than shuffles.
inline __m128i squaresInPairs(__m128i samples)
{
    const __m128i pairs = _mm_madd_epi16(samples, samples);
    const __m128i low = _mm_and_si128(pairs, _mm_set1_epi64x(0xFFFF'FFFF));
    return _mm_add_epi64(low, _mm_srli_epi64(pairs, 32));
}
#endif

template <class Real>
void toInt16Clipped(const Real* in, short* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        __m128d a, b, c, d;
        load4(in + i, a, b);
        load4(in + i + 4, c, d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(toInt16Lanes(a, b), toInt16Lanes(c, d)));
    }
#endif
    for (; i < count; ++i) out[i] = toInt16Clipped(static_cast<double>(in[i]));
}

// The plain form of the measured 16-bit conversion from `first` on: each value converted, the written
// integer measured (in steps: peak and squares), the clipped ones counted.
inline void toInt16MeasuredFrom(const double* in, short* out, std::size_t first, std::size_t count, double& peak,
                                double& squares, std::int64_t& clipped)
{
    for (std::size_t i = first; i < count; ++i) {
        out[i] = toInt16Clipped(in[i]);
        const double written = out[i];
        const double magnitude = std::fabs(written);
        if (magnitude > peak) peak = magnitude;
        squares += written * written;
        clipped += clips16(in[i]) ? 1 : 0;
    }
}

// After a vector loop over the first `count` values: the peak (in steps) from the written extremes, and the
// clipped values among them, counted only where a written value reached full scale (every clipped value
// becomes one that does).
inline std::int64_t clippedAmong(const double* in, std::size_t count, int largest, int smallest, double& peakSteps)
{
    peakSteps = std::fmax(peakSteps, static_cast<double>(std::max(largest, -smallest)));
    std::int64_t clipped = 0;
    if (largest == 32767 || smallest == -32768) {
        for (std::size_t i = 0; i < count; ++i) clipped += clips16(in[i]) ? 1 : 0;
    }
    return clipped;
}

#if defined(__SSE2__)
// The largest of eight 16-bit lanes, and the smallest.
inline int largestLane(__m128i lanes)
{
    lanes = _mm_max_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    lanes = _mm_max_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    lanes = _mm_max_epi16(lanes, _mm_shufflelo_epi16(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<short>(_mm_cvtsi128_si32(lanes));
}
inline int smallestLane(__m128i lanes)
{
    lanes = _mm_min_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    lanes = _mm_min_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    lanes = _mm_min_epi16(lanes, _mm_shufflelo_epi16(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<short>(_mm_cvtsi128_si32(lanes));
}

// What a loop measured in lanes over the first `count` samples, folded: the sum of the squares (in steps)
// returned, the peak taken into `peakSteps`, the clipped among them added to `clipped`.
inline double foldMeasuredLanes(const double* in, std::size_t count, __m128i sums, __m128i largest,
                                __m128i smallest, double& peakSteps, std::int64_t& clipped)
{
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    clipped += clippedAmong(in, count, largestLane(largest), smallestLane(smallest), peakSteps);
    return static_cast<double>(lanes[0] + lanes[1]);
}
#endif

// toInt16Clipped for reals of native pins, measuring what is written on the way: `peak` (normalised, as in
// Level) becomes the largest of itself and the written samples' magnitudes, `clipped` grows by the values
// clipped at full scale; gives the sum of the squares of the written samples (normalised). With AVX-512 or
// AVX2 where the processor has them (Int16Samples.cpp), with SSE2 in the Sse2 form.
double toInt16ClippedMeasuring(const double* in, short* out, std::size_t count, double& peak, std::int64_t& clipped,
                               VectorLoops loops = VectorLoops::Chosen);
inline double toInt16ClippedMeasuringSse2(const double* in, short* out, std::size_t count, double& peak,
                                          std::int64_t& clipped)
{
    constexpr double kStep = 1.0 / 32768.0;
    double peakSteps = peak * 32768.0;
    double squares = 0.0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i largest = _mm_set1_epi16(-32768), smallest = _mm_set1_epi16(32767);
    __m128i sums = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        __m128d a, b, c, d;
        load4(in + i, a, b);
        load4(in + i + 4, c, d);
        const __m128i samples = _mm_packs_epi32(toInt16Lanes(a, b), toInt16Lanes(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), samples);
        // The written integers measured exactly: their extremes, and their squares in pairs (at most 2^31,
        // unsigned) summed in 64 bits.
        largest = _mm_max_epi16(largest, samples);
        smallest = _mm_min_epi16(smallest, samples);
        sums = _mm_add_epi64(sums, squaresInPairs(samples));
    }
    if (i > 0) squares = foldMeasuredLanes(in, i, sums, largest, smallest, peakSteps, clipped);
#endif
    toInt16MeasuredFrom(in, out, i, count, peakSteps, squares, clipped);
    peak = peakSteps * kStep;
    return squares * (kStep * kStep);
}

// fromInt16 to doubles, with AVX2 where the processor has it.
void realsFromInt16(const short* in, double* out, std::size_t count);

}  // namespace vorlanix::tool::conversion
