// The 16-bit conversions' vector loops, AVX2 and AVX-512 where the processor has them.
#include "tools/samples/Int16Samples.h"

namespace vorlanix::tool::conversion {

namespace {

#if defined(VORLANIX_X86_VECTORS)
const bool kAvx2 = processorHasAvx2();
const bool kAvx512 = processorHasAvx512();

// Eight reals at a time to 16-bit samples, the written integers measured in steps and the clipped counted,
// as toInt16ClippedMeasuringSse2. Returns the samples it took.
VORLANIX_AVX2 std::size_t toInt16ClippedMeasuringAvx2(const double* in, short* out, std::size_t count,
                                                      double& peakSteps, double& squares, std::int64_t& clipped)
{
    const __m256d scale = _mm256_set1_pd(32768.0);
    const __m256d highest = _mm256_set1_pd(32767.0);
    __m128i largest = _mm_set1_epi16(-32768), smallest = _mm_set1_epi16(32767);
    __m128i sums = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // As toInt16Steps, with one bound: min takes its second operand, the value, where that is NaN, which
        // the conversion (rounding as lrint does) turns into the least 32-bit integer, as it does any value
        // beneath that; packing saturates every value beneath -32768 to it.
        const __m256d a = _mm256_min_pd(highest, _mm256_mul_pd(_mm256_loadu_pd(in + i), scale));
        const __m256d b = _mm256_min_pd(highest, _mm256_mul_pd(_mm256_loadu_pd(in + i + 4), scale));
        const __m128i samples = _mm_packs_epi32(_mm256_cvtpd_epi32(a), _mm256_cvtpd_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), samples);
        largest = _mm_max_epi16(largest, samples);
        smallest = _mm_min_epi16(smallest, samples);
        sums = _mm_add_epi64(sums, squaresInPairs(samples));
    }
    if (i > 0) squares = foldMeasuredLanes(in, i, sums, largest, smallest, peakSteps, clipped);
    return i;
}

// As toInt16ClippedMeasuringAvx2, sixteen reals at a time. The written integers are measured exactly (their
// extremes, and their squares summed in 64 bits), so the sums are those of the narrower loops.
VORLANIX_AVX512 std::size_t toInt16ClippedMeasuringAvx512(const double* in, short* out, std::size_t count,
                                                          double& peakSteps, double& squares, std::int64_t& clipped)
{
    const __m512d scale = _mm512_set1_pd(32768.0);
    const __m512d highest = _mm512_set1_pd(32767.0);
    __m256i largest = _mm256_set1_epi16(-32768), smallest = _mm256_set1_epi16(32767);
    __m512i sums = _mm512_setzero_si512();
    const auto steps = [&](const double* at) VORLANIX_AVX512 {
        // As in toInt16ClippedMeasuringAvx2: one bound, NaN and every value beneath the least 32-bit integer
        // converted to that integer.
        return _mm512_cvtpd_epi32(_mm512_min_pd(highest, _mm512_mul_pd(_mm512_loadu_pd(at), scale)));
    };
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // Sixteen integers, in order, narrowed to 16 bits with saturation (every value beneath -32768 to it).
        const __m512i wide = _mm512_inserti64x4(_mm512_castsi256_si512(steps(in + i)), steps(in + i + 8), 1);
        const __m256i samples = _mm512_cvtsepi32_epi16(wide);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), samples);
        largest = _mm256_max_epi16(largest, samples);
        smallest = _mm256_min_epi16(smallest, samples);
        // The squares in pairs, each at most 2^31 (unsigned 32 bits), summed in 64-bit lanes.
        sums = _mm512_add_epi64(sums, _mm512_cvtepu32_epi64(_mm256_madd_epi16(samples, samples)));
    }
    if (i > 0) {
        squares = static_cast<double>(static_cast<std::uint64_t>(_mm512_reduce_add_epi64(sums)));
        const __m128i largestEight =
            _mm_max_epi16(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
        const __m128i smallestEight =
            _mm_min_epi16(_mm256_castsi256_si128(smallest), _mm256_extracti128_si256(smallest, 1));
        clipped += clippedAmong(in, i, largestLane(largestEight), smallestLane(smallestEight), peakSteps);
    }
    return i;
}

VORLANIX_AVX2 std::size_t realsFromInt16Avx2(const short* in, double* out, std::size_t count)
{
    const __m256d scale = _mm256_set1_pd(1.0 / 32768.0);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i eight = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(eight)), scale));
        _mm256_storeu_pd(out + i + 4, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(eight, 1)), scale));
    }
    return i;
}

// The same, sixteen samples a step, eight reals a register.
VORLANIX_AVX512 std::size_t realsFromInt16Avx512(const short* in, double* out, std::size_t count)
{
    const __m512d scale = _mm512_set1_pd(1.0 / 32768.0);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i sixteen = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        _mm512_storeu_pd(out + i, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(sixteen)), scale));
        _mm512_storeu_pd(out + i + 8, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(sixteen, 1)), scale));
    }
    return i;
}
#endif

}  // namespace

double toInt16ClippedMeasuring(const double* in, short* out, std::size_t count, double& peak, std::int64_t& clipped,
                               VectorLoops loops)
{
#if defined(VORLANIX_X86_VECTORS)
    if (kAvx2) {
        constexpr double kStep = 1.0 / 32768.0;
        double peakSteps = peak * 32768.0;
        double squares = 0.0;
        const std::size_t done =
            kAvx512 && loops == VectorLoops::Chosen
                ? toInt16ClippedMeasuringAvx512(in, out, count, peakSteps, squares, clipped)
                : toInt16ClippedMeasuringAvx2(in, out, count, peakSteps, squares, clipped);
        toInt16MeasuredFrom(in, out, done, count, peakSteps, squares, clipped);
        peak = peakSteps * kStep;
        return squares * (kStep * kStep);
    }
#endif
    (void)loops;
    return toInt16ClippedMeasuringSse2(in, out, count, peak, clipped);
}

void realsFromInt16(const short* in, double* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (kAvx512) i = realsFromInt16Avx512(in, out, count);
    if (kAvx2) i += realsFromInt16Avx2(in + i, out + i, count - i);
#endif
    fromInt16(in + i, out + i, count - i);
}

}  // namespace vorlanix::tool::conversion
