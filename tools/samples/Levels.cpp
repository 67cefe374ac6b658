// The report's loops that measure a run of samples: SSE2, AVX2 and AVX-512, the same sums to the bit; and
// a level's decibels.
#include "tools/samples/Levels.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlanix::tool {

namespace {

// The peak magnitude and the sum of squares of `count` samples, each times `scale`: the largest magnitude
// kept as in Level::add (a NaN never counts), the squares summed in independent lanes. Each value is the
// sample as a double times the scale, exactly as the plain loop forms it.
struct Sums {
    double peak;
    double squares;
};

#if defined(__SSE2__)
template <class Sample>
constexpr bool kPairs = std::is_same_v<Sample, double> || std::is_same_v<Sample, float> ||
                        std::is_same_v<Sample, std::int32_t> || std::is_same_v<Sample, std::int16_t>;
#endif

#if defined(VORLANIX_X86_VECTORS)
const bool kAvx2 = processorHasAvx2();
const bool kAvx512 = processorHasAvx512();

// Eight samples as reals, in two fours: the first four are the SSE2 loop's pairs a and b, the second c and d.
VORLANIX_AVX2 inline void loadEight(const double* in, __m256d& low, __m256d& high)
{
    low = _mm256_loadu_pd(in);
    high = _mm256_loadu_pd(in + 4);
}
VORLANIX_AVX2 inline void loadEight(const float* in, __m256d& low, __m256d& high)
{
    const __m256 eight = _mm256_loadu_ps(in);
    low = _mm256_cvtps_pd(_mm256_castps256_ps128(eight));
    high = _mm256_cvtps_pd(_mm256_extractf128_ps(eight, 1));
}
VORLANIX_AVX2 inline void loadEight(const std::int32_t* in, __m256d& low, __m256d& high)
{
    const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(eight));
    high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(eight, 1));
}
VORLANIX_AVX2 inline void loadEight(const std::int16_t* in, __m256d& low, __m256d& high)
{
    const __m256i eight = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(eight));
    high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(eight, 1));
}

// The SSE2 loop below with four lanes per instruction: each lane sums the very samples that a lane of the
// SSE2 loop sums (the low half of `sumLow` is its sumA, the high half sumB, and so on), and the lanes are
// folded in the same order, so the sums are the same to the bit. Gives how many samples it took.
template <class Sample>
VORLANIX_AVX2 std::size_t measureAvx2(const Sample* samples, std::size_t count, double scale, double& peak,
                                      double& squares, double* widened)
{
    const __m256d factor = _mm256_set1_pd(scale);
    LevelLanes lanes(peak);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256d low, high;
        loadEight(samples + i, low, high);
        low = _mm256_mul_pd(low, factor);
        high = _mm256_mul_pd(high, factor);
        if (widened != nullptr) {
            _mm256_storeu_pd(widened + i, low);
            _mm256_storeu_pd(widened + i + 4, high);
        }
        lanes.add(low, high);
    }
    squares = lanes.fold(peak);
    return i;
}

// Eight samples as reals in one register: the AVX2 loop's two fours.
VORLANIX_AVX512 inline __m512d loadEight(const double* in) { return _mm512_loadu_pd(in); }
VORLANIX_AVX512 inline __m512d loadEight(const float* in) { return _mm512_cvtps_pd(_mm256_loadu_ps(in)); }
VORLANIX_AVX512 inline __m512d loadEight(const std::int32_t* in)
{
    return _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
}
VORLANIX_AVX512 inline __m512d loadEight(const std::int16_t* in)
{
    return _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
}

