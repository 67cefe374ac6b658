// The loops that AVX-512F makes faster (KernelLoopsAvx512.h says which and why). Only functions built for
// AVX-512F live here; a NaN gain, and the samples after the last whole step of sixteen, go to the AVX2
// steps of KernelLoopsAvx2.h, which give the same bits.
#include "effect/KernelLoopsAvx512.h"

#if defined(VORLANIX_HAVE_AVX2_LOOPS)

#include "effect/KernelLoopsAvx2.h"

#define VORLANIX_AVX512_INLINE __attribute__((target("avx2,avx512f"), always_inline)) inline

namespace vorlanix::loops::avx512 {

using avx2::fan;
using avx2::fanEight;
using avx2::fanRest;
using avx2::through;

// As fan<double>, eight reals per register. Steps of four registers load all of their input before they
// store anything, as a short copy does, so that fewer loads wait on an earlier store to an output whose
// address the processor cannot yet tell apart from the input's (the low 12 bits alike).
VORLANIX_AVX512 void fanReals512(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                 const unsigned char* input, std::int32_t count, double gain)
{
    if (gain != gain) {
        fan<double>(work, outputs, outputCount, input, count, gain);  // its NaN-gain loop, sample by sample
        return;
    }
    const __m512d g = _mm512_set1_pd(gain);
    const auto* x = reinterpret_cast<const double*>(input);
    std::int32_t j = 0;
    for (; j + 32 <= count; j += 32) {
        const __m512d p0 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        const __m512d p1 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 8));
        const __m512d p2 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 16));
        const __m512d p3 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 24));
        _mm512_storeu_pd(work + j, p0);
        _mm512_storeu_pd(work + j + 8, p1);
        _mm512_storeu_pd(work + j + 16, p2);
        _mm512_storeu_pd(work + j + 24, p3);
        for (std::int32_t r = 0; r < outputCount; ++r) {
            auto* y = reinterpret_cast<double*>(outputs[r]) + j;
            _mm512_storeu_pd(y, p0);
            _mm512_storeu_pd(y + 8, p1);
            _mm512_storeu_pd(y + 16, p2);
            _mm512_storeu_pd(y + 24, p3);
        }
    }
    for (; j + 8 <= count; j += 8) {
        const __m512d product = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        _mm512_storeu_pd(work + j, product);
        for (std::int32_t r = 0; r < outputCount; ++r) {
            _mm512_storeu_pd(reinterpret_cast<double*>(outputs[r] + sizeof(double) * static_cast<std::size_t>(j)),
                             product);
        }
    }
    for (; j < count; ++j) {
        const double product = gain * loadSample<double>(input, j);
        work[j] = product;
        for (std::int32_t r = 0; r < outputCount; ++r) storeSample<double>(outputs[r], j, product);
    }
}

namespace {

// Sixteen samples as reals, in two registers of eight.
struct Sixteen {
    __m512d low;
    __m512d high;
};

VORLANIX_AVX512_INLINE Sixteen realsOfSixteen(__m512i lanes)
{
    return {_mm512_cvtepi32_pd(_mm512_castsi512_si256(lanes)), _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(lanes, 1))};
}

template <class T>
Sixteen loadSixteen(const unsigned char* samples);

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<std::int32_t>(const unsigned char* samples)
{
    return realsOfSixteen(_mm512_loadu_si512(samples));
}

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<std::int16_t>(const unsigned char* samples)
{
    return realsOfSixteen(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples))));
}

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<std::int8_t>(const unsigned char* samples)
{
    return realsOfSixteen(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples))));
}

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<float>(const unsigned char* samples)
{
    const __m512d lanes = _mm512_castps_pd(_mm512_loadu_ps(reinterpret_cast<const float*>(samples)));
    return {_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_castpd512_pd256(lanes))),
            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(lanes, 1)))};
}

// Sixteen reals truncated to 32-bit integers (cvttpd2dq, as truncateFour).
VORLANIX_AVX512_INLINE __m512i truncateSixteen(Sixteen reals)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(reals.low)), _mm512_cvttpd_epi32(reals.high),
                              1);
}

