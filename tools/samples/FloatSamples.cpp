// The float conversions' vector loops, AVX2 and AVX-512 where the processor has them.
#include "tools/samples/FloatSamples.h"

#include <array>
#include <utility>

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
// (samples 8k + l), and the lanes are folded as there, so the sums are the same to the bit. Over `Signals`
// outputs at once (in[c] into out[c], from the peak peaks[c]), each in lanes of its own: where there are
// several, their chains of additions, each waiting on its last, overlap.
template <std::size_t Signals>
VORLANIX_AVX512 std::size_t toFloatMeasuringAvx512(const double* const* in, float* const* out, std::size_t count,
                                                   double* peaks, double* squares)
{
    std::array<WideLevelLanes, Signals> lanes = wideLevelLanesOf<Signals>([peaks](std::size_t c) { return peaks[c]; });
    // The pointers held here, where no store through them can change them.
    std::array<const double*, Signals> from{};
    std::array<float*, Signals> to{};
    for (std::size_t c = 0; c < Signals; ++c) {
        from[c] = in[c];
        to[c] = out[c];
    }
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < Signals; ++c) {
            const __m512d first = _mm512_loadu_pd(from[c] + i), second = _mm512_loadu_pd(from[c] + i + 8);
            lanes[c].add(first, second);
            _mm256_storeu_ps(to[c] + i, _mm512_cvtpd_ps(first));
            _mm256_storeu_ps(to[c] + i + 8, _mm512_cvtpd_ps(second));
        }
    }
    if (i + 8 <= count) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < Signals; ++c) {
            const __m512d values = _mm512_loadu_pd(from[c] + i);
            lanes[c].add(values);
            _mm256_storeu_ps(to[c] + i, _mm512_cvtpd_ps(values));
        }
        i += 8;
    }
#pragma GCC unroll 4
    for (std::size_t c = 0; c < Signals; ++c) {
        const __m512d largest = _mm512_max_pd(lanes[c].peaks, lanes[c].otherPeaks);
        const __m512d sums = lanes[c].sums;
        squares[c] = fold(_mm256_max_pd(_mm512_castpd512_pd256(largest), _mm512_extractf64x4_pd(largest, 1)),
                          _mm256_add_pd(_mm512_castpd512_pd256(sums), _mm512_extractf64x4_pd(sums, 1)), peaks[c]);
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

double toFloatMeasuring(const double* in, float* out, std::size_t count, double& peak, VectorLoops loops)
{
#if defined(VORLANIX_X86_VECTORS)
    if (kAvx2) {
        double squares = 0.0;
        const std::size_t done = kAvx512 && loops == VectorLoops::Chosen
                                     ? toFloatMeasuringAvx512<1>(&in, &out, count, &peak, &squares)
                                     : toFloatMeasuringAvx2(in, out, count, peak, squares);
        for (std::size_t i = done; i < count; ++i) out[i] = static_cast<float>(in[i]);
        return measureFrom(in, done, count, peak, squares);
    }
#endif
    (void)loops;
    return toFloatMeasuringSse2(in, out, count, peak);
}

void toFloatMeasuringEach(const double* const* in, float* const* out, std::size_t outputs, std::size_t count,
                          double* peaks, double* squares, VectorLoops loops)
{
    std::size_t k = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (kAvx512 && loops == VectorLoops::Chosen) {
        for (; k + 2 <= outputs; k += 2) {
            const std::size_t done = toFloatMeasuringAvx512<2>(in + k, out + k, count, peaks + k, squares + k);
            for (std::size_t c = k; c < k + 2; ++c) {
                for (std::size_t i = done; i < count; ++i) out[c][i] = static_cast<float>(in[c][i]);
                squares[c] = measureFrom(in[c], done, count, peaks[c], squares[c]);
            }
        }
    }
#endif
    for (; k < outputs; ++k) squares[k] = toFloatMeasuring(in[k], out[k], count, peaks[k], loops);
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
