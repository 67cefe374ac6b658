// The x86 vector switches, in one place: the intrinsics for the tool's SSE2, AVX2 and AVX-512 loops, the
// attributes that compile a function for AVX2 or AVX-512 (VORLANIX_AVX2, VORLANIX_AVX512, defined with
// VORLANIX_X86_VECTORS where the compiler takes them), which of those this processor runs, and the choice of
// loops that the measuring conversions take. GCC 12 warns that the AVX-512 intrinsics use an uninitialised
// value (the undefined register that their inline definitions start from); the warnings are false and are
// silenced for the header's own lines only.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#define VORLANIX_X86_VECTORS 1
#define VORLANIX_AVX2 __attribute__((target("avx2")))
#define VORLANIX_AVX512 __attribute__((target("avx2,avx512f")))
// AVX2 and AVX-512 with fused multiply-add, for loops that need not give the plain loops' values to the bit
// (the loudness meter's filters).
#define VORLANIX_AVX2_FMA __attribute__((target("avx2,fma")))
#define VORLANIX_AVX512_FMA __attribute__((target("avx2,fma,avx512f")))
#endif

namespace vorlanix::tool {

// Which vector loops the conversions that measure run where the processor has AVX2: the widest it has
// (AVX-512 where it has that), or AVX2 alone, so that the two can be compared. Both give the same values.
enum class VectorLoops { Chosen, Avx2 };

#if defined(VORLANIX_X86_VECTORS)
inline bool processorHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// AVX-512F with AVX2: the tool's widest loops take both.
inline bool processorHasAvx512() { return processorHasAvx2() && __builtin_cpu_supports("avx512f") != 0; }

inline bool processorHasAvx2AndFma() { return processorHasAvx2() && __builtin_cpu_supports("fma") != 0; }
#endif

#if defined(__SSE2__)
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

}  // namespace vorlanix::tool
