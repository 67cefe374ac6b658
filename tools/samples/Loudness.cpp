#include "tools/samples/Loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <type_traits>

#include "tools/samples/Vectors.h"

namespace vorlanix::tool {

namespace {

constexpr double kAbsoluteGate = -70.0;  // LUFS
constexpr int kSubBlocks = 10;           // 10 ms sub-blocks to each 100 ms block
constexpr std::size_t kMomentarySubBlocks = 40, kShortTermSubBlocks = 300;
constexpr std::size_t kPiece = LoudnessMeter::kPiece;
constexpr int kMaxLanes = 64 + 3;     // channels rounded up to four
constexpr int kTaps = 12;             // taps of each phase of the true-peak interpolator
constexpr double kBinWidth = 0.01;    // LU
constexpr int kBins = 51 * 256;       // from -70 LUFS up, past any level a file can hold

// The K-weighting filter's two stages for a sample rate, from their analogue prototypes by the bilinear
// transform: b0 b1 b2 a1 a2, a0 being 1.
void highShelf(double rate, double* c)
{
    const double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(std::numbers::pi * f0 / rate);
    const double vh = std::pow(10.0, gain / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    c[0] = (vh + vb * k / q + k * k) / a0;
    c[1] = 2.0 * (k * k - vh) / a0;
    c[2] = (vh - vb * k / q + k * k) / a0;
    c[3] = 2.0 * (k * k - 1.0) / a0;
    c[4] = (1.0 - k / q + k * k) / a0;
}

void highPass(double rate, double* c)
{
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(std::numbers::pi * f0 / rate);
    const double a0 = 1.0 + k / q + k * k;
    c[0] = 1.0;
    c[1] = -2.0;
    c[2] = 1.0;
    c[3] = 2.0 * (k * k - 1.0) / a0;
    c[4] = (1.0 - k / q + k * k) / a0;
}

// The oversampling that brings a rate to at least 176.4 kHz.
int oversamplingFor(double rate)
{
    if (rate >= 176400.0) return 1;
    return std::min(16, static_cast<int>(std::ceil(176400.0 / rate - 1e-9)));
}

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// The state of one lane of the K-weighting filter, as laid out in `state_`: input x1 x2, the shelf's output
// y1 y2 (the high-pass's input), the high-pass's output z1 z2.
enum StateSlot { kX1, kX2, kY1, kY2, kZ1, kZ2, kSlots };

// Four lanes through both stages, their squares added to `squares`. The plain loop.
void weightFourPlain(const float* const* x, std::size_t count, const double* s, const double* h, double* state,
                     double* squares)
{
    for (int l = 0; l < 4; ++l) {
        double* st = state + l * kSlots;
        double x1 = st[kX1], x2 = st[kX2], y1 = st[kY1], y2 = st[kY2], z1 = st[kZ1], z2 = st[kZ2];
        double sum = squares[l];
        const float* in = x[l];
        for (std::size_t n = 0; n < count; ++n) {
            const double v = in[n];
            const double y = s[0] * v + s[1] * x1 + s[2] * x2 - s[4] * y2 - s[3] * y1;
            const double z = h[0] * y + h[1] * y1 + h[2] * y2 - h[4] * z2 - h[3] * z1;
            sum += z * z;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            z2 = z1;
            z1 = z;
        }
        st[kX1] = x1, st[kX2] = x2, st[kY1] = y1, st[kY2] = y2, st[kZ1] = z1, st[kZ2] = z2;
        squares[l] = sum;
    }
}

template <class Sample>
void toFloatsPlain(const Sample* from, std::size_t count, float scale, float* to)
{
    for (std::size_t n = 0; n < count; ++n) to[n] = static_cast<float>(from[n]) * scale;
}

// The largest magnitude among `count` samples, and `peak`.
float largestMagnitudePlain(const float* x, std::size_t count, float peak)
{
    for (std::size_t n = 0; n < count; ++n) peak = std::max(peak, std::fabs(x[n]));
    return peak;
}

// toFloatsPlain, giving the largest magnitude among the floats, and `peak`, as largestMagnitudePlain would.
template <class Sample>
float toFloatsMeasuringPlain(const Sample* from, std::size_t count, float scale, float* to, float peak)
{
    for (std::size_t n = 0; n < count; ++n) {
        to[n] = static_cast<float>(from[n]) * scale;
        peak = std::max(peak, std::fabs(to[n]));
    }
    return peak;
}

// The true-peak interpolator's taps as its loops take them. Phase factor - q's taps are phase q's in the
// reverse order, and the middle phase's (where the factor is even) are the same either way, so that from the
// sums p_k = x_k + x_{11-k} and the differences m_k = x_k - x_{11-k} of the samples that a position's taps
// reach, phases q and factor - q form S = sum a_k p_k and D = sum b_k m_k (a_k, b_k: the sums and the
// differences of phase q's taps k and 11 - k), whose larger magnitude is (|S| + |D|) / 2, and the middle
// phase forms sum c_k p_k: 18 multiply-adds a position at 4 times, not 36.
//
// With them, two bounds of what a phase can form from samples that lie within [low, high]: with
// c = (high + low) / 2 and r = (high - low) / 2, no more than centre |c| + gain r in magnitude (each phase's
// taps add to about 1, their magnitudes to at most `gain`), the bounds widened by 1e-5 past what the rounding
// of the sums can add.
constexpr int kHalf = kTaps / 2;

struct PeakTaps {
    const float* pairs;  // for each pair of mirrored phases, a_0 ... a_5 then b_0 ... b_5
    int pairCount;
    const float* middle;  // c_0 ... c_5, or none where the factor is odd
    float gain;    // the largest sum of a phase's magnitudes
    float centre;  // the largest magnitude of a phase's sum
};

constexpr std::size_t kPeakRun = 32;  // positions whose bound is taken together

// Whether samples within [low, high] can form a value above `peak` (with unbounded taps, always).
inline bool mayPass(float low, float high, const PeakTaps& taps, float peak)
{
    return !(taps.centre * std::fabs(0.5f * (high + low)) + taps.gain * (0.5f * (high - low)) <= peak);
}

// The largest magnitude that the phases form at the position whose taps start at x.
float largestAtPlain(const float* x, const PeakTaps& taps)
{
    float sums[kHalf], differences[kHalf];
    for (int k = 0; k < kHalf; ++k) sums[k] = x[k] + x[kTaps - 1 - k], differences[k] = x[k] - x[kTaps - 1 - k];
    float largest = 0.0f;
    for (int q = 0; q < taps.pairCount; ++q) {
        const float* a = taps.pairs + q * kTaps;
        float s = 0.0f, d = 0.0f;
        for (int k = 0; k < kHalf; ++k) s += a[k] * sums[k], d += a[kHalf + k] * differences[k];
        largest = std::max(largest, 0.5f * (std::fabs(s) + std::fabs(d)));
    }
    if (taps.middle != nullptr) {
        float y = 0.0f;
        for (int k = 0; k < kHalf; ++k) y += taps.middle[k] * sums[k];
        largest = std::max(largest, std::fabs(y));
    }
    return largest;
}

// The largest magnitude the interpolator forms from positions [0, count) of `x` (each position's taps
// starting there), above `peak`; skipping runs whose samples cannot pass `peak`.
float interpolatedPeakPlain(const float* x, std::size_t count, const PeakTaps& taps, float peak)
{
    for (std::size_t first = 0; first < count; first += kPeakRun) {
        const std::size_t run = std::min(kPeakRun, count - first);
        float low = x[first], high = x[first];
        for (std::size_t n = first; n < first + run + kTaps - 1; ++n) low = std::min(low, x[n]), high = std::max(high, x[n]);
        if (!mayPass(low, high, taps, peak)) continue;
        for (std::size_t n = first; n < first + run; ++n) peak = std::max(peak, largestAtPlain(x + n, taps));
    }
    return peak;
}

#if defined(VORLANIX_X86_VECTORS)
// The filter's coefficients and its state in four lanes.
struct FourLanes {
    __m256d s0, s1, s2, s3, s4, h1, h3, h4;
    __m256d x1, x2, y1, y2, z1, z2;
};

// One frame of four lanes: the terms that do not wait for the last output first, then the one that does.
// The high-pass's feed-forward taps are 1, -2 and 1, so that its products by 1 are left out: the same values.
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline void weightStep(FourLanes& f, __m256d v, __m256d& sum)
{
    const __m256d t =
        _mm256_fnmadd_pd(f.s4, f.y2, _mm256_fmadd_pd(f.s2, f.x2, _mm256_fmadd_pd(f.s1, f.x1, _mm256_mul_pd(f.s0, v))));
    const __m256d y = _mm256_fnmadd_pd(f.s3, f.y1, t);
    const __m256d u = _mm256_fnmadd_pd(f.h4, f.z2, _mm256_add_pd(f.y2, _mm256_fmadd_pd(f.h1, f.y1, y)));
    const __m256d z = _mm256_fnmadd_pd(f.h3, f.z1, u);
    sum = _mm256_fmadd_pd(z, z, sum);
    f.x2 = f.x1, f.x1 = v, f.y2 = f.y1, f.y1 = y, f.z2 = f.z1, f.z1 = z;
}

VORLANIX_AVX2_FMA void weightFourAvx2(const float* const* x, std::size_t count, const double* s,
                                                        const double* h, double* state, double* squares)
{
    double lanes[kSlots][4];
    for (int l = 0; l < 4; ++l) {
        for (int slot = 0; slot < kSlots; ++slot) lanes[slot][l] = state[l * kSlots + slot];
    }
    FourLanes f{_mm256_set1_pd(s[0]), _mm256_set1_pd(s[1]), _mm256_set1_pd(s[2]), _mm256_set1_pd(s[3]),
                _mm256_set1_pd(s[4]), _mm256_set1_pd(h[1]), _mm256_set1_pd(h[3]), _mm256_set1_pd(h[4]), _mm256_loadu_pd(lanes[kX1]), _mm256_loadu_pd(lanes[kX2]),
                _mm256_loadu_pd(lanes[kY1]), _mm256_loadu_pd(lanes[kY2]), _mm256_loadu_pd(lanes[kZ1]),
                _mm256_loadu_pd(lanes[kZ2])};
    __m256d sum = _mm256_loadu_pd(squares), other = _mm256_setzero_pd();
    const float *in0 = x[0], *in1 = x[1], *in2 = x[2], *in3 = x[3];
    std::size_t n = 0;
    // Two sums, so that the adding of squares does not hold up the filter.
    for (; n + 2 <= count; n += 2) {
        weightStep(f, _mm256_cvtps_pd(_mm_set_ps(in3[n], in2[n], in1[n], in0[n])), sum);
        weightStep(f, _mm256_cvtps_pd(_mm_set_ps(in3[n + 1], in2[n + 1], in1[n + 1], in0[n + 1])), other);
    }
    if (n < count) weightStep(f, _mm256_cvtps_pd(_mm_set_ps(in3[n], in2[n], in1[n], in0[n])), sum);
    _mm256_storeu_pd(squares, _mm256_add_pd(sum, other));
    _mm256_storeu_pd(lanes[kX1], f.x1), _mm256_storeu_pd(lanes[kX2], f.x2), _mm256_storeu_pd(lanes[kY1], f.y1);
    _mm256_storeu_pd(lanes[kY2], f.y2), _mm256_storeu_pd(lanes[kZ1], f.z1), _mm256_storeu_pd(lanes[kZ2], f.z2);
    for (int l = 0; l < 4; ++l) {
        for (int slot = 0; slot < kSlots; ++slot) state[l * kSlots + slot] = lanes[slot][l];
    }
}

// The same of eight lanes in one AVX-512 vector: each lane's arithmetic is that of weightFourAvx2, to the bit.
struct EightLanes {
    __m512d s0, s1, s2, s3, s4, h1, h3, h4;
    __m512d x1, x2, y1, y2, z1, z2;
};

VORLANIX_AVX512_FMA __attribute__((always_inline)) inline void weightStep(EightLanes& f, __m512d v, __m512d& sum)
{
    const __m512d t =
        _mm512_fnmadd_pd(f.s4, f.y2, _mm512_fmadd_pd(f.s2, f.x2, _mm512_fmadd_pd(f.s1, f.x1, _mm512_mul_pd(f.s0, v))));
    const __m512d y = _mm512_fnmadd_pd(f.s3, f.y1, t);
    const __m512d u = _mm512_fnmadd_pd(f.h4, f.z2, _mm512_add_pd(f.y2, _mm512_fmadd_pd(f.h1, f.y1, y)));
    const __m512d z = _mm512_fnmadd_pd(f.h3, f.z1, u);
    sum = _mm512_fmadd_pd(z, z, sum);
    f.x2 = f.x1, f.x1 = v, f.y2 = f.y1, f.y1 = y, f.z2 = f.z1, f.z1 = z;
}

// Frame n of eight lanes, as doubles.
VORLANIX_AVX512_FMA __attribute__((always_inline)) inline __m512d eightLanesAt(const float* const* in, std::size_t n)
{
    return _mm512_cvtps_pd(
        _mm256_set_ps(in[7][n], in[6][n], in[5][n], in[4][n], in[3][n], in[2][n], in[1][n], in[0][n]));
}

VORLANIX_AVX512_FMA void weightEightAvx512(const float* const* x, std::size_t count, const double* s, const double* h,
                                           double* state, double* squares)
{
    double lanes[kSlots][8];
    for (int l = 0; l < 8; ++l) {
        for (int slot = 0; slot < kSlots; ++slot) lanes[slot][l] = state[l * kSlots + slot];
    }
    EightLanes f{_mm512_set1_pd(s[0]), _mm512_set1_pd(s[1]), _mm512_set1_pd(s[2]), _mm512_set1_pd(s[3]),
                 _mm512_set1_pd(s[4]), _mm512_set1_pd(h[1]), _mm512_set1_pd(h[3]), _mm512_set1_pd(h[4]), _mm512_loadu_pd(lanes[kX1]), _mm512_loadu_pd(lanes[kX2]),
                 _mm512_loadu_pd(lanes[kY1]), _mm512_loadu_pd(lanes[kY2]), _mm512_loadu_pd(lanes[kZ1]),
                 _mm512_loadu_pd(lanes[kZ2])};
    __m512d sum = _mm512_loadu_pd(squares), other = _mm512_setzero_pd();
    std::size_t n = 0;
    for (; n + 2 <= count; n += 2) {
        weightStep(f, eightLanesAt(x, n), sum);
        weightStep(f, eightLanesAt(x, n + 1), other);
    }
    if (n < count) weightStep(f, eightLanesAt(x, n), sum);
    _mm512_storeu_pd(squares, _mm512_add_pd(sum, other));
    _mm512_storeu_pd(lanes[kX1], f.x1), _mm512_storeu_pd(lanes[kX2], f.x2), _mm512_storeu_pd(lanes[kY1], f.y1);
    _mm512_storeu_pd(lanes[kY2], f.y2), _mm512_storeu_pd(lanes[kZ1], f.z1), _mm512_storeu_pd(lanes[kZ2], f.z2);
    for (int l = 0; l < 8; ++l) {
        for (int slot = 0; slot < kSlots; ++slot) state[l * kSlots + slot] = lanes[slot][l];
    }
}

// Eight samples as floats.
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline __m256 eightFloats(const short* from)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))));
}
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline __m256 eightFloats(const int* from)
{
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline __m256 eightFloats(const float* from)
{
    return _mm256_loadu_ps(from);
}
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline __m256 eightFloats(const double* from)
{
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(from + 4)), _mm256_cvtpd_ps(_mm256_loadu_pd(from)));
}

