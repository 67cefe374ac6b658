// The AVX2 steps that the AVX2 loops and the AVX-512F loops both take: eight samples loaded as reals,
// converted once and stored in each encoding, the conversion of the last samples, and the one-sweep and
// fan-out loops whose NaN-gain loops and last eight samples the AVX-512F loops hand on to. Only for code
// built for AVX2, which runs only where the processor reports AVX2.
#pragma once

#include "effect/KernelLoops.h"

#if defined(VORLANIX_HAVE_AVX2_LOOPS)

// GCC 12 warns of the undefined registers that the AVX-512 intrinsics start some conversions and casts
// from, inside its own header, where the result defines every lane.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include "effect/PinEncodings.h"

#define VORLANIX_AVX2 __attribute__((target("avx2")))
#define VORLANIX_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace vorlanix::loops::avx2 {

// Internal to each file that includes this one: every file compiles the steps and loops it takes into
// code of its own, free to inline or specialise them.
namespace {

// Eight samples as reals.
struct Eight {
    __m256d low;
    __m256d high;
};

template <class T>
Eight loadEight(const unsigned char* samples);

template <>
VORLANIX_AVX2_INLINE Eight loadEight<double>(const unsigned char* samples)
{
    const auto* x = reinterpret_cast<const double*>(samples);
    return {_mm256_loadu_pd(x), _mm256_loadu_pd(x + 4)};
}

VORLANIX_AVX2_INLINE Eight realsOf(__m256i lanes)
{
    return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(lanes)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(lanes, 1))};
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<std::int32_t>(const unsigned char* samples)
{
    return realsOf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples)));
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<std::int16_t>(const unsigned char* samples)
{
    return realsOf(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples))));
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<std::int8_t>(const unsigned char* samples)
{
    return realsOf(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples))));
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<float>(const unsigned char* samples)
{
    const __m256 lanes = _mm256_loadu_ps(reinterpret_cast<const float*>(samples));
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(lanes)), _mm256_cvtps_pd(_mm256_extractf128_ps(lanes, 1))};
}

// Four reals truncated to 32-bit integers (cvttpd2dq: NaN and out-of-range give 0x80000000).
VORLANIX_AVX2_INLINE __m128i truncateFour(__m256d reals) { return _mm256_cvttpd_epi32(reals); }

// The low `bits` bits of each 32-bit lane, sign-extended, so that a saturating pack keeps them exactly.
template <int bits>
VORLANIX_AVX2_INLINE __m128i lowBitsSigned(__m128i lanes)
{
    return _mm_srai_epi32(_mm_slli_epi32(lanes, 32 - bits), 32 - bits);
}

// Eight reals in an encoding, converted once and stored to as many outputs as there are.
template <class T>
struct Packing;

template <>
struct Packing<double> {
    using Packed = Eight;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals) { return reals; }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        auto* y = reinterpret_cast<double*>(samples);
        _mm256_storeu_pd(y, packed.low);
        _mm256_storeu_pd(y + 4, packed.high);
    }
};

template <>
struct Packing<std::int32_t> {
    using Packed = __m256i;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        return _mm256_set_m128i(truncateFour(reals.high), truncateFour(reals.low));
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples), packed);
    }
};

template <>
struct Packing<std::int16_t> {
    using Packed = __m128i;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        const __m128i low = lowBitsSigned<16>(truncateFour(reals.low));
        const __m128i high = lowBitsSigned<16>(truncateFour(reals.high));
        return _mm_packs_epi32(low, high);
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), packed);
    }
};

template <>
struct Packing<std::int8_t> {
    using Packed = __m128i;  // the low eight bytes
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        const __m128i low = lowBitsSigned<8>(truncateFour(reals.low));
        const __m128i high = lowBitsSigned<8>(truncateFour(reals.high));
        const __m128i words = _mm_packs_epi32(low, high);
        return _mm_packs_epi16(words, words);
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples), packed);
    }
};

template <>
struct Packing<float> {
    using Packed = __m256;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        return _mm256_set_m128(_mm256_cvtpd_ps(reals.high), _mm256_cvtpd_ps(reals.low));
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm256_storeu_ps(reinterpret_cast<float*>(samples), packed);
    }
};

