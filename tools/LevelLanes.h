// The sums of a level (the largest magnitude and the sum of squares) in the lanes of the AVX2 loops that
// measure: eight values a step, the first four in one vector and the second four in another, folded in
// one order. Every loop that measures with them gives the sums of the report's SSE2 loops to the bit.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cmath>

namespace vorlanix::tool {

struct LevelLanes {
    __m256d peakLow, peakHigh, sumLow, sumHigh;

    __attribute__((target("avx2"))) explicit LevelLanes(double peak)
        : peakLow(_mm256_set1_pd(peak)), peakHigh(peakLow), sumLow(_mm256_setzero_pd()), sumHigh(sumLow)
    {
    }

    // Eight values, in two fours.
    __attribute__((target("avx2"))) void add(__m256d low, __m256d high)
    {
        const __m256d magnitudeMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFF'FFFF'FFFF'FFFF));
        // max(magnitude, peak) is "magnitude > peak ? magnitude : peak": a NaN magnitude leaves the peak.
        peakLow = _mm256_max_pd(_mm256_and_pd(low, magnitudeMask), peakLow);
        peakHigh = _mm256_max_pd(_mm256_and_pd(high, magnitudeMask), peakHigh);
        sumLow = _mm256_add_pd(sumLow, _mm256_mul_pd(low, low));
        sumHigh = _mm256_add_pd(sumHigh, _mm256_mul_pd(high, high));
    }

    // The largest magnitude into `peak`; gives the sum of squares.
    __attribute__((target("avx2"))) double fold(double& peak) const
    {
        const __m128d peaks =
            _mm_max_pd(_mm_max_pd(_mm256_castpd256_pd128(peakLow), _mm256_extractf128_pd(peakLow, 1)),
                       _mm_max_pd(_mm256_castpd256_pd128(peakHigh), _mm256_extractf128_pd(peakHigh, 1)));
        const __m128d sums = _mm_add_pd(_mm_add_pd(_mm256_castpd256_pd128(sumLow), _mm256_extractf128_pd(sumLow, 1)),
                                        _mm_add_pd(_mm256_castpd256_pd128(sumHigh), _mm256_extractf128_pd(sumHigh, 1)));
        double lanes[2];
        _mm_storeu_pd(lanes, peaks);
        peak = std::fmax(lanes[0], lanes[1]);
        _mm_storeu_pd(lanes, sums);
        return lanes[0] + lanes[1];
    }
};

}  // namespace vorlanix::tool
#endif
