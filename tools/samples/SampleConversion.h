// Tight, vectorisable conversions between libsndfile's transport types and the samples of a file, so that a
// render can read and write the file's own type and convert in one pass over large chunks. Reading gives
// exactly the values libsndfile's own conversions give; reals become integers by one rule for every width
// and container: scaled by 2^(bits-1), clipped at full scale, rounded to nearest with ties to even.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorlanix::tool::conversion {

// Which vector loops the conversions that measure run where the processor has AVX2: the widest it has
// (AVX-512 where it has that), or AVX2 alone, so that the two can be compared. Both give the same values.
enum class VectorLoops { Chosen, Avx2 };

// Normalised reals from 16-bit integers: the sample over 32768 (exact, a power of two).
template <class Real>
void fromInt16(const short* in, Real* out, std::size_t count)
{
    constexpr Real scale = Real(1) / Real(32768);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Real>(in[i]) * scale;
}

// Nearest integer, ties to even (the default rounding, as lrint under it), for |value| < 2^51.
inline double roundToNearest(double value)
{
#if FLT_EVAL_METHOD == 0
    // Adding and taking away 1.5 x 2^52 leaves no bits below the unit: the addition rounds as lrint does.
    constexpr double magic = 6755399441055744.0;
    return (value + magic) - magic;
#else
    return std::nearbyint(value);
#endif
}

// A real in units of the integer's step (`full` = 2^(bits-1)) as that integer: clipped at full scale
// (-full to full - 1), rounded to nearest with ties to even (the SIMD conversions' and lrint's rounding).
// NaN becomes negative full scale.
inline std::int32_t roundClipped(double scaled, double full)
{
    scaled = scaled >= -full ? scaled : -full;  // NaN fails the comparison too
    scaled = scaled > full - 1.0 ? full - 1.0 : scaled;
    return static_cast<std::int32_t>(roundToNearest(scaled));
}

// Whether a real in units of the step lies beyond what the rounding can reach inside full scale: rounded
// without clipping it would fall outside -full to full - 1 (NaN counts, as it becomes negative full scale).
inline bool clips(double scaled, double full)
{
    return !(scaled < full - 0.5 && scaled >= -full - 0.5);
}

// Normalised reals (1.0 = full scale) to 16-bit integers: times 2^15, clipped, rounded to nearest, ties to
// even. The same rule for every width and container (integerOfWidth).
inline std::int16_t toInt16Clipped(double value)
{
    return static_cast<std::int16_t>(roundClipped(value * 32768.0, 32768.0));
}

inline bool clips16(double value) { return clips(value * 32768.0, 32768.0); }

// Normalised reals to integers of `bits` (8 to 32) bits, by the same rule: the integer itself, in the range
// of its width; `dither` (in steps of that width) is added before the rounding.
inline std::int32_t integerOfWidth(double value, int bits, double dither = 0.0)
{
    const double full = std::ldexp(1.0, bits - 1);
    return roundClipped(value * full + dither, full);
}

inline bool clipsAtWidth(double value, int bits, double dither = 0.0)
{
    const double full = std::ldexp(1.0, bits - 1);
    return clips(value * full + dither, full);
}