// Sixteen reals in an encoding, converted once and stored to as many outputs as there are. The 16- and
// 8-bit samples keep the low bits of the 32-bit integers (vpmovdw, vpmovdb), as lowBitsSigned and the
// saturating packs do.
template <class T>
struct WidePacking;

template <>
struct WidePacking<std::int32_t> {
    using Packed = __m512i;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals) { return truncateSixteen(reals); }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm512_storeu_si512(samples, packed);
    }
};

template <>
struct WidePacking<std::int16_t> {
    using Packed = __m256i;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals) { return _mm512_cvtepi32_epi16(truncateSixteen(reals)); }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples), packed);
    }
};

template <>
struct WidePacking<std::int8_t> {
    using Packed = __m128i;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals) { return _mm512_cvtepi32_epi8(truncateSixteen(reals)); }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), packed);
    }
};

template <>
struct WidePacking<float> {
    using Packed = __m512;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals)
    {
        const __m256d low = _mm256_castps_pd(_mm512_cvtpd_ps(reals.low));
        const __m256d high = _mm256_castps_pd(_mm512_cvtpd_ps(reals.high));
        return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1));
    }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm512_storeu_ps(reinterpret_cast<float*>(samples), packed);
    }
};

}  // namespace

// As fan, sixteen samples per step, each step loading its input before it stores anything; a last step
// of eight samples as fan's, then sample by sample.
template <class T>
VORLANIX_AVX512 void fan512(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                            const unsigned char* input, std::int32_t count, double gain)
{
    if (gain != gain) {
        fan<T>(work, outputs, outputCount, input, count, gain);  // its NaN-gain loop, sample by sample
        return;
    }
    const __m512d g = _mm512_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const std::size_t at = sizeof(T) * static_cast<std::size_t>(j);
        const Sixteen x = loadSixteen<T>(input + at);
        const Sixteen y = {_mm512_mul_pd(g, x.low), _mm512_mul_pd(g, x.high)};
        _mm512_storeu_pd(work + j, y.low);
        _mm512_storeu_pd(work + j + 8, y.high);
        const typename WidePacking<T>::Packed packed = WidePacking<T>::pack(y);
        for (std::int32_t r = 0; r < outputCount; ++r) WidePacking<T>::store(outputs[r] + at, packed);
    }
    if (j + 8 <= count) {
        fanEight<T>(work, outputs, outputCount, input, j, _mm256_set1_pd(gain));
        j += 8;
    }
    fanRest<T>(work, outputs, outputCount, input, j, count, gain);
}

// As through<double>, eight reals per register, each step loading its input before it stores anything.
VORLANIX_AVX512 void throughReals512(double* work, unsigned char* samples, const unsigned char* input,
                                     std::int32_t count, double gain)
{
    if (gain != gain) {
        through<double>(work, samples, input, count, gain);  // its NaN-gain loop, sample by sample
        return;
    }
    const __m512d g = _mm512_set1_pd(gain);
    const auto* x = reinterpret_cast<const double*>(input);
    auto* y = reinterpret_cast<double*>(samples);
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m512d p0 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        const __m512d p1 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 8));
        _mm512_storeu_pd(work + j, p0);
        _mm512_storeu_pd(work + j + 8, p1);
        _mm512_storeu_pd(y + j, p0);
        _mm512_storeu_pd(y + j + 8, p1);
    }
    if (j + 8 <= count) {
        const __m512d product = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        _mm512_storeu_pd(work + j, product);
        _mm512_storeu_pd(y + j, product);
        j += 8;
    }
    for (; j < count; ++j) {
        const double product = gain * loadSample<double>(input, j);
        work[j] = product;
        storeSample<double>(samples, j, product);
    }
}

template void fan512<std::int32_t>(double*, unsigned char* const*, std::int32_t, const unsigned char*, std::int32_t,
                                   double);
template void fan512<std::int16_t>(double*, unsigned char* const*, std::int32_t, const unsigned char*, std::int32_t,
                                   double);
template void fan512<std::int8_t>(double*, unsigned char* const*, std::int32_t, const unsigned char*, std::int32_t,
                                  double);
template void fan512<float>(double*, unsigned char* const*, std::int32_t, const unsigned char*, std::int32_t, double);

}  // namespace vorlanix::loops::avx512

#endif