template <class T>
VORLANIX_AVX2_INLINE void storeEight(unsigned char* samples, Eight reals)
{
    Packing<T>::store(samples, Packing<T>::pack(reals));
}

// The conversion of PinEncodings.h that matches each encoding, for the last samples.
template <class T>
T convertOne(double x);
template <>
inline double convertOne<double>(double x) { return x; }
template <>
inline std::int32_t convertOne<std::int32_t>(double x) { return truncateToInt32(x); }
template <>
inline std::int16_t convertOne<std::int16_t>(double x) { return truncateToInt16(x); }
template <>
inline std::int8_t convertOne<std::int8_t>(double x) { return truncateToInt8(x); }
template <>
inline float convertOne<float>(double x) { return roundToFloat32(x); }

// Each step loads its eight input samples before it stores anything, so an output that starts where the
// input starts receives the same as one apart from it.
template <class T>
VORLANIX_AVX2 void through(double* work, unsigned char* samples, const unsigned char* input, std::int32_t count,
                           double gain)
{
    if (gain != gain) {
        // Each sample is read before it is written, so an output that starts where the input starts
        // receives the same as one apart from it.
        for (std::int32_t j = 0; j < count; ++j) {
            const double y = productWithNanGain(gain, static_cast<double>(loadSample<T>(input, j)));
            work[j] = y;
            storeSample<T>(samples, j, convertOne<T>(y));
        }
        return;
    }
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const std::size_t at = sizeof(T) * static_cast<std::size_t>(j);
        const Eight x = loadEight<T>(input + at);
        const Eight y = {_mm256_mul_pd(g, x.low), _mm256_mul_pd(g, x.high)};
        _mm256_storeu_pd(work + j, y.low);
        _mm256_storeu_pd(work + j + 4, y.high);
        storeEight<T>(samples + at, y);
    }
    for (; j < count; ++j) {
        const double y = gain * static_cast<double>(loadSample<T>(input, j));
        work[j] = y;
        storeSample<T>(samples, j, convertOne<T>(y));
    }
}

// One step of fan: the eight samples from `j`, loaded before anything is stored, converted once for all
// the outputs.
template <class T>
VORLANIX_AVX2_INLINE void fanEight(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                   const unsigned char* input, std::int32_t j, __m256d g)
{
    const std::size_t at = sizeof(T) * static_cast<std::size_t>(j);
    const Eight x = loadEight<T>(input + at);
    const Eight y = {_mm256_mul_pd(g, x.low), _mm256_mul_pd(g, x.high)};
    _mm256_storeu_pd(work + j, y.low);
    _mm256_storeu_pd(work + j + 4, y.high);
    const typename Packing<T>::Packed packed = Packing<T>::pack(y);
    for (std::int32_t r = 0; r < outputCount; ++r) Packing<T>::store(outputs[r] + at, packed);
}

// The samples of fan from `j` to `count`, one by one.
template <class T>
VORLANIX_AVX2_INLINE void fanRest(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                  const unsigned char* input, std::int32_t j, std::int32_t count, double gain)
{
    for (; j < count; ++j) {
        const double y = gain * static_cast<double>(loadSample<T>(input, j));
        work[j] = y;
        const T sample = convertOne<T>(y);
        for (std::int32_t r = 0; r < outputCount; ++r) storeSample<T>(outputs[r], j, sample);
    }
}

// As through, to every output: each step loads its eight input samples before it stores anything, and
// converts them once for all the outputs.
template <class T>
VORLANIX_AVX2 void fan(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                       const unsigned char* input, std::int32_t count, double gain)
{
    if (gain != gain) {
        for (std::int32_t j = 0; j < count; ++j) {
            const double y = productWithNanGain(gain, static_cast<double>(loadSample<T>(input, j)));
            work[j] = y;
            const T sample = convertOne<T>(y);
            for (std::int32_t r = 0; r < outputCount; ++r) storeSample<T>(outputs[r], j, sample);
        }
        return;
    }
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) fanEight<T>(work, outputs, outputCount, input, j, g);
    fanRest<T>(work, outputs, outputCount, input, j, count, gain);
}

}  // namespace

}  // namespace vorlanix::loops::avx2

#endif
