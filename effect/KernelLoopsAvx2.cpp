// The sample loops with AVX2: four reals per instruction. Only static functions built for AVX2 live
// here, and the set is used only when the processor reports AVX2. Stretches shorter than a vector go
// through the plain conversions of SampleConversion.h, which give the same bits.
#include "effect/KernelLoops.h"

#if defined(VORLANIX_HAVE_AVX2_LOOPS)

#include <immintrin.h>

#include "effect/SampleConversion.h"

#define VORLANIX_AVX2 __attribute__((target("avx2")))

namespace vorlanix::loops {

namespace {

template <class T>
inline void gainTail(double* work, const unsigned char* samples, std::int32_t from, std::int32_t count, double gain)
{
    for (std::int32_t j = from; j < count; ++j) {
        work[j] = gain * static_cast<double>(loadSample<T>(samples, j));
    }
}

template <class T, T (*convert)(double)>
inline void storeTail(unsigned char* samples, const double* work, std::int32_t from, std::int32_t count)
{
    for (std::int32_t j = from; j < count; ++j) {
        storeSample<T>(samples, j, convert(work[j]));
    }
}

VORLANIX_AVX2 void gainFromReals(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    const auto* x = reinterpret_cast<const double*>(samples);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256d a = _mm256_loadu_pd(x + j);
        const __m256d b = _mm256_loadu_pd(x + j + 4);
        _mm256_storeu_pd(work + j, _mm256_mul_pd(g, a));
        _mm256_storeu_pd(work + j + 4, _mm256_mul_pd(g, b));
    }
    gainTail<double>(work, samples, j, count, gain);
}

VORLANIX_AVX2 void gainFromInt32(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 4 * j));
        const __m256d a = _mm256_cvtepi32_pd(_mm256_castsi256_si128(lanes));
        const __m256d b = _mm256_cvtepi32_pd(_mm256_extracti128_si256(lanes, 1));
        _mm256_storeu_pd(work + j, _mm256_mul_pd(g, a));
        _mm256_storeu_pd(work + j + 4, _mm256_mul_pd(g, b));
    }
    gainTail<std::int32_t>(work, samples, j, count, gain);
}

VORLANIX_AVX2 void gainFromInt16(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * j));
        const __m256i lanes = _mm256_cvtepi16_epi32(packed);
        const __m256d a = _mm256_cvtepi32_pd(_mm256_castsi256_si128(lanes));
        const __m256d b = _mm256_cvtepi32_pd(_mm256_extracti128_si256(lanes, 1));
        _mm256_storeu_pd(work + j, _mm256_mul_pd(g, a));
        _mm256_storeu_pd(work + j + 4, _mm256_mul_pd(g, b));
    }
    gainTail<std::int16_t>(work, samples, j, count, gain);
}

VORLANIX_AVX2 void gainFromInt8(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + j));
        const __m256i low = _mm256_cvtepi8_epi32(packed);
        const __m256i high = _mm256_cvtepi8_epi32(_mm_unpackhi_epi64(packed, packed));
        _mm256_storeu_pd(work + j, _mm256_mul_pd(g, _mm256_cvtepi32_pd(_mm256_castsi256_si128(low))));
        _mm256_storeu_pd(work + j + 4, _mm256_mul_pd(g, _mm256_cvtepi32_pd(_mm256_extracti128_si256(low, 1))));
        _mm256_storeu_pd(work + j + 8, _mm256_mul_pd(g, _mm256_cvtepi32_pd(_mm256_castsi256_si128(high))));
        _mm256_storeu_pd(work + j + 12, _mm256_mul_pd(g, _mm256_cvtepi32_pd(_mm256_extracti128_si256(high, 1))));
    }
    gainTail<std::int8_t>(work, samples, j, count, gain);
}

VORLANIX_AVX2 void gainFromFloat32(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    const __m256d g = _mm256_set1_pd(gain);
    const auto* x = reinterpret_cast<const float*>(samples);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256 lanes = _mm256_loadu_ps(x + j);
        const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(lanes));
        const __m256d b = _mm256_cvtps_pd(_mm256_extractf128_ps(lanes, 1));
        _mm256_storeu_pd(work + j, _mm256_mul_pd(g, a));
        _mm256_storeu_pd(work + j + 4, _mm256_mul_pd(g, b));
    }
    gainTail<float>(work, samples, j, count, gain);
}

// Four reals truncated to 32-bit integers (cvttpd2dq: NaN and out-of-range give 0x80000000).
VORLANIX_AVX2 inline __m128i truncateFour(const double* work) { return _mm256_cvttpd_epi32(_mm256_loadu_pd(work)); }

// The low `bits` bits of each 32-bit lane, sign-extended, so that a saturating pack keeps them exactly.
template <int bits>
VORLANIX_AVX2 inline __m128i lowBitsSigned(__m128i lanes)
{
    return _mm_srai_epi32(_mm_slli_epi32(lanes, 32 - bits), 32 - bits);
}

VORLANIX_AVX2 void storeInt32(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i lanes = _mm256_set_m128i(truncateFour(work + j + 4), truncateFour(work + j));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + 4 * j), lanes);
    }
    storeTail<std::int32_t, truncateToInt32>(samples, work, j, count);
}

VORLANIX_AVX2 void storeInt16(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i low = lowBitsSigned<16>(truncateFour(work + j));
        const __m128i high = lowBitsSigned<16>(truncateFour(work + j + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 2 * j), _mm_packs_epi32(low, high));
    }
    storeTail<std::int16_t, truncateToInt16>(samples, work, j, count);
}

VORLANIX_AVX2 void storeInt8(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i a = lowBitsSigned<8>(truncateFour(work + j));
        const __m128i b = lowBitsSigned<8>(truncateFour(work + j + 4));
        const __m128i c = lowBitsSigned<8>(truncateFour(work + j + 8));
        const __m128i d = lowBitsSigned<8>(truncateFour(work + j + 12));
        const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + j), packed);
    }
    storeTail<std::int8_t, truncateToInt8>(samples, work, j, count);
}

VORLANIX_AVX2 void storeFloat32(unsigned char* samples, const double* work, std::int32_t count)
{
    auto* y = reinterpret_cast<float*>(samples);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128 low = _mm256_cvtpd_ps(_mm256_loadu_pd(work + j));
        const __m128 high = _mm256_cvtpd_ps(_mm256_loadu_pd(work + j + 4));
        _mm256_storeu_ps(y + j, _mm256_set_m128(high, low));
    }
    storeTail<float, roundToFloat32>(samples, work, j, count);
}

}  // namespace

const LoopSet kAvx2 = {
    gainFromReals, gainFromInt32, gainFromInt16, gainFromInt8, gainFromFloat32,
    storeInt32,    storeInt16,    storeInt8,     storeFloat32,
};

}  // namespace vorlanix::loops

#endif
