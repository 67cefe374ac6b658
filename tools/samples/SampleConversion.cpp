#include "tools/samples/SampleConversion.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "tools/samples/LevelLanes.h"
#include "tools/samples/Vectors.h"
#define VORLANIX_HAVE_AVX2_CONVERSIONS 1
#define VORLANIX_AVX2 __attribute__((target("avx2")))
#define VORLANIX_AVX512 __attribute__((target("avx2,avx512f")))
#endif

namespace vorlanix::tool::conversion {

namespace {

#if defined(VORLANIX_HAVE_AVX2_CONVERSIONS)
const bool kAvx2 = processorHasAvx2();
const bool kAvx512 = processorHasAvx512();

// The peak and the sum of the squares of four lanes each, folded; the squares of the lanes in a fixed order.
VORLANIX_AVX2 double fold(__m256d peaks, __m256d sums, double& peak)
{
    double lanes[4];
    _mm256_storeu_pd(lanes, peaks);
    peak = std::fmax(std::fmax(lanes[0], lanes[1]), std::fmax(lanes[2], lanes[3]));
    _mm256_storeu_pd(lanes, sums);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Eight reals at a time, measured; `convert` stores the eight. Returns the samples it took.
template <class Convert>
VORLANIX_AVX2 inline std::size_t measuringAvx2(const double* in, std::size_t count, double& peak, double& squares,
                                               Convert convert)
{
    const __m256d magnitudeMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFF'FFFF'FFFF'FFFF));
    __m256d peakA = _mm256_set1_pd(peak), peakB = peakA;
    __m256d sumA = _mm256_setzero_pd(), sumB = sumA;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256d a = _mm256_loadu_pd(in + i), b = _mm256_loadu_pd(in + i + 4);
        // max(magnitude, peak) is "magnitude > peak ? magnitude : peak": a NaN magnitude leaves the peak.
        peakA = _mm256_max_pd(_mm256_and_pd(a, magnitudeMask), peakA);
        peakB = _mm256_max_pd(_mm256_and_pd(b, magnitudeMask), peakB);
        sumA = _mm256_add_pd(sumA, _mm256_mul_pd(a, a));
        sumB = _mm256_add_pd(sumB, _mm256_mul_pd(b, b));
        convert(i, a, b);
    }
    squares = fold(_mm256_max_pd(peakA, peakB), _mm256_add_pd(sumA, sumB), peak);
    return i;
}

// Eight reals at a time to 16-bit samples, the written integers measured in steps and the clipped counted,
// as toInt16ClippedMeasuringSse2. Returns the samples it took.
VORLANIX_AVX2 std::size_t toInt16ClippedMeasuringAvx2(const double* in, short* out, std::size_t count,
                                                      double& peakSteps, double& squares, std::int64_t& clipped)
{
    const __m256d scale = _mm256_set1_pd(32768.0);
    const __m256d lowest = _mm256_set1_pd(-32768.0), highest = _mm256_set1_pd(32767.0);
    __m128i largest = _mm_set1_epi16(-32768), smallest = _mm_set1_epi16(32767);
    __m128i sums = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // As toInt16Steps: max and min take the bound for NaN, the conversion rounds as lrint does.
        const __m256d a = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_loadu_pd(in + i), scale), lowest), highest);
        const __m256d b =
            _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(_mm256_loadu_pd(in + i + 4), scale), lowest), highest);
        const __m128i samples = _mm_packs_epi32(_mm256_cvtpd_epi32(a), _mm256_cvtpd_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), samples);
        largest = _mm_max_epi16(largest, samples);
        smallest = _mm_min_epi16(smallest, samples);
        sums = _mm_add_epi64(sums, squaresInPairs(samples));
    }
    if (i > 0) {
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
        squares = static_cast<double>(lanes[0] + lanes[1]);
        clipped += clippedAmong(in, i, largestLane(largest), smallestLane(smallest), peakSteps);
    }
    return i;
}

VORLANIX_AVX2 std::size_t toFloatMeasuringAvx2(const double* in, float* out, std::size_t count, double& peak,
                                               double& squares)
{
    return measuringAvx2(in, count, peak, squares, [&](std::size_t i, __m256d a, __m256d b) VORLANIX_AVX2 {
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(a));
        _mm_storeu_ps(out + i + 4, _mm256_cvtpd_ps(b));
    });
}

