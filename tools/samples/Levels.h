// Every loop that measures a signal's level, side by side: its largest magnitude and its sum of squares,
// over samples normalised to full scale. Level keeps a signal's sums; measureLevels runs the loops of the
// report (SSE2, AVX2 and AVX-512, the same sums to the bit); measuringSse2 and measuringAvx2 measure reals
// as a conversion stores them, and LevelLanes and WideLevelLanes hold the sums in the lanes of the AVX2 and
// AVX-512 loops that measure as they convert. A NaN never counts towards a peak.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tools/samples/Vectors.h"

namespace vorlanix::tool {

// Peak and RMS of one signal, on samples normalised to full scale (1.0 = 0 dBFS).
class Level {
public:
    void add(double sample)
    {
        const double magnitude = sample < 0 ? -sample : sample;
        if (magnitude > peak_) peak_ = magnitude;
        sumOfSquares_ += sample * sample;
        ++count_;
    }
    // The same for `count` samples at once, each times `scale`, in vectorised loops (Report.cpp has them
    // for the pins' sample types).
    template <class Sample>
    void add(const Sample* samples, std::size_t count, double scale);
    // The same, each sample times `scale` also stored into `widened` as it is measured (float, 32-bit and
    // 16-bit samples): one pass where widening and measuring would take two.
    template <class Sample>
    void addWidening(const Sample* samples, std::size_t count, double scale, double* widened);
    // addWidening for several signals at once: samples[c] into levels[c] (widened into widened[c]) for every
    // c < signals, each to the bit as addWidening gives it; two at a time, so that the two chains of additions
    // overlap, where the processor has AVX-512.
    template <class Sample>
    static void addWideningEach(Level* levels, const Sample* const* samples, std::size_t signals, std::size_t count,
                                double scale, double* const* widened);
    // The sums of `count` samples measured elsewhere: their largest magnitude and their sum of squares.
    void add(double peak, double squares, std::int64_t count)
    {
        if (peak > peak_) peak_ = peak;
        sumOfSquares_ += squares;
        count_ += count;
    }
    double peakDb() const;
    double rmsDb() const;
    // Samples that were NaN (not a number), among those added with their values: counted here, and left
    // out of the peak and of the sum of squares (the rest is measured as if they were not there).
    std::int64_t nans() const { return nans_; }
    // The largest magnitude, as measured.
    double peak() const { return peak_; }

private:
    // Adds a run's sum of squares; where it is NaN, counts the run's NaNs and sums the squares of the rest.
    template <class Sample>
    void addSquares(const Sample* samples, std::size_t count, double scale, double squares);

    double peak_ = 0.0;
    double sumOfSquares_ = 0.0;
    std::int64_t count_ = 0;
    std::int64_t nans_ = 0;
};

// The loops that measure a run of samples for Level::add: those chosen for this processor (with AVX-512
// or AVX2 where it has them), the AVX2 loops where it has them, or the SSE2 loops, which every x86-64
// processor runs; all give the same sums to the bit. The peak starts from `peak`; `widened`, if given,
// receives every sample as measured, as Level::addWidening stores it.
enum class LevelLoops { Chosen, Avx2, Sse2 };
struct LevelSums {
    double peak;
    double squares;
};
template <class Sample>
LevelSums measureLevels(const Sample* samples, std::size_t count, double scale, double peak, LevelLoops loops,
                        double* widened = nullptr);
// The same for several signals at once, as Level::addWideningEach measures them: signal c's from the peak
// sums[c].peak into sums[c]; `widened`, if given, holds a place for each signal.
template <class Sample>
void measureLevelsOfEach(const Sample* const* samples, std::size_t signals, std::size_t count, double scale,
                         LevelLoops loops, LevelSums* sums, double* const* widened = nullptr);

// The report's loops are in Levels.cpp; the loops below measure reals on the way to a file's samples.

// Reals of native pins measured eight at a time on the way to a file's samples, which `store` forms from
// the four pairs (at the index given): `peak` becomes the largest of itself and the magnitudes (a NaN never
// counts, as in Level::add), `squares` the sum of the squares. Gives how many it took; the caller does the
// rest with the plain loops.
template <class Store>
std::size_t measuringSse2(const double* in, std::size_t count, double& peak, double& squares, Store store)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d magnitudeMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFF'FFFF'FFFF'FFFF));
    __m128d peakA = _mm_set1_pd(peak), peakB = peakA;
    __m128d sumA = _mm_setzero_pd(), sumB = _mm_setzero_pd();
    for (; i + 8 <= count; i += 8) {
        const __m128d a = _mm_loadu_pd(in + i), b = _mm_loadu_pd(in + i + 2);
        const __m128d c = _mm_loadu_pd(in + i + 4), d = _mm_loadu_pd(in + i + 6);
        // max(magnitude, peak) is "magnitude > peak ? magnitude : peak": a NaN magnitude leaves the peak.
        peakA = _mm_max_pd(_mm_and_pd(a, magnitudeMask), peakA);
        peakB = _mm_max_pd(_mm_and_pd(b, magnitudeMask), peakB);
        peakA = _mm_max_pd(_mm_and_pd(c, magnitudeMask), peakA);
        peakB = _mm_max_pd(_mm_and_pd(d, magnitudeMask), peakB);
        sumA = _mm_add_pd(sumA, _mm_mul_pd(a, a));
        sumB = _mm_add_pd(sumB, _mm_mul_pd(b, b));
        sumA = _mm_add_pd(sumA, _mm_mul_pd(c, c));
        sumB = _mm_add_pd(sumB, _mm_mul_pd(d, d));
        store(i, a, b, c, d);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_max_pd(peakA, peakB));
    peak = std::fmax(lanes[0], lanes[1]);
    _mm_storeu_pd(lanes, _mm_add_pd(sumA, sumB));
    squares = lanes[0] + lanes[1];
#else
    (void)in, (void)count, (void)peak, (void)squares, (void)store;
#endif
    return i;
}

