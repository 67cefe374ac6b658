// Tight, vectorisable conversions between libsndfile's transport types and the samples of a 16-bit or
// 32-bit float file, giving exactly the values libsndfile's own conversions give, so that a render can
// read and write the file's own type and convert in one pass over large chunks.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
inline std::int16_t toInt16Clipped(double value)
{
    double scaled = value * 2147483648.0;
    scaled = scaled >= -2147483648.0 ? scaled : -2147483648.0;  // NaN fails the comparison too
    scaled = scaled > 2147483647.0 ? 2147483647.0 : scaled;
    const auto rounded = static_cast<std::int32_t>(roundToNearest(scaled));
    return static_cast<std::int16_t>(rounded >> 16);
}

#if defined(__SSE2__)
// Four reals at a time: max and min take the bound when the value is NaN (as the comparisons above), the
// conversion rounds in the current mode as lrint does.
inline __m128i toInt32Clipped(__m128d low, __m128d high)
{
    const __m128d scale = _mm_set1_pd(2147483648.0);
    const __m128d lowest = _mm_set1_pd(-2147483648.0);
    const __m128d highest = _mm_set1_pd(2147483647.0);
    low = _mm_min_pd(_mm_max_pd(_mm_mul_pd(low, scale), lowest), highest);
    high = _mm_min_pd(_mm_max_pd(_mm_mul_pd(high, scale), lowest), highest);
    return _mm_unpacklo_epi64(_mm_cvtpd_epi32(low), _mm_cvtpd_epi32(high));
}

// Four samples as two pairs of doubles.
inline void load4(const double* in, __m128d& low, __m128d& high)
{
    low = _mm_loadu_pd(in);
    high = _mm_loadu_pd(in + 2);
}

inline void load4(const float* in, __m128d& low, __m128d& high)
{
    const __m128 four = _mm_loadu_ps(in);
    low = _mm_cvtps_pd(four);
    high = _mm_cvtps_pd(_mm_movehl_ps(four, four));
}

inline void load4(const std::int32_t* in, __m128d& low, __m128d& high)
{
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    low = _mm_cvtepi32_pd(four);
    high = _mm_cvtepi32_pd(_mm_shuffle_epi32(four, _MM_SHUFFLE(1, 0, 3, 2)));
}

inline void load4(const std::int16_t* in, __m128d& low, __m128d& high)
{
    const __m128i shorts = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    const __m128i four = _mm_srai_epi32(_mm_unpacklo_epi16(shorts, shorts), 16);  // sign-extended
    low = _mm_cvtepi32_pd(four);
    high = _mm_cvtepi32_pd(_mm_shuffle_epi32(four, _MM_SHUFFLE(1, 0, 3, 2)));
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
        const __m128i first = _mm_srai_epi32(toInt32Clipped(a, b), 16);
        const __m128i second = _mm_srai_epi32(toInt32Clipped(c, d), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(first, second));
    }
#endif
    for (; i < count; ++i) out[i] = toInt16Clipped(static_cast<double>(in[i]));
}