// The AVX2 loop with eight lanes per instruction (WideLevelLanes), so the sums are the same to the bit, over
// `Signals` signals at once (samples[c] from the peak sums[c].peak into sums[c], widened into widened[c] if
// given), each in lanes of its own added in that order: where there are several, their chains of additions,
// each waiting on its last, overlap. Gives how many samples of each it took.
template <std::size_t Signals, class Sample>
VORLANIX_AVX512 std::size_t measureAvx512(const Sample* const* samples, std::size_t count, double scale, Sums* sums,
                                          double* const* widened)
{
    const __m512d factor = _mm512_set1_pd(scale);
    std::array<WideLevelLanes, Signals> lanes = wideLevelLanesOf<Signals>([sums](std::size_t c) { return sums[c].peak; });
    // The pointers held here, where no store through them can change them.
    std::array<const Sample*, Signals> in{};
    std::array<double*, Signals> out{};
    for (std::size_t c = 0; c < Signals; ++c) {
        in[c] = samples[c];
        out[c] = widened != nullptr ? widened[c] : nullptr;
    }
    const bool widening = widened != nullptr;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < Signals; ++c) {
            const __m512d first = _mm512_mul_pd(loadEight(in[c] + i), factor);
            const __m512d second = _mm512_mul_pd(loadEight(in[c] + i + 8), factor);
            if (widening) {
                _mm512_storeu_pd(out[c] + i, first);
                _mm512_storeu_pd(out[c] + i + 8, second);
            }
            lanes[c].add(first, second);
        }
    }
    if (i + 8 <= count) {
#pragma GCC unroll 4
        for (std::size_t c = 0; c < Signals; ++c) {
            const __m512d values = _mm512_mul_pd(loadEight(in[c] + i), factor);
            if (widening) _mm512_storeu_pd(out[c] + i, values);
            lanes[c].add(values);
        }
        i += 8;
    }
#pragma GCC unroll 4
    for (std::size_t c = 0; c < Signals; ++c) sums[c].squares = lanes[c].fold(sums[c].peak);
    return i;
}

// 16-bit samples measured with integers. Each sample times a power of two, and its square, is exact as a
// double, and so is every partial sum of up to 2^22 squares (each below 2^31 steps of the scale squared),
// so the sum of squares is the same in any order: the integers' sum, in 64-bit lanes, times the scale
// squared gives the lanes' sums to the bit, and the largest magnitude among the integers times the scale
// their peak. No chain of additions waits on the one before, as the reals' lanes do.
constexpr std::size_t kMostExactSquares = std::size_t{1} << 22;

bool measuredExactly(std::size_t count, double scale)
{
    int exponent = 0;
    return count <= kMostExactSquares && scale > 0.0 && std::frexp(scale, &exponent) == 0.5 && exponent > -500;
}

// The largest magnitude among samples whose largest is `largest` and smallest `smallest`, times the scale,
// into `peak` as the lanes keep it ("magnitude > peak ? magnitude : peak").
inline void keepPeak(int largest, int smallest, double scale, double& peak)
{
    const double magnitude = static_cast<double>(largest > -smallest ? largest : -smallest) * scale;
    peak = magnitude > peak ? magnitude : peak;
}

VORLANIX_AVX2 inline int largestLane16(__m256i lanes)
{
    __m128i eight = _mm_max_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    eight = _mm_max_epi16(eight, _mm_shuffle_epi32(eight, _MM_SHUFFLE(1, 0, 3, 2)));
    eight = _mm_max_epi16(eight, _mm_shuffle_epi32(eight, _MM_SHUFFLE(2, 3, 0, 1)));
    eight = _mm_max_epi16(eight, _mm_shufflelo_epi16(eight, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<short>(_mm_cvtsi128_si32(eight));
}
VORLANIX_AVX2 inline int smallestLane16(__m256i lanes)
{
    __m128i eight = _mm_min_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    eight = _mm_min_epi16(eight, _mm_shuffle_epi32(eight, _MM_SHUFFLE(1, 0, 3, 2)));
    eight = _mm_min_epi16(eight, _mm_shuffle_epi32(eight, _MM_SHUFFLE(2, 3, 0, 1)));
    eight = _mm_min_epi16(eight, _mm_shufflelo_epi16(eight, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<short>(_mm_cvtsi128_si32(eight));
}

// Sixteen samples a step; the squares in pairs (each pair at most 2^31, unsigned 32 bits) summed in 64-bit
// lanes. Gives how many samples it took.
VORLANIX_AVX2 std::size_t measureExactlyAvx2(const std::int16_t* samples, std::size_t count, double scale,
                                             double& peak, double& squares, double* widened)
{
    const __m256d factor = _mm256_set1_pd(scale);
    const __m256i lowHalves = _mm256_set1_epi64x(0xFFFF'FFFF);
    __m256i largest = _mm256_set1_epi16(-32768), smallest = _mm256_set1_epi16(32767);
    __m256i sums = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i sixteen = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        largest = _mm256_max_epi16(largest, sixteen);
        smallest = _mm256_min_epi16(smallest, sixteen);
        const __m256i pairs = _mm256_madd_epi16(sixteen, sixteen);
        sums = _mm256_add_epi64(sums, _mm256_and_si256(pairs, lowHalves));
        sums = _mm256_add_epi64(sums, _mm256_srli_epi64(pairs, 32));
        if (widened != nullptr) {
            const __m256i first = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(sixteen));
            const __m256i second = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(sixteen, 1));
            _mm256_storeu_pd(widened + i, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(first)), factor));
            _mm256_storeu_pd(widened + i + 4,
                             _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(first, 1)), factor));
            _mm256_storeu_pd(widened + i + 8,
                             _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(second)), factor));
            _mm256_storeu_pd(widened + i + 12,
                             _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(second, 1)), factor));
        }
    }
    if (i > 0) {
        std::uint64_t lanes[4];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums);
        squares = static_cast<double>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) * (scale * scale);
        keepPeak(largestLane16(largest), smallestLane16(smallest), scale, peak);
    }
    return i;
}