// As toInt16ClippedMeasuringAvx2, sixteen reals at a time. The written integers are measured exactly (their
// extremes, and their squares summed in 64 bits), so the sums are those of the narrower loops.
VORLANIX_AVX512 std::size_t toInt16ClippedMeasuringAvx512(const double* in, short* out, std::size_t count,
                                                          double& peakSteps, double& squares, std::int64_t& clipped)
{
    const __m512d scale = _mm512_set1_pd(32768.0);
    const __m512d lowest = _mm512_set1_pd(-32768.0), highest = _mm512_set1_pd(32767.0);
    __m256i largest = _mm256_set1_epi16(-32768), smallest = _mm256_set1_epi16(32767);
    __m512i sums = _mm512_setzero_si512();
    const auto steps = [&](const double* at) VORLANIX_AVX512 {
        // As toInt16Steps: max and min take the bound for NaN, the conversion rounds as lrint does.
        const __m512d scaled = _mm512_mul_pd(_mm512_loadu_pd(at), scale);
        return _mm512_cvtpd_epi32(_mm512_min_pd(_mm512_max_pd(scaled, lowest), highest));
    };
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // Sixteen integers within 16 bits, in order, narrowed without saturation (none is needed).
        const __m512i wide = _mm512_inserti64x4(_mm512_castsi256_si512(steps(in + i)), steps(in + i + 8), 1);
        const __m256i samples = _mm512_cvtepi32_epi16(wide);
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

// As toFloatMeasuringAvx2, eight reals a register: lane l of the sums is lane l of the pair sumA, sumB there
// (samples 8k + l), and the lanes are folded as there, so the sums are the same to the bit.
VORLANIX_AVX512 std::size_t toFloatMeasuringAvx512(const double* in, float* out, std::size_t count, double& peak,
                                                   double& squares)
{
    WideLevelLanes lanes(peak);  // its lanes; folded here as toFloatMeasuringAvx2 folds
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512d first = _mm512_loadu_pd(in + i), second = _mm512_loadu_pd(in + i + 8);
        lanes.add(first, second);
        _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(first));
        _mm256_storeu_ps(out + i + 8, _mm512_cvtpd_ps(second));
    }
    if (i + 8 <= count) {
        const __m512d values = _mm512_loadu_pd(in + i);
        lanes.add(values);
        _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(values));
        i += 8;
    }
    const __m512d peaks = _mm512_max_pd(lanes.peaks, lanes.otherPeaks);
    squares = fold(_mm256_max_pd(_mm512_castpd512_pd256(peaks), _mm512_extractf64x4_pd(peaks, 1)),
                   _mm256_add_pd(_mm512_castpd512_pd256(lanes.sums), _mm512_extractf64x4_pd(lanes.sums, 1)), peak);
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

VORLANIX_AVX2 std::size_t realsFromFloatsAvx2(const float* in, double* out, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_pd(out + i, _mm256_cvtps_pd(_mm_loadu_ps(in + i)));
        _mm256_storeu_pd(out + i + 4, _mm256_cvtps_pd(_mm_loadu_ps(in + i + 4)));
    }
    return i;
}
#endif

}  // namespace

double toInt16ClippedMeasuring(const double* in, short* out, std::size_t count, double& peak, std::int64_t& clipped,
                               VectorLoops loops)
{
#if defined(VORLANIX_HAVE_AVX2_CONVERSIONS)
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

double toFloatMeasuring(const double* in, float* out, std::size_t count, double& peak, VectorLoops loops)
{
#if defined(VORLANIX_HAVE_AVX2_CONVERSIONS)
    if (kAvx2) {
        double squares = 0.0;
        const std::size_t done = kAvx512 && loops == VectorLoops::Chosen
                                     ? toFloatMeasuringAvx512(in, out, count, peak, squares)
                                     : toFloatMeasuringAvx2(in, out, count, peak, squares);
        for (std::size_t i = done; i < count; ++i) out[i] = static_cast<float>(in[i]);
        return measureFrom(in, done, count, peak, squares);
    }
#endif
    (void)loops;
    return toFloatMeasuringSse2(in, out, count, peak);
}

void realsFromInt16(const short* in, double* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_HAVE_AVX2_CONVERSIONS)
    if (kAvx2) i = realsFromInt16Avx2(in, out, count);
#endif
    fromInt16(in + i, out + i, count - i);
}

void realsFromFloats(const float* in, double* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_HAVE_AVX2_CONVERSIONS)
    if (kAvx2) i = realsFromFloatsAvx2(in, out, count);
#endif
    cast(in + i, out + i, count - i);
}

}  // namespace vorlanix::tool::conversion