// The plain measuring loop from `first` on, adding to `squares`; gives the sum.
inline double measureFrom(const double* in, std::size_t first, std::size_t count, double& peak, double squares)
{
    for (std::size_t i = first; i < count; ++i) {
        const double magnitude = std::fabs(in[i]);
        if (magnitude > peak) peak = magnitude;
        squares += in[i] * in[i];
    }
    return squares;
}

#if defined(VORLANIX_X86_VECTORS)
// The peak and the sum of the squares of four lanes each, folded; the squares of the lanes in a fixed order.
VORLANIX_AVX2 inline double fold(__m256d peaks, __m256d sums, double& peak)
{
    double lanes[4];
    _mm256_storeu_pd(lanes, peaks);
    peak = std::fmax(std::fmax(lanes[0], lanes[1]), std::fmax(lanes[2], lanes[3]));
    _mm256_storeu_pd(lanes, sums);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// Eight reals at a time, measured; `store` stores the eight. Returns the samples it took.
template <class Store>
VORLANIX_AVX2 inline std::size_t measuringAvx2(const double* in, std::size_t count, double& peak, double& squares,
                                               Store store)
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
        store(i, a, b);
    }
    squares = fold(_mm256_max_pd(peakA, peakB), _mm256_add_pd(sumA, sumB), peak);
    return i;
}

// The sums of a level (the largest magnitude and the sum of squares) in the lanes of the AVX2 and AVX-512
// loops that measure: eight values a step, the first four in one vector and the second four in another,
// folded in one order. Every loop that measures with them gives the sums of the report's SSE2 loops to the
// bit.
struct LevelLanes {
    __m256d peakLow, peakHigh, sumLow, sumHigh;

    VORLANIX_AVX2 explicit LevelLanes(double peak)
        : peakLow(_mm256_set1_pd(peak)), peakHigh(peakLow), sumLow(_mm256_setzero_pd()), sumHigh(sumLow)
    {
    }

    // Eight values, in two fours.
    VORLANIX_AVX2 void add(__m256d low, __m256d high)
    {
        const __m256d magnitudeMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFF'FFFF'FFFF'FFFF));
        // max(magnitude, peak) is "magnitude > peak ? magnitude : peak": a NaN magnitude leaves the peak.
        peakLow = _mm256_max_pd(_mm256_and_pd(low, magnitudeMask), peakLow);
        peakHigh = _mm256_max_pd(_mm256_and_pd(high, magnitudeMask), peakHigh);
        sumLow = _mm256_add_pd(sumLow, _mm256_mul_pd(low, low));
        sumHigh = _mm256_add_pd(sumHigh, _mm256_mul_pd(high, high));
    }

    // The largest magnitude into `peak`; gives the sum of squares.
    VORLANIX_AVX2 double fold(double& peak) const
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

    VORLANIX_AVX512 explicit WideLevelLanes(double peak)
        : peaks(_mm512_set1_pd(peak)), otherPeaks(peaks), sums(_mm512_setzero_pd())
    {
    }

    // Sixteen values: the first eight, then the next eight.
    VORLANIX_AVX512 void add(__m512d first, __m512d second)
    {
        peaks = _mm512_max_pd(magnitude(first), peaks);
        otherPeaks = _mm512_max_pd(magnitude(second), otherPeaks);
        sums = _mm512_add_pd(sums, _mm512_mul_pd(first, first));
        sums = _mm512_add_pd(sums, _mm512_mul_pd(second, second));
    }

    // Eight values.
    VORLANIX_AVX512 void add(__m512d values)
    {
        peaks = _mm512_max_pd(magnitude(values), peaks);
        sums = _mm512_add_pd(sums, _mm512_mul_pd(values, values));
    }

    VORLANIX_AVX512 double fold(double& peak) const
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
    VORLANIX_AVX512 static __m512d magnitude(__m512d values)
    {
        const __m512i magnitudeMask = _mm512_set1_epi64(0x7FFF'FFFF'FFFF'FFFF);
        return _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(values), magnitudeMask));
    }
};

namespace detail {
template <class Peak, std::size_t... Signal>
VORLANIX_AVX512 inline std::array<WideLevelLanes, sizeof...(Signal)> wideLevelLanesOf(Peak peakOf,
                                                                                     std::index_sequence<Signal...>)
{
    return {WideLevelLanes(peakOf(Signal))...};
}
}  // namespace detail

// The lanes of `Signals` signals, signal c's from the peak peakOf(c), for the loops that measure several
// signals at once.
template <std::size_t Signals, class Peak>
VORLANIX_AVX512 inline std::array<WideLevelLanes, Signals> wideLevelLanesOf(Peak peakOf)
{
    return detail::wideLevelLanesOf(peakOf, std::make_index_sequence<Signals>());
}

#endif

}  // namespace vorlanix::tool