// The same with the squares' lanes and the widened samples eight reals a register.
VORLANIX_AVX512 std::size_t measureExactlyAvx512(const std::int16_t* samples, std::size_t count, double scale,
                                                 double& peak, double& squares, double* widened)
{
    const __m512d factor = _mm512_set1_pd(scale);
    __m256i largest = _mm256_set1_epi16(-32768), smallest = _mm256_set1_epi16(32767);
    __m512i sums = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i sixteen = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        largest = _mm256_max_epi16(largest, sixteen);
        smallest = _mm256_min_epi16(smallest, sixteen);
        sums = _mm512_add_epi64(sums, _mm512_cvtepu32_epi64(_mm256_madd_epi16(sixteen, sixteen)));
        if (widened != nullptr) {
            const __m512i integers = _mm512_cvtepi16_epi32(sixteen);
            _mm512_storeu_pd(widened + i, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(integers)), factor));
            _mm512_storeu_pd(widened + i + 8,
                             _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(integers, 1)), factor));
        }
    }
    if (i > 0) {
        squares = static_cast<double>(static_cast<std::uint64_t>(_mm512_reduce_add_epi64(sums))) * (scale * scale);
        keepPeak(largestLane16(largest), smallestLane16(smallest), scale, peak);
    }
    return i;
}

#endif

// Samples `from` to `count` one by one, after the loops' sums, as every loop ends.
template <class Sample>
Sums measureRest(const Sample* samples, std::size_t from, std::size_t count, double scale, Sums sums,
                 double* widened)
{
    for (std::size_t i = from; i < count; ++i) {
        const double value = static_cast<double>(samples[i]) * scale;
        if (widened != nullptr) widened[i] = value;
        const double magnitude = std::fabs(value);
        if (magnitude > sums.peak) sums.peak = magnitude;
        sums.squares += value * value;
    }
    return sums;
}

// `widened`, if given, receives every sample as measured: the sample as a double times the scale.
template <class Sample>
Sums measure(const Sample* samples, std::size_t count, double scale, double peak, LevelLoops loops,
             double* widened = nullptr)
{
    std::size_t i = 0;
    double squares = 0.0;
    bool wide = false;
#if defined(VORLANIX_X86_VECTORS)
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
        if (loops != LevelLoops::Sse2 && kAvx2 && measuredExactly(count, scale)) {
            i = kAvx512 && loops == LevelLoops::Chosen
                    ? measureExactlyAvx512(samples, count, scale, peak, squares, widened)
                    : measureExactlyAvx2(samples, count, scale, peak, squares, widened);
            wide = true;
        }
    }
    if constexpr (kPairs<Sample>) {
        if (wide) {
            // measured by the integers' loops
        } else if (kAvx512 && loops == LevelLoops::Chosen) {
            Sums sums{peak, 0.0};
            i = measureAvx512<1>(&samples, count, scale, &sums, widened != nullptr ? &widened : nullptr);
            peak = sums.peak;
            squares = sums.squares;
            wide = true;
        } else if (kAvx2 && loops != LevelLoops::Sse2) {
            i = measureAvx2(samples, count, scale, peak, squares, widened);
            wide = true;
        }
    }