// Reals of native pins measured eight at a time on the way to a file's samples, which `convert` forms from
// the four pairs (at the index given): `peak` becomes the largest of itself and the magnitudes (a NaN never
// counts, as in Level::add), `squares` the sum of the squares. Gives how many it took; the caller does the
// rest with the plain loops.
template <class Convert>
std::size_t measuringSse2(const double* in, std::size_t count, double& peak, double& squares, Convert convert)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d magnitudeMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFF'FFFF'FFFF'FFFF));
    __m128d peakA = _mm_set1_pd(peak), peakB = peakA;
    __m128d sumA = _mm_setzero_pd(), sumB = _mm_setzero_pd();
    for (; i + 8 <= count; i += 8) {
        const __m128d a = _mm_loadu_pd(in + i), b = _mm_loadu_pd(in + i + 2);
        const __m128d c = _mm_loadu_pd(in + i + 4), d = _mm_loadu_pd(in + i + 6);
        // max(magnitude, peak) is "magnitude > peak ? magnitude : peak": a NaN magnitude leaves the peak.
        peakA = _mm_max_pd(_mm_and_pd(a, magnitudeMask), peakA);
        peakB = _mm_max_pd(_mm_and_pd(b, magnitudeMask), peakB);
        peakA = _mm_max_pd(_mm_and_pd(c, magnitudeMask), peakA);
        peakB = _mm_max_pd(_mm_and_pd(d, magnitudeMask), peakB);
        sumA = _mm_add_pd(sumA, _mm_mul_pd(a, a));
        sumB = _mm_add_pd(sumB, _mm_mul_pd(b, b));
        sumA = _mm_add_pd(sumA, _mm_mul_pd(c, c));
        sumB = _mm_add_pd(sumB, _mm_mul_pd(d, d));
        convert(i, a, b, c, d);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_max_pd(peakA, peakB));
    peak = std::fmax(lanes[0], lanes[1]);
    _mm_storeu_pd(lanes, _mm_add_pd(sumA, sumB));
    squares = lanes[0] + lanes[1];
#else
    (void)in, (void)count, (void)peak, (void)squares, (void)convert;
#endif
    return i;
}

// The plain measuring loop from `first` on, adding to `squares`; gives the sum.
inline double measureFrom(const double* in, std::size_t first, std::size_t count, double& peak, double squares)
{
    for (std::size_t i = first; i < count; ++i) {
        const double magnitude = std::fabs(in[i]);
        if (magnitude > peak) peak = magnitude;
        squares += in[i] * in[i];
    }
    return squares;
}

// toInt16Clipped for reals of native pins, measuring them on the way as measuringSse2 does; gives the sum
// of the squares. With AVX2 where the processor has it (SampleConversion.cpp), with SSE2 in the Sse2 form.
double toInt16ClippedMeasuring(const double* in, short* out, std::size_t count, double& peak);
inline double toInt16ClippedMeasuringSse2(const double* in, short* out, std::size_t count, double& peak)
{
    double squares = 0.0;
    const auto convert = [out](std::size_t i, auto a, auto b, auto c, auto d) {
#if defined(__SSE2__)
        const __m128i first = _mm_srai_epi32(toInt32Clipped(a, b), 16);
        const __m128i second = _mm_srai_epi32(toInt32Clipped(c, d), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(first, second));
#else
        (void)i, (void)a, (void)b, (void)c, (void)d;
#endif
    };
    const std::size_t done = measuringSse2(in, count, peak, squares, convert);
    for (std::size_t i = done; i < count; ++i) out[i] = toInt16Clipped(in[i]);
    return measureFrom(in, done, count, peak, squares);
}

// Reals of native pins to a float file's samples (a plain conversion, as libsndfile's), measuring them on
// the way as toInt16ClippedMeasuring does.
double toFloatMeasuring(const double* in, float* out, std::size_t count, double& peak);
inline double toFloatMeasuringSse2(const double* in, float* out, std::size_t count, double& peak)
{
    double squares = 0.0;
    const auto convert = [out](std::size_t i, auto a, auto b, auto c, auto d) {
#if defined(__SSE2__)
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
        _mm_storeu_ps(out + i + 4, _mm_movelh_ps(_mm_cvtpd_ps(c), _mm_cvtpd_ps(d)));
#else
        (void)i, (void)a, (void)b, (void)c, (void)d;
#endif
    };
    const std::size_t done = measuringSse2(in, count, peak, squares, convert);
    for (std::size_t i = done; i < count; ++i) out[i] = static_cast<float>(in[i]);
    return measureFrom(in, done, count, peak, squares);
}

// Between reals of two widths: a plain conversion, as libsndfile does for float files.
template <class From, class To>
void cast(const From* in, To* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
}

// fromInt16 and cast to doubles, with AVX2 where the processor has it.
void realsFromInt16(const short* in, double* out, std::size_t count);
void realsFromFloats(const float* in, double* out, std::size_t count);

}  // namespace vorlanix::tool::conversion
