// The sums of a level (the largest magnitude and the sum of squares) in the lanes of the AVX2 and AVX-512
// loops that measure: eight values a step, the first four in one vector and the second four in another, folded in
// one order. Every loop that measures with them gives the sums of the report's SSE2 loops to the bit.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include "tools/samples/Vectors.h"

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

// The same lanes eight to a register, for the AVX-512 loops: lane l holds what lane l of the pair
// (peakLow, peakHigh) and of (sumLow, sumHigh) holds, the values 8k + l, added in the same order, so that
// the fold gives LevelLanes' sums to the bit. The peaks of a round's second eight go to a second register,
// which max folds in with the first in any order.
struct WideLevelLanes {
    __m512d peaks, otherPeaks, sums;

    __attribute__((target("avx2,avx512f"))) explicit WideLevelLanes(double peak)
        : peaks(_mm512_set1_pd(peak)), otherPeaks(peaks), sums(_mm512_setzero_pd())
    {
    }

    // Sixteen values: the first eight, then the next eight.
    __attribute__((target("avx2,avx512f"))) void add(__m512d first, __m512d second)
    {
        peaks = _mm512_max_pd(magnitude(first), peaks);
        otherPeaks = _mm512_max_pd(magnitude(second), otherPeaks);
        sums = _mm512_add_pd(sums, _mm512_mul_pd(first, first));
        sums = _mm512_add_pd(sums, _mm512_mul_pd(second, second));
    }

    // Eight values.
    __attribute__((target("avx2,avx512f"))) void add(__m512d values)
    {
        peaks = _mm512_max_pd(magnitude(values), peaks);
        sums = _mm512_add_pd(sums, _mm512_mul_pd(values, values));
    }

    __attribute__((target("avx2,avx512f"))) double fold(double& peak) const
    {
        LevelLanes lanes(peak);
        const __m512d largest = _mm512_max_pd(peaks, otherPeaks);
        lanes.peakLow = _mm512_castpd512_pd256(largest);
        lanes.peakHigh = _mm512_extractf64x4_pd(largest, 1);
        lanes.sumLow = _mm512_castpd512_pd256(sums);
        lanes.sumHigh = _mm512_extractf64x4_pd(sums, 1);
        return lanes.fold(peak);
    }

private:
    // The magnitude, by clearing the sign bit: max(magnitude, peak) is then "magnitude > peak ?
    // magnitude : peak", and a NaN magnitude leaves the peak.
    __attribute__((target("avx2,avx512f"))) static __m512d magnitude(__m512d values)
    {
        const __m512i magnitudeMask = _mm512_set1_epi64(0x7FFF'FFFF'FFFF'FFFF);
        return _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(values), magnitudeMask));
    }
};

}  // namespace vorlanix::tool
#endif