#endif
#if defined(__SSE2__)
    if constexpr (kPairs<Sample>) {
        if (!wide) {
            const __m128d magnitudeMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFF'FFFF'FFFF'FFFF));
            const __m128d factor = _mm_set1_pd(scale);
            __m128d peakA = _mm_set1_pd(peak), peakB = peakA, peakC = peakA, peakD = peakA;
            __m128d sumA = _mm_setzero_pd(), sumB = sumA, sumC = sumA, sumD = sumA;
            for (; i + 8 <= count; i += 8) {
                __m128d a, b, c, d;
                load4(samples + i, a, b);
                load4(samples + i + 4, c, d);
                a = _mm_mul_pd(a, factor);
                b = _mm_mul_pd(b, factor);
                c = _mm_mul_pd(c, factor);
                d = _mm_mul_pd(d, factor);
                if (widened != nullptr) {
                    _mm_storeu_pd(widened + i, a);
                    _mm_storeu_pd(widened + i + 2, b);
                    _mm_storeu_pd(widened + i + 4, c);
                    _mm_storeu_pd(widened + i + 6, d);
                }
                // max(magnitude, peak) is "magnitude > peak ? magnitude : peak": a NaN magnitude leaves the peak.
                peakA = _mm_max_pd(_mm_and_pd(a, magnitudeMask), peakA);
                peakB = _mm_max_pd(_mm_and_pd(b, magnitudeMask), peakB);
                peakC = _mm_max_pd(_mm_and_pd(c, magnitudeMask), peakC);
                peakD = _mm_max_pd(_mm_and_pd(d, magnitudeMask), peakD);
                sumA = _mm_add_pd(sumA, _mm_mul_pd(a, a));
                sumB = _mm_add_pd(sumB, _mm_mul_pd(b, b));
                sumC = _mm_add_pd(sumC, _mm_mul_pd(c, c));
                sumD = _mm_add_pd(sumD, _mm_mul_pd(d, d));
            }
            double lanes[2];
            _mm_storeu_pd(lanes, _mm_max_pd(_mm_max_pd(peakA, peakB), _mm_max_pd(peakC, peakD)));
            peak = std::fmax(lanes[0], lanes[1]);
            _mm_storeu_pd(lanes, _mm_add_pd(_mm_add_pd(sumA, sumB), _mm_add_pd(sumC, sumD)));
            squares = lanes[0] + lanes[1];
        }
    }
#endif
    (void)wide, (void)loops;
    return measureRest(samples, i, count, scale, {peak, squares}, widened);
}

// Signal c's samples samples[c] (widened into widened[c], if given), from the peak peaks[c], into sums[c],
// for every c < signals: as measure gives them one by one, to the bit; two at a time where measureTwoAvx512
// is the loop that measure would run.
template <class Sample>
void measureEach(const Sample* const* samples, std::size_t signals, std::size_t count, double scale, LevelLoops loops,
                 Sums* sums, double* const* widened)
{
    std::size_t c = 0;
#if defined(VORLANIX_X86_VECTORS)
    if constexpr (kPairs<Sample> && !std::is_same_v<Sample, std::int16_t>) {
        if (kAvx512 && loops == LevelLoops::Chosen) {
            for (; c + 2 <= signals; c += 2) {
                double* const* pair = widened != nullptr ? widened + c : nullptr;
                const std::size_t done = measureAvx512<2>(samples + c, count, scale, sums + c, pair);
                for (std::size_t k = c; k < c + 2; ++k) {
                    sums[k] = measureRest(samples[k], done, count, scale, sums[k],
                                          widened != nullptr ? widened[k] : nullptr);
                }
            }
        }
    }
#endif
    for (; c < signals; ++c) {
        sums[c] = measure(samples[c], count, scale, sums[c].peak, loops, widened != nullptr ? widened[c] : nullptr);
    }
}

}  // namespace

template <class Sample>
void Level::addSquares(const Sample* samples, std::size_t count, double scale, double squares)
{
    if constexpr (std::is_floating_point_v<Sample>) {
        // Only a NaN makes the sum NaN (squares are never negative): rare, and measured again plainly.
        if (squares != squares) {
            squares = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const double value = static_cast<double>(samples[i]) * scale;
                if (value != value) {
                    ++nans_;
                    --count_;
                } else {
                    squares += value * value;
                }
            }
        }
    }
    sumOfSquares_ += squares;
}