// The smallest and the largest of eight lanes.
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline float smallestOf(__m256 v)
{
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_min_ss(m, _mm_shuffle_ps(m, m, 1)));
}
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline float largestOf(__m256 v)
{
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
}

template <class Sample>
VORLANIX_AVX2_FMA void toFloatsAvx2(const Sample* from, std::size_t count, float scale, float* to, bool pastTheCache)
{
    const __m256 factor = _mm256_set1_ps(scale);
    std::size_t n = 0;
    if (pastTheCache && reinterpret_cast<std::uintptr_t>(to) % 32 == 0) {
        for (; n + 8 <= count; n += 8) _mm256_stream_ps(to + n, _mm256_mul_ps(eightFloats(from + n), factor));
        _mm_sfence();
    } else {
        for (; n + 8 <= count; n += 8) _mm256_storeu_ps(to + n, _mm256_mul_ps(eightFloats(from + n), factor));
    }
    toFloatsPlain(from + n, count - n, scale, to + n);
}

// The same, giving the largest magnitude among the floats, and `peak`.
template <class Sample>
VORLANIX_AVX2_FMA float toFloatsMeasuringAvx2(const Sample* from, std::size_t count, float scale, float* to, float peak)
{
    const __m256 factor = _mm256_set1_ps(scale), magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 largest = _mm256_set1_ps(peak);
    std::size_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m256 v = _mm256_mul_ps(eightFloats(from + n), factor);
        _mm256_storeu_ps(to + n, v);
        largest = _mm256_max_ps(largest, _mm256_and_ps(v, magnitude));
    }
    return toFloatsMeasuringPlain(from + n, count - n, scale, to + n, largestOf(largest));
}

