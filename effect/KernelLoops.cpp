// The portable sample loops, the SSE2 truncating stores, and the choice among the loop sets.
#include "effect/KernelLoops.h"

#include <cstddef>
#include <cstring>

#include "effect/PinEncodings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlanix::loops {

namespace {

// Scales one channel's samples into a buffer of reals, which the store loops below then convert to
// an output's encoding. Readers and stores share nothing but that buffer, so a LoopSet can pair
// either with faster versions, and chooseLoops picks the set by what the build and the processor
// support. The SSE2 stores handle whole steps and leave the remaining samples to storeAs.
template <class T>
void gainFrom(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    // True only for NaN. Testing once per call leaves the loop below with at most one NaN operand,
    // the sample's.
    if (gain != gain) {
        gainFromWithNanGain<T>(work, samples, count, gain);
        return;
    }
    for (std::int32_t j = 0; j < count; ++j) {
        work[j] = gain * static_cast<double>(loadSample<T>(samples, j));
    }
}

template <class T, T (*convert)(double)>
void storeAs(unsigned char* samples, const double* work, std::int32_t count)
{
    for (std::int32_t j = 0; j < count; ++j) {
        storeSample<T>(samples, j, convert(work[j]));
    }
}

#if defined(__SSE2__)
// Four reals truncated to 32-bit integers (cvttpd2dq: NaN and out-of-range give 0x80000000).
inline __m128i truncateFour(const double* work)
{
    const __m128i low = _mm_cvttpd_epi32(_mm_loadu_pd(work));
    const __m128i high = _mm_cvttpd_epi32(_mm_loadu_pd(work + 2));
    // Each conversion fills only the lower two lanes, so joining the lower halves puts the four
    // integers in sample order.
    return _mm_unpacklo_epi64(low, high);
}

// The low `bits` bits of each 32-bit lane, sign-extended, so that a saturating pack keeps them exactly.
template <int bits>
inline __m128i lowBitsSigned(__m128i lanes)
{
    // With 16 bits, 70000 (0x11170) becomes 0x1170, 4464; packed directly, it would saturate to
    // 32767.
    return _mm_srai_epi32(_mm_slli_epi32(lanes, 32 - bits), 32 - bits);
}

void storeInt32Sse2(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 4 <= count; j += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 4 * j), truncateFour(work + j));
    }
    // Takes the up to three samples left over: with count 10, the steps cover 0 to 7 and this call
    // stores 8 and 9.
    storeAs<std::int32_t, truncateToInt32>(samples + 4 * j, work + j, count - j);
}

void storeInt16Sse2(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i low = lowBitsSigned<16>(truncateFour(work + j));
        const __m128i high = lowBitsSigned<16>(truncateFour(work + j + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 2 * j), _mm_packs_epi32(low, high));
    }
    storeAs<std::int16_t, truncateToInt16>(samples + 2 * j, work + j, count - j);
}

void storeInt8Sse2(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i a = lowBitsSigned<8>(truncateFour(work + j));
        const __m128i b = lowBitsSigned<8>(truncateFour(work + j + 4));
        const __m128i c = lowBitsSigned<8>(truncateFour(work + j + 8));
        const __m128i d = lowBitsSigned<8>(truncateFour(work + j + 12));
        // Both packs keep argument order, so the bytes come out as a, b, c, d. A real of 300 is
        // stored as 44, its low eight bits, and NaN as 0.
        const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + j), packed);
    }
    storeAs<std::int8_t, truncateToInt8>(samples + j, work + j, count - j);
}
#endif

}  // namespace

void copyReals(unsigned char* samples, const double* work, std::int32_t count)
{
    std::memcpy(samples, work, static_cast<std::size_t>(count) * sizeof(double));
}

// Writes eight bytes per sample, so it fits 64-bit outputs only; all-zero bytes read back as +0.0.
void storeZeros(unsigned char* samples, const double*, std::int32_t count)
{
    std::memset(samples, 0, static_cast<std::size_t>(count) * sizeof(double));
}

// Neither samples nor gain is used, so samples may be null and a NaN or infinite gain still gives
// zeros.
void silence(double* work, const unsigned char*, std::int32_t count, double)
{
    std::memset(work, 0, static_cast<std::size_t>(count) * sizeof(double));
}

// Entries are matched to LoopSet's fields by position, so a field added or moved there must be
// added or moved here too.
const LoopSet kPortable = {
    gainFrom<double>,
    gainFrom<std::int32_t>,
    gainFrom<std::int16_t>,
    gainFrom<std::int8_t>,
    gainFrom<float>,
    storeAs<std::int32_t, truncateToInt32>,
    storeAs<std::int16_t, truncateToInt16>,
    storeAs<std::int8_t, truncateToInt8>,
    storeAs<float, roundToFloat32>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

#if defined(__SSE2__)
// Differs from kPortable only in the three integer stores.
const LoopSet kSse2 = {
    gainFrom<double>,
    gainFrom<std::int32_t>,
    gainFrom<std::int16_t>,
    gainFrom<std::int8_t>,
    gainFrom<float>,
    storeInt32Sse2,
    storeInt16Sse2,
    storeInt8Sse2,
    storeAs<float, roundToFloat32>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
#endif

const LoopSet& chooseLoops()
{
#if defined(VORLANIX_HAVE_AVX2_LOOPS)
    __builtin_cpu_init();  // also when asked before the runtime's own initialisation has run
    // Asked first because such a processor also passes the next test. AVX2 is required as well,
    // since this set keeps AVX2 loops.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f")) return kAvx512;
    if (__builtin_cpu_supports("avx2")) return kAvx2;
#endif
#if defined(__SSE2__)
    return kSse2;
#else
    return kPortable;
#endif
}

}  // namespace vorlanix::loops
