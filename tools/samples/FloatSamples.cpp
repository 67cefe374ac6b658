// The float conversions' vector loops, AVX2 and AVX-512 where the processor has them.
#include "tools/samples/FloatSamples.h"

namespace vorlanix::tool::conversion {

namespace {

#if defined(VORLANIX_X86_VECTORS)
const bool kAvx2 = processorHasAvx2();
const bool kAvx512 = processorHasAvx512();

VORLANIX_AVX2 std::size_t toFloatMeasuringAvx2(const double* in, float* out, std::size_t count, double& peak,
                                               double& squares)
{
    return measuringAvx2(in, count, peak, squares, [&](std::size_t i, __m256d a, __m256d b) VORLANIX_AVX2 {
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(a));
        _mm_storeu_ps(out + i + 4, _mm256_cvtpd_ps(b));
    });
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

double toFloatMeasuring(const double* in, float* out, std::size_t count, double& peak, VectorLoops loops)
{
#if defined(VORLANIX_X86_VECTORS)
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

void realsFromFloats(const float* in, double* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (kAvx2) i = realsFromFloatsAvx2(in, out, count);
#endif
    cast(in + i, out + i, count - i);
}

}  // namespace vorlanix::tool::conversion