VORLANIX_AVX2_FMA float largestMagnitudeAvx2(const float* x, std::size_t count, float peak)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 a = _mm256_set1_ps(peak), b = a;
    std::size_t n = 0;
    for (; n + 16 <= count; n += 16) {
        a = _mm256_max_ps(a, _mm256_and_ps(_mm256_loadu_ps(x + n), magnitude));
        b = _mm256_max_ps(b, _mm256_and_ps(_mm256_loadu_ps(x + n + 8), magnitude));
    }
    return largestMagnitudePlain(x + n, count - n, largestOf(_mm256_max_ps(a, b)));
}

// largestAtPlain at eight positions from x, with `best`.
VORLANIX_AVX2_FMA __attribute__((always_inline)) inline __m256 largestAt(const float* x, const PeakTaps& taps, __m256 best)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 sums[kHalf], differences[kHalf];
    for (int k = 0; k < kHalf; ++k) {
        const __m256 front = _mm256_loadu_ps(x + k), back = _mm256_loadu_ps(x + kTaps - 1 - k);
        sums[k] = _mm256_add_ps(front, back), differences[k] = _mm256_sub_ps(front, back);
    }
    for (int q = 0; q < taps.pairCount; ++q) {
        const float* a = taps.pairs + q * kTaps;
        __m256 s = _mm256_setzero_ps(), d = _mm256_setzero_ps();
        for (int k = 0; k < kHalf; ++k) {
            s = _mm256_fmadd_ps(_mm256_set1_ps(a[k]), sums[k], s);
            d = _mm256_fmadd_ps(_mm256_set1_ps(a[kHalf + k]), differences[k], d);
        }
        const __m256 larger =
            _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_add_ps(_mm256_and_ps(s, magnitude), _mm256_and_ps(d, magnitude)));
        best = _mm256_max_ps(best, larger);
    }
    if (taps.middle != nullptr) {
        __m256 y = _mm256_setzero_ps();
        for (int k = 0; k < kHalf; ++k) y = _mm256_fmadd_ps(_mm256_set1_ps(taps.middle[k]), sums[k], y);
        best = _mm256_max_ps(best, _mm256_and_ps(y, magnitude));
    }
    return best;
}