// Triangular (TPDF) dither of one step peak: the sum of two independent uniform values of -1/2 to 1/2 step,
// from a small generator (splitmix64) with a fixed seed, so that a render is the same every time.
class TriangularDither {
public:
    explicit TriangularDither(std::uint64_t seed) : state_(seed) {}
    double next()
    {
        state_ += 0x9E37'79B9'7F4A'7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9u;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBu;
        z ^= z >> 31;
        const auto high = static_cast<double>(z >> 32), low = static_cast<double>(z & 0xFFFF'FFFFu);
        return (high + low) * (1.0 / 4294967296.0) - 1.0;
    }

private:
    std::uint64_t state_;
};

#if defined(__SSE2__)
// Four reals at a time in 16-bit steps, clipped and rounded as toInt16Clipped: max and min take the bound
// when the value is NaN (as the comparisons there), the conversion rounds in the current mode (nearest,
// ties to even) as lrint does.
inline __m128d toInt16Steps(__m128d values)
{
    const __m128d scale = _mm_set1_pd(32768.0);
    const __m128d lowest = _mm_set1_pd(-32768.0);
    const __m128d highest = _mm_set1_pd(32767.0);
    return _mm_min_pd(_mm_max_pd(_mm_mul_pd(values, scale), lowest), highest);
}

inline __m128i toInt16Lanes(__m128d low, __m128d high)
{
    return _mm_unpacklo_epi64(_mm_cvtpd_epi32(toInt16Steps(low)), _mm_cvtpd_epi32(toInt16Steps(high)));
}

// The squares of eight 16-bit samples added in pairs (each at most 2^31: unsigned 32 bits), the four sums
// widened to two 64-bit lanes by masks and shifts rather than shuffles.
inline __m128i squaresInPairs(__m128i samples)
{
    const __m128i pairs = _mm_madd_epi16(samples, samples);
    const __m128i low = _mm_and_si128(pairs, _mm_set1_epi64x(0xFFFF'FFFF));
    return _mm_add_epi64(low, _mm_srli_epi64(pairs, 32));
}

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

template <class Real>
void toInt16Clipped(const Real* in, short* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        __m128d a, b, c, d;
        load4(in + i, a, b);
        load4(in + i + 4, c, d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(toInt16Lanes(a, b), toInt16Lanes(c, d)));
    }
#endif
    for (; i < count; ++i) out[i] = toInt16Clipped(static_cast<double>(in[i]));
}

// Reals of native pins measured eight at a time on the way to a file's samples, which `convert` forms from
// the four pairs (at the index given): `peak` becomes the largest of itself and the magnitudes (a NaN never
// counts, as in Level::add), `squares` the sum of the squares. Gives how many it took; the caller does the
// rest with the plain loops.
template <class Convert>
std::size_t measuringSse2(const double* in, std::size_t count, double& peak, double& squares, Convert convert)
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
        convert(i, a, b, c, d);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_max_pd(peakA, peakB));
    peak = std::fmax(lanes[0], lanes[1]);
    _mm_storeu_pd(lanes, _mm_add_pd(sumA, sumB));
    squares = lanes[0] + lanes[1];
#else
    (void)in, (void)count, (void)peak, (void)squares, (void)convert;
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

// The plain form of the measured 16-bit conversion from `first` on: each value converted, the written
// integer measured (in steps: peak and squares), the clipped ones counted.
inline void toInt16MeasuredFrom(const double* in, short* out, std::size_t first, std::size_t count, double& peak,
                                double& squares, std::int64_t& clipped)
{
    for (std::size_t i = first; i < count; ++i) {
        out[i] = toInt16Clipped(in[i]);
        const double written = out[i];
        const double magnitude = std::fabs(written);
        if (magnitude > peak) peak = magnitude;
        squares += written * written;
        clipped += clips16(in[i]) ? 1 : 0;
    }
}

// After a vector loop over the first `count` values: the peak (in steps) from the written extremes, and the
// clipped values among them, counted only where a written value reached full scale (every clipped value
// becomes one that does).
inline std::int64_t clippedAmong(const double* in, std::size_t count, int largest, int smallest, double& peakSteps)
{
    peakSteps = std::fmax(peakSteps, static_cast<double>(std::max(largest, -smallest)));
    std::int64_t clipped = 0;
    if (largest == 32767 || smallest == -32768) {
        for (std::size_t i = 0; i < count; ++i) clipped += clips16(in[i]) ? 1 : 0;
    }
    return clipped;
}

#if defined(__SSE2__)
// The largest of eight 16-bit lanes, and the smallest.
inline int largestLane(__m128i lanes)
{
    lanes = _mm_max_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    lanes = _mm_max_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    lanes = _mm_max_epi16(lanes, _mm_shufflelo_epi16(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<short>(_mm_cvtsi128_si32(lanes));
}
inline int smallestLane(__m128i lanes)
{
    lanes = _mm_min_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
    lanes = _mm_min_epi16(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    lanes = _mm_min_epi16(lanes, _mm_shufflelo_epi16(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<short>(_mm_cvtsi128_si32(lanes));
}
#endif

// toInt16Clipped for reals of native pins, measuring what is written on the way: `peak` (normalised, as in
// Level) becomes the largest of itself and the written samples' magnitudes, `clipped` grows by the values
// clipped at full scale; gives the sum of the squares of the written samples (normalised). With AVX-512 or
// AVX2 where the processor has them (SampleConversion.cpp), with SSE2 in the Sse2 form.
double toInt16ClippedMeasuring(const double* in, short* out, std::size_t count, double& peak, std::int64_t& clipped,
                               VectorLoops loops = VectorLoops::Chosen);
inline double toInt16ClippedMeasuringSse2(const double* in, short* out, std::size_t count, double& peak,
                                          std::int64_t& clipped)
{
    constexpr double kStep = 1.0 / 32768.0;
    double peakSteps = peak * 32768.0;
    double squares = 0.0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i largest = _mm_set1_epi16(-32768), smallest = _mm_set1_epi16(32767);
    __m128i sums = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        __m128d a, b, c, d;
        load4(in + i, a, b);
        load4(in + i + 4, c, d);
        const __m128i samples = _mm_packs_epi32(toInt16Lanes(a, b), toInt16Lanes(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), samples);
        // The written integers measured exactly: their extremes, and their squares in pairs (at most 2^31,
        // unsigned) summed in 64 bits.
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
#endif
    toInt16MeasuredFrom(in, out, i, count, peakSteps, squares, clipped);
    peak = peakSteps * kStep;
    return squares * (kStep * kStep);
}

// Reals of native pins to a float file's samples (a plain conversion, as libsndfile's), measuring them on
// the way as toInt16ClippedMeasuring does.
double toFloatMeasuring(const double* in, float* out, std::size_t count, double& peak,
                        VectorLoops loops = VectorLoops::Chosen);
inline double toFloatMeasuringSse2(const double* in, float* out, std::size_t count, double& peak)
{
    double squares = 0.0;
    const auto convert = [out](std::size_t i, auto a, auto b, auto c, auto d) {
#if defined(__SSE2__)
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
        _mm_storeu_ps(out + i + 4, _mm_movelh_ps(_mm_cvtpd_ps(c), _mm_cvtpd_ps(d)));
#else
        (void)i, (void)a, (void)b, (void)c, (void)d;
#endif
    };
    const std::size_t done = measuringSse2(in, count, peak, squares, convert);
    for (std::size_t i = done; i < count; ++i) out[i] = static_cast<float>(in[i]);
    return measureFrom(in, done, count, peak, squares);
}

// Between reals of two widths: a plain conversion, as libsndfile does for float files.
template <class From, class To>
void cast(const From* in, To* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
}

// fromInt16 and cast to doubles, with AVX2 where the processor has it.
void realsFromInt16(const short* in, double* out, std::size_t count);
void realsFromFloats(const float* in, double* out, std::size_t count);

}  // namespace vorlanix::tool::conversion