template <class Sample>
void Level::addWideningEach(Level* levels, const Sample* const* samples, std::size_t signals, std::size_t count,
                            double scale, double* const* widened)
{
    constexpr std::size_t kMost = 64;  // the most signals a call measures at once
    for (std::size_t first = 0; first < signals; first += kMost) {
        const std::size_t n = std::min(kMost, signals - first);
        Sums sums[kMost];
        for (std::size_t c = 0; c < n; ++c) sums[c] = {levels[first + c].peak_, 0.0};
        measureEach(samples + first, n, count, scale, LevelLoops::Chosen, sums,
                    widened != nullptr ? widened + first : nullptr);
        for (std::size_t c = 0; c < n; ++c) {
            Level& level = levels[first + c];
            level.peak_ = sums[c].peak;
            level.count_ += static_cast<std::int64_t>(count);
            level.addSquares(samples[first + c], count, scale, sums[c].squares);
        }
    }
}

template void Level::addWideningEach(Level*, const float* const*, std::size_t, std::size_t, double, double* const*);
template void Level::addWideningEach(Level*, const std::int32_t* const*, std::size_t, std::size_t, double,
                                     double* const*);
template void Level::addWideningEach(Level*, const std::int16_t* const*, std::size_t, std::size_t, double,
                                     double* const*);

template <class Sample>
void measureLevelsOfEach(const Sample* const* samples, std::size_t signals, std::size_t count, double scale,
                         LevelLoops loops, LevelSums* sums, double* const* widened)
{
    std::vector<Sums> each(signals);
    for (std::size_t c = 0; c < signals; ++c) each[c] = {sums[c].peak, 0.0};
    measureEach(samples, signals, count, scale, loops, each.data(), widened);
    for (std::size_t c = 0; c < signals; ++c) sums[c] = {each[c].peak, each[c].squares};
}

template void measureLevelsOfEach(const double* const*, std::size_t, std::size_t, double, LevelLoops, LevelSums*,
                                  double* const*);
template void measureLevelsOfEach(const float* const*, std::size_t, std::size_t, double, LevelLoops, LevelSums*,
                                  double* const*);
template void measureLevelsOfEach(const std::int32_t* const*, std::size_t, std::size_t, double, LevelLoops,
                                  LevelSums*, double* const*);
template void measureLevelsOfEach(const std::int16_t* const*, std::size_t, std::size_t, double, LevelLoops,
                                  LevelSums*, double* const*);

template <class Sample>
void Level::add(const Sample* samples, std::size_t count, double scale)
{
    const Sums sums = measure(samples, count, scale, peak_, LevelLoops::Chosen);
    peak_ = sums.peak;
    count_ += static_cast<std::int64_t>(count);
    addSquares(samples, count, scale, sums.squares);
}

template <class Sample>
void Level::addWidening(const Sample* samples, std::size_t count, double scale, double* widened)
{
    const Sums sums = measure(samples, count, scale, peak_, LevelLoops::Chosen, widened);
    peak_ = sums.peak;
    count_ += static_cast<std::int64_t>(count);
    addSquares(samples, count, scale, sums.squares);
}

template void Level::addWidening(const float*, std::size_t, double, double*);
template void Level::addWidening(const std::int32_t*, std::size_t, double, double*);
template void Level::addWidening(const std::int16_t*, std::size_t, double, double*);

template void Level::add(const double*, std::size_t, double);
template void Level::add(const float*, std::size_t, double);
template void Level::add(const std::int32_t*, std::size_t, double);
template void Level::add(const std::int16_t*, std::size_t, double);
template void Level::add(const std::int8_t*, std::size_t, double);

template <class Sample>
LevelSums measureLevels(const Sample* samples, std::size_t count, double scale, double peak, LevelLoops loops,
                        double* widened)
{
    const Sums sums = measure(samples, count, scale, peak, loops, widened);
    return {sums.peak, sums.squares};
}

template LevelSums measureLevels(const double*, std::size_t, double, double, LevelLoops, double*);
template LevelSums measureLevels(const float*, std::size_t, double, double, LevelLoops, double*);
template LevelSums measureLevels(const std::int32_t*, std::size_t, double, double, LevelLoops, double*);
template LevelSums measureLevels(const std::int16_t*, std::size_t, double, double, LevelLoops, double*);

double Level::peakDb() const
{
    return peak_ > 0.0 ? 20.0 * std::log10(peak_) : -INFINITY;
}

double Level::rmsDb() const
{
    if (count_ == 0 || sumOfSquares_ <= 0.0) return -INFINITY;
    return 10.0 * std::log10(sumOfSquares_ / static_cast<double>(count_));
}

}  // namespace vorlanix::tool