VORLANIX_AVX2_FMA float interpolatedPeakAvx2(const float* x, std::size_t count, const PeakTaps& taps, float peak)
{
    std::size_t first = 0;
    for (; first + kPeakRun <= count; first += kPeakRun) {
        // The bounds of the samples the run's taps reach (kPeakRun + kTaps - 1 of them, read as kPeakRun + 16
        // from a buffer that holds them).
        __m256 low = _mm256_loadu_ps(x + first), high = low;
        for (std::size_t n = first + 8; n < first + kPeakRun + 16; n += 8) {
            const __m256 v = _mm256_loadu_ps(x + n);
            low = _mm256_min_ps(low, v), high = _mm256_max_ps(high, v);
        }
        if (!mayPass(smallestOf(low), largestOf(high), taps, peak)) continue;
        __m256 best = _mm256_set1_ps(peak);
        for (std::size_t n = first; n < first + kPeakRun; n += 8) best = largestAt(x + n, taps, best);
        peak = largestOf(best);
    }
    if (first < count) peak = interpolatedPeakPlain(x + first, count - first, taps, peak);
    return peak;
}

// The smallest and the largest of sixteen lanes.
VORLANIX_AVX512_FMA __attribute__((always_inline)) inline float smallestOf(__m512 v)
{
    return smallestOf(_mm256_min_ps(_mm512_castps512_ps256(v),
                                    _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
}
VORLANIX_AVX512_FMA __attribute__((always_inline)) inline float largestOf(__m512 v)
{
    return largestOf(_mm256_max_ps(_mm512_castps512_ps256(v),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
}

// largestAtPlain at sixteen positions from x, with `best`.
VORLANIX_AVX512_FMA __attribute__((always_inline)) inline __m512 largestAt(const float* x, const PeakTaps& taps, __m512 best)
{
    __m512 sums[kHalf], differences[kHalf];
    for (int k = 0; k < kHalf; ++k) {
        const __m512 front = _mm512_loadu_ps(x + k), back = _mm512_loadu_ps(x + kTaps - 1 - k);
        sums[k] = _mm512_add_ps(front, back), differences[k] = _mm512_sub_ps(front, back);
    }
    for (int q = 0; q < taps.pairCount; ++q) {
        const float* a = taps.pairs + q * kTaps;
        __m512 s = _mm512_setzero_ps(), d = _mm512_setzero_ps();
        for (int k = 0; k < kHalf; ++k) {
            s = _mm512_fmadd_ps(_mm512_set1_ps(a[k]), sums[k], s);
            d = _mm512_fmadd_ps(_mm512_set1_ps(a[kHalf + k]), differences[k], d);
        }
        best = _mm512_max_ps(best, _mm512_mul_ps(_mm512_set1_ps(0.5f), _mm512_add_ps(_mm512_abs_ps(s), _mm512_abs_ps(d))));
    }
    if (taps.middle != nullptr) {
        __m512 y = _mm512_setzero_ps();
        for (int k = 0; k < kHalf; ++k) y = _mm512_fmadd_ps(_mm512_set1_ps(taps.middle[k]), sums[k], y);
        best = _mm512_max_ps(best, _mm512_abs_ps(y));
    }
    return best;
}

// interpolatedPeakAvx2 sixteen positions at a time: each position's sums are formed as there, to the bit.
VORLANIX_AVX512_FMA float interpolatedPeakAvx512(const float* x, std::size_t count, const PeakTaps& taps, float peak)
{
    std::size_t first = 0;
    for (; first + kPeakRun <= count; first += kPeakRun) {
        __m512 low = _mm512_loadu_ps(x + first), high = low;
        for (std::size_t n = first + 16; n < first + kPeakRun + 16; n += 16) {
            const __m512 v = _mm512_loadu_ps(x + n);
            low = _mm512_min_ps(low, v), high = _mm512_max_ps(high, v);
        }
        if (!mayPass(smallestOf(low), largestOf(high), taps, peak)) continue;
        __m512 best = _mm512_set1_ps(peak);
        for (std::size_t n = first; n < first + kPeakRun; n += 16) best = largestAt(x + n, taps, best);
        peak = largestOf(best);
    }
    if (first < count) peak = interpolatedPeakPlain(x + first, count - first, taps, peak);
    return peak;
}

#endif

}  // namespace

double loudnessWeight(ChannelPlace place)
{
    switch (place) {
    case ChannelPlace::Surround: return 1.41;
    case ChannelPlace::LowFrequency: return 0.0;
    case ChannelPlace::Front:
    case ChannelPlace::Unplaced: break;
    }
    return 1.0;
}

std::vector<double> loudnessWeights(const std::vector<ChannelPlace>& places)
{
    std::vector<double> weights;
    for (ChannelPlace place : places) weights.push_back(loudnessWeight(place));
    return weights;
}

template <class Sample>
void samplesToFloats(const Sample* from, std::size_t count, float scale, float* to, bool pastTheCache)
{
#if defined(VORLANIX_X86_VECTORS)
    static const bool vector = processorHasAvx2AndFma();
    if (vector) {
        toFloatsAvx2(from, count, scale, to, pastTheCache);
        return;
    }
#else
    (void)pastTheCache;
#endif
    toFloatsPlain(from, count, scale, to);
}

template void samplesToFloats(const short*, std::size_t, float, float*, bool);
template void samplesToFloats(const int*, std::size_t, float, float*, bool);
template void samplesToFloats(const float*, std::size_t, float, float*, bool);
template void samplesToFloats(const double*, std::size_t, float, float*, bool);

double loudnessOfEnergy(double energy)
{
    return energy > 0.0 ? -0.691 + 10.0 * std::log10(energy) : -std::numeric_limits<double>::infinity();
}

double energyOfLoudness(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

double decibelsOfPeak(double peak)
{
    return peak > 0.0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

// ---- BlockHistogram

void BlockHistogram::add(double energy)
{
    static const double gate = energyOfLoudness(kAbsoluteGate);
    if (!(energy >= gate)) return;
    const double bin = std::floor((loudnessOfEnergy(energy) - kAbsoluteGate) / kBinWidth);
    const int index = std::clamp(static_cast<int>(std::min(bin, double(kBins))), 0, kBins - 1);
    const auto page = static_cast<std::size_t>(index / kBinsPerPage);
    if (pages_.size() <= page) pages_.resize(page + 1);
    if (!pages_[page]) pages_[page] = std::make_unique<Page>();
    pages_[page]->energy[index % kBinsPerPage] += energy;
    ++pages_[page]->count[index % kBinsPerPage];
}

void BlockHistogram::merge(const BlockHistogram& other)
{
    if (pages_.size() < other.pages_.size()) pages_.resize(other.pages_.size());
    for (std::size_t p = 0; p < other.pages_.size(); ++p) {
        if (!other.pages_[p]) continue;
        if (!pages_[p]) pages_[p] = std::make_unique<Page>();
        for (int b = 0; b < kBinsPerPage; ++b) {
            pages_[p]->energy[b] += other.pages_[p]->energy[b];
            pages_[p]->count[b] += other.pages_[p]->count[b];
        }
    }
}

template <class Visit>
void BlockHistogram::eachBin(Visit visit) const
{
    for (const auto& page : pages_) {
        if (!page) continue;
        for (int b = 0; b < kBinsPerPage; ++b) {
            if (page->count[b] != 0) visit(page->energy[b], page->count[b]);
        }
    }
}

BlockHistogram::Sum BlockHistogram::above(double threshold) const
{
    Sum sum{0.0, 0};
    eachBin([&](double energy, std::uint64_t count) {
        if (energy / static_cast<double>(count) >= threshold) sum.energy += energy, sum.count += count;
    });
    return sum;
}

double BlockHistogram::atRank(double threshold, std::uint64_t rank) const
{
    std::uint64_t below = 0;
    double found = 0.0;
    bool done = false;
    eachBin([&](double energy, std::uint64_t count) {
        if (done || energy / static_cast<double>(count) < threshold) return;
        if (rank < below + count) {
            found = energy / static_cast<double>(count);
            done = true;
        }
        below += count;
    });
    return found;
}

// ---- The true-peak interpolator

struct LoudnessMeter::Interpolator {
    // For each pair of mirrored phases (q and factor - q, for q below factor / 2) the sums and differences of
    // its taps, then the middle phase's taps where the factor is even: see PeakTaps.
    std::vector<float> coefficients;
    int pairCount;
    bool middle;
    float gain;    // the largest sum of a phase's magnitudes
    float centre;  // the largest magnitude of a phase's sum

    explicit Interpolator(int factor) : pairCount((factor - 1) / 2), middle(factor % 2 == 0), gain(0.0f), centre(0.0f)
    {
        // Phase q forms the value q/factor of the way from sample m to m + 1 from samples m - 5 ... m + 6:
        // a sinc under a Kaiser window over the taps' span, each phase's taps scaled to add to 1. Phase
        // factor - q's taps are phase q's reversed; the middle phase's are symmetric.
        const double beta = 5.0, half = kTaps / 2.0;
        std::vector<float> middleTaps;
        for (int q = 1; q <= factor / 2; ++q) {
            const double fraction = static_cast<double>(q) / factor;
            double taps[kTaps], sum = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                const double t = fraction - (k - kTaps / 2 + 1);
                const double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
                const double u = t / half;
                taps[k] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / besselI0(beta);
                sum += taps[k];
            }
            double magnitudes = 0.0;
            for (double& tap : taps) tap /= sum, magnitudes += std::fabs(tap);
            gain = std::max(gain, static_cast<float>(magnitudes * (1.0 + 1e-5)));
            centre = std::max(centre, static_cast<float>(1.0 + 1e-5));
            const auto mirrored = [&](int k) { return taps[kTaps - 1 - k]; };
            if (2 * q == factor) {
                for (int k = 0; k < kHalf; ++k) middleTaps.push_back(static_cast<float>(0.5 * (taps[k] + mirrored(k))));
                continue;
            }
            for (int k = 0; k < kHalf; ++k) coefficients.push_back(static_cast<float>(taps[k] + mirrored(k)));
            for (int k = 0; k < kHalf; ++k) coefficients.push_back(static_cast<float>(taps[k] - mirrored(k)));
        }
        coefficients.insert(coefficients.end(), middleTaps.begin(), middleTaps.end());
    }
    // With `everyRun`, bounds that every run passes.
    PeakTaps taps(bool everyRun) const
    {
        const float unbounded = std::numeric_limits<float>::infinity();
        return {coefficients.data(), pairCount, middle ? coefficients.data() + pairCount * kTaps : nullptr,
                everyRun ? unbounded : gain, everyRun ? unbounded : centre};
    }
};

// ---- LoudnessMeter

LoudnessMeter::LoudnessMeter(double sampleRate, std::vector<double> weights, MeterParts parts, LoudnessLoops loops)
    : channels_(static_cast<int>(weights.size())), lanes_((channels_ + 3) / 4 * 4), weights_(std::move(weights)),
      factor_(oversamplingFor(sampleRate)), loudness_(parts != MeterParts::PeaksOnly),
      samplePeak_(parts != MeterParts::LoudnessOnly), vector_(false), wide_(false),
      everyRun_(loops == LoudnessLoops::Exhaustive)
{
    if (channels_ < 1 || channels_ > 64 || !(sampleRate >= 1000.0)) {
        throw std::invalid_argument("loudness: 1 to 64 channels, at 1 kHz or more");
    }
#if defined(VORLANIX_X86_VECTORS)
    vector_ = (loops == LoudnessLoops::Chosen || loops == LoudnessLoops::Avx2) && processorHasAvx2AndFma();
    wide_ = vector_ && loops == LoudnessLoops::Chosen && processorHasAvx512();
#else
    (void)loops;
#endif
    highShelf(sampleRate, shelf_);
    highPass(sampleRate, highPass_);
    state_.assign(static_cast<std::size_t>(lanes_) * kSlots, 0.0);
    squares_.assign(static_cast<std::size_t>(lanes_), 0.0);
    // Room for the taps behind the piece, and for the vector loop's reads past the last tap.
    history_ = kTaps - 1;
    static_assert(kHistory == kTaps - 1);
    planes_.assign(static_cast<std::size_t>(lanes_), std::vector<float>(history_ + kPiece + 16, 0.0f));
    samplePeaks_.assign(static_cast<std::size_t>(channels_), 0.0);
    truePeaks_.assign(static_cast<std::size_t>(channels_), 0.0);
    const bool truePeak = parts == MeterParts::Everything || parts == MeterParts::PeaksOnly;
    if (truePeak && factor_ > 1) interpolator_ = std::make_unique<Interpolator>(factor_);
    // The same 100 ms as other meters take: the rate over 10, rounded.
    blockFrames_ = (static_cast<std::size_t>(std::llround(sampleRate)) + 5) / 10;
    for (int j = 0; j <= kSubBlocks; ++j) subBounds_[j] = blockFrames_ * static_cast<std::size_t>(j) / kSubBlocks;
    subEnergies_.assign(kShortTermSubBlocks, 0.0);
    blockEnergies_.assign(30, 0.0);
}

LoudnessMeter::~LoudnessMeter() = default;

template <class Sample>
void LoudnessMeter::addPlanar(const Sample* const* channels, std::size_t frames, double scale)
{
    if constexpr (std::is_same_v<Sample, float>) {
        if (scale == 1.0 && !interpolator_) {  // nothing to convert, and no history to keep
            const float* at[kMaxLanes];
            for (std::size_t done = 0; done < frames; done += kPiece) {
                for (int c = 0; c < channels_; ++c) at[c] = channels[c] + done;
                runPiece(std::min(kPiece, frames - done), at);
            }
            return;
        }
    }
    // Each channel's sample peak taken as its samples are converted, where the meter measures it.
    const auto factor = static_cast<float>(scale);
    for (std::size_t done = 0; done < frames; done += kPiece) {
        const std::size_t count = std::min(kPiece, frames - done);
        for (int c = 0; c < channels_; ++c) {
            const auto i = static_cast<std::size_t>(c);
            float* to = planes_[i].data() + history_;
            const Sample* from = channels[c] + done;
            const auto peak = static_cast<float>(samplePeaks_[i]);
            if (!samplePeak_) toFloatsPlain(from, count, factor, to);
#if defined(VORLANIX_X86_VECTORS)
            else if (vector_) samplePeaks_[i] = toFloatsMeasuringAvx2(from, count, factor, to, peak);
#endif
            else samplePeaks_[i] = toFloatsMeasuringPlain(from, count, factor, to, peak);
        }
        runPiece(count, nullptr, true);
    }
}

template <class Sample>
void LoudnessMeter::addInterleaved(const Sample* samples, std::size_t frames, double scale)
{
    const auto factor = static_cast<float>(scale);
    const auto stride = static_cast<std::size_t>(channels_);
    for (std::size_t done = 0; done < frames; done += kPiece) {
        const std::size_t count = std::min(kPiece, frames - done);
        const Sample* from = samples + done * stride;
        for (int c = 0; c < channels_; ++c) {
            float* to = planes_[static_cast<std::size_t>(c)].data() + history_;
            for (std::size_t n = 0; n < count; ++n) {
                to[n] = static_cast<float>(from[n * stride + static_cast<std::size_t>(c)]) * factor;
            }
        }
        runPiece(count);
    }
}

void LoudnessMeter::addPlanarInPlace(const float* const* channels, std::size_t frames)
{
    const float* at[kMaxLanes];
    for (std::size_t done = 0; done < frames; done += kPiece) {
        for (int c = 0; c < channels_; ++c) at[c] = channels[c] + done;
        runPiece(std::min(kPiece, frames - done), at, false, true);
    }
}

void LoudnessMeter::runPiece(std::size_t frames, const float* const* direct, bool peaksTaken, bool history)
{
    // Each lane's samples; the lanes past the last channel read silence.
    const float* lanes[kMaxLanes];
    for (int l = 0; l < lanes_; ++l) {
        const auto i = static_cast<std::size_t>(l);
        lanes[l] = direct != nullptr && l < channels_ ? direct[l] : planes_[i].data() + history_;
    }
    for (int c = 0; c < channels_ && samplePeak_ && !peaksTaken; ++c) {
        const auto i = static_cast<std::size_t>(c);
        const float* x = lanes[c];
        auto peak = static_cast<float>(samplePeaks_[i]);
#if defined(VORLANIX_X86_VECTORS)
        if (vector_) {
            samplePeaks_[i] = largestMagnitudeAvx2(x, frames, peak);
            continue;
        }
#endif
        samplePeaks_[i] = largestMagnitudePlain(x, frames, peak);
    }
    if (loudness_) weightPiece(frames, lanes);
    if (direct == nullptr) {
        if (interpolator_) peakPiece(frames);
        for (auto& plane : planes_) std::memmove(plane.data(), plane.data() + frames, history_ * sizeof(float));
    } else if (history) {
        // The history kept as well, for the end's interpolation into silence and for pieces to come.
        const float* from[kMaxLanes] = {};
        for (int c = 0; c < channels_; ++c) from[c] = direct[c] - history_;
        if (interpolator_) peakPiece(frames, from);
        for (int c = 0; c < channels_; ++c) {
            std::copy_n(from[c] + frames, history_, planes_[static_cast<std::size_t>(c)].data());
        }
    }
    frames_ += static_cast<std::int64_t>(frames);
}

void LoudnessMeter::weightPiece(std::size_t frames, const float* const* channels)
{
    std::size_t at = 0;
    while (at < frames) {
        const std::size_t count = std::min(frames - at, subBounds_[sub_ + 1] - filled_);
        for (int g = 0; g < lanes_; g += 4) {
            const float* x[8];
            const int width = wide_ && g + 8 <= lanes_ ? 8 : 4;
            for (int l = 0; l < width; ++l) x[l] = channels[g + l] + at;
            double* state = state_.data() + static_cast<std::size_t>(g) * kSlots;
            double* squares = squares_.data() + g;
#if defined(VORLANIX_X86_VECTORS)
            if (width == 8) {
                weightEightAvx512(x, count, shelf_, highPass_, state, squares);
                g += 4;
                continue;
            }
            if (vector_) {
                weightFourAvx2(x, count, shelf_, highPass_, state, squares);
                continue;
            }
#endif
            weightFourPlain(x, count, shelf_, highPass_, state, squares);
        }
        at += count;
        filled_ += count;
        if (filled_ == subBounds_[sub_ + 1]) endSubBlock();
    }
}

void LoudnessMeter::endSubBlock()
{
    double energy = 0.0;
    for (int c = 0; c < channels_; ++c) energy += weights_[static_cast<std::size_t>(c)] * squares_[static_cast<std::size_t>(c)];
    std::fill(squares_.begin(), squares_.end(), 0.0);
    // A filter left ringing down in silence reaches subnormal numbers, which are slow: what is far below
    // anything audible is taken as silence.
    for (double& v : state_) {
        if (std::fabs(v) < 1e-25) v = 0.0;
    }
    subEnergies_[subCount_ % kShortTermSubBlocks] = energy;
    ++subCount_;
    const auto sumOfLast = [&](std::size_t count) {
        double sum = 0.0;
        const std::size_t n = std::min(count, subCount_);
        for (std::size_t i = 1; i <= n; ++i) sum += subEnergies_[(subCount_ - i) % kShortTermSubBlocks];
        return sum;
    };
    const auto block = static_cast<double>(blockFrames_);
    maxMomentary_ = std::max(maxMomentary_, sumOfLast(kMomentarySubBlocks) / (4.0 * block));
    maxShortTerm_ = std::max(maxShortTerm_, sumOfLast(kShortTermSubBlocks) / (30.0 * block));
    ++sub_;
    if (sub_ < kSubBlocks) return;
    // A 100 ms block is complete: the gating block of the last 400 ms, and every second, once there are 3 s,
    // the range's block of the last 3 s.
    sub_ = 0;
    filled_ = 0;
    blockEnergies_[blocks_ % 30] = sumOfLast(kSubBlocks);
    ++blocks_;
    const auto sumOfBlocks = [&](std::size_t count) {
        double sum = 0.0;
        for (std::size_t i = 1; i <= count; ++i) sum += blockEnergies_[(blocks_ - i) % 30];
        return sum;
    };
    if (blocks_ >= 4) gating_.add(sumOfBlocks(4) / (4.0 * block));
    if (blocks_ >= 30 && (blocks_ - 30) % 10 == 0) range_.add(sumOfBlocks(30) / (30.0 * block));
}

void LoudnessMeter::peakPiece(std::size_t frames, const float* const* from)
{
    // Positions from 5 behind the piece's first sample: their taps reach 6 samples on, to the last one.
    const PeakTaps taps = interpolator_->taps(everyRun_);
    for (int c = 0; c < channels_; ++c) {
        const float* x = from != nullptr ? from[c] : planes_[static_cast<std::size_t>(c)].data();
        auto& peak = truePeaks_[static_cast<std::size_t>(c)];
        const auto current = static_cast<float>(peak);
#if defined(VORLANIX_X86_VECTORS)
        if (wide_) {
            peak = interpolatedPeakAvx512(x, frames, taps, current);
            continue;
        }
        if (vector_) {
            peak = interpolatedPeakAvx2(x, frames, taps, current);
            continue;
        }
#endif
        peak = interpolatedPeakPlain(x, frames, taps, current);
    }
}

LoudnessResult LoudnessMeter::result() const { return joint({this}); }

LoudnessResult LoudnessMeter::joint(const std::vector<const LoudnessMeter*>& meters)
{
    BlockHistogram gating, range;
    LoudnessResult r{};
    double maxMomentary = 0.0, maxShortTerm = 0.0;
    for (const LoudnessMeter* meter : meters) {
        gating.merge(meter->gating_);
        range.merge(meter->range_);
        maxMomentary = std::max(maxMomentary, meter->maxMomentary_);
        maxShortTerm = std::max(maxShortTerm, meter->maxShortTerm_);
        r.frames += meter->frames_;
        for (int c = 0; c < meter->channels_; ++c) {
            const auto i = static_cast<std::size_t>(c);
            double truePeak = std::max(meter->samplePeaks_[i], meter->truePeaks_[i]);
            if (meter->interpolator_) {
                // The last samples' interpolation into the silence after the end.
                std::vector<float> tail(meter->history_ + 2 * kTaps, 0.0f);
                std::copy_n(meter->planes_[i].begin(), meter->history_, tail.begin());
                truePeak = std::max<double>(truePeak,
                                            interpolatedPeakPlain(tail.data(), kTaps, meter->interpolator_->taps(meter->everyRun_), 0.0f));
            }
            if (meters.size() == 1) {
                r.channelTruePeaks.push_back(truePeak);
                r.channelSamplePeaks.push_back(meter->samplePeaks_[i]);
            }
            r.truePeak = std::max(r.truePeak, truePeak);
            r.samplePeak = std::max(r.samplePeak, meter->samplePeaks_[i]);
        }
    }
    const double gate = energyOfLoudness(kAbsoluteGate);
    const double minusInfinity = -std::numeric_limits<double>::infinity();
    r.maxMomentary = loudnessOfEnergy(maxMomentary);
    r.maxShortTerm = loudnessOfEnergy(maxShortTerm);

    r.integrated = r.integratedThreshold = minusInfinity;
    if (const auto gated = gating.above(gate); gated.count > 0) {
        const double relative = gated.energy / static_cast<double>(gated.count) * 0.1;  // -10 LU
        const auto kept = gating.above(relative);
        r.integratedThreshold = loudnessOfEnergy(relative);
        r.integrated = loudnessOfEnergy(kept.energy / static_cast<double>(kept.count));
    }
    r.range = 0.0;
    r.rangeThreshold = r.rangeLow = r.rangeHigh = minusInfinity;
    if (const auto gated = range.above(gate); gated.count > 0) {
        const double relative = gated.energy / static_cast<double>(gated.count) * 0.01;  // -20 LU
        const std::uint64_t count = range.above(relative).count;
        r.rangeThreshold = loudnessOfEnergy(relative);
        const auto rank = [&](double fraction) {
            return static_cast<std::uint64_t>(static_cast<double>(count - 1) * fraction + 0.5);
        };
        r.rangeLow = loudnessOfEnergy(range.atRank(relative, rank(0.10)));
        r.rangeHigh = loudnessOfEnergy(range.atRank(relative, rank(0.95)));
        r.range = r.rangeHigh - r.rangeLow;
    }
    return r;
}

template void LoudnessMeter::addPlanar(const float* const*, std::size_t, double);
template void LoudnessMeter::addPlanar(const double* const*, std::size_t, double);
template void LoudnessMeter::addPlanar(const short* const*, std::size_t, double);
template void LoudnessMeter::addPlanar(const int* const*, std::size_t, double);
template void LoudnessMeter::addInterleaved(const float*, std::size_t, double);
template void LoudnessMeter::addInterleaved(const double*, std::size_t, double);
template void LoudnessMeter::addInterleaved(const short*, std::size_t, double);
template void LoudnessMeter::addInterleaved(const int*, std::size_t, double);

}  // namespace vorlanix::tool
