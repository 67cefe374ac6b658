// The wide conversions' plain loops and their vector forms, AVX2 and AVX-512 where the processor has them.
#include "tools/samples/WideSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tools/samples/Levels.h"
#include "tools/samples/Vectors.h"

namespace vorlanix::tool::conversion {

bool plainConversions()
{
    static const bool plain = [] {
        const char* setting = std::getenv("VORLANIX_PLAIN_CONVERSIONS");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    return plain;
}

void realsFromInt32Plain(const std::int32_t* in, double* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = realFromInt32(in[i]);
}

void unpackInt24Plain(const unsigned char* in, std::int32_t* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* at = in + 3 * i;
        const std::uint32_t value = (std::uint32_t{at[0]} << 8) | (std::uint32_t{at[1]} << 16) |
                                    (std::uint32_t{at[2]} << 24);
        out[i] = static_cast<std::int32_t>(value);
    }
}

void packInt24Plain(const std::int32_t* in, unsigned char* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint32_t>(in[i]);
        unsigned char* at = out + 3 * i;
        at[0] = static_cast<unsigned char>(value >> 8);
        at[1] = static_cast<unsigned char>(value >> 16);
        at[2] = static_cast<unsigned char>(value >> 24);
    }
}

namespace {

#if defined(VORLANIX_X86_VECTORS)
// The vector loops, unless the plain ones are asked for.
bool vectors()
{
    static const bool chosen = processorHasAvx2() && !plainConversions();
    return chosen;
}

// The AVX-512 loops too, where the processor has them.
bool wideVectors()
{
    static const bool chosen = vectors() && processorHasAvx512();
    return chosen;
}

VORLANIX_AVX2 std::size_t realsFromInt32Avx2(const std::int32_t* in, double* out, std::size_t count)
{
    const __m256d scale = _mm256_set1_pd(1.0 / 2147483648.0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_cvtepi32_pd(four), scale));
    }
    return i;
}

// Four reals at a time as toIntClipped: max and min take the bound for NaN (the second operand), the
// conversion rounds in the current mode, to nearest with ties to even. `within` counts, lane by lane, the
// values that clips() does not count: those within -full - 1/2 to full - 1/2 (not NaN, whose comparisons
// fail). Counted in a vector, not through memory: a vector store may alias any counter.
template <int bits>
VORLANIX_AVX2 inline __m128i toIntClippedFour(__m256d reals, __m256i& within)
{
    constexpr double full = bits == 32 ? 2147483648.0 : 8388608.0;
    const __m256d scaled = _mm256_mul_pd(reals, _mm256_set1_pd(full));
    const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(scaled, _mm256_set1_pd(full - 0.5), _CMP_LT_OQ),
                                         _mm256_cmp_pd(scaled, _mm256_set1_pd(-full - 0.5), _CMP_GE_OQ));
    within = _mm256_sub_epi64(within, _mm256_castpd_si256(inside));  // a lane's mask is -1 where inside
    const __m256d clipped4 = _mm256_min_pd(_mm256_max_pd(scaled, _mm256_set1_pd(-full)), _mm256_set1_pd(full - 1.0));
    const __m128i rounded = _mm256_cvtpd_epi32(clipped4);
    return bits == 32 ? rounded : _mm_slli_epi32(rounded, 32 - bits);
}

// The values among the first `taken` outside the range, from the lanes' counts of those within.
VORLANIX_AVX2 inline std::int64_t clippedOf(std::size_t taken, __m256i within)
{
    std::int64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), within);
    return static_cast<std::int64_t>(taken) - (lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

template <int bits>
VORLANIX_AVX2 std::size_t toIntClippedAvx2(const double* in, std::int32_t* out, std::size_t count, std::int64_t& clipped)
{
    __m256i within = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), toIntClippedFour<bits>(_mm256_loadu_pd(in + i), within));
    }
    clipped += clippedOf(i, within);
    return i;
}

template <int bits>
VORLANIX_AVX2 std::size_t toIntClippedAvx2(const float* in, std::int32_t* out, std::size_t count, std::int64_t& clipped)
{
    __m256i within = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d reals = _mm256_cvtps_pd(_mm_loadu_ps(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), toIntClippedFour<bits>(reals, within));
    }
    clipped += clippedOf(i, within);
    return i;
}

// As toIntClippedAvx2, eight at a time, with the written integers measured over 2^31 as Level measures
// them (LevelLanes). Returns the samples it took.
template <int bits>
VORLANIX_AVX2 std::size_t toIntClippedMeasuringAvx2(const double* in, std::int32_t* out, std::size_t count,
                                                    double& peak, double& squares, std::int64_t& clipped)
{
    const __m256d scale = _mm256_set1_pd(1.0 / 2147483648.0);
    LevelLanes lanes(peak);
    __m256i within = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i first = toIntClippedFour<bits>(_mm256_loadu_pd(in + i), within);
        const __m128i second = toIntClippedFour<bits>(_mm256_loadu_pd(in + i + 4), within);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), second);
        lanes.add(_mm256_mul_pd(_mm256_cvtepi32_pd(first), scale), _mm256_mul_pd(_mm256_cvtepi32_pd(second), scale));
    }
    squares = lanes.fold(peak);
    clipped += clippedOf(i, within);
    return i;
}

// toIntClippedFour for eight reals. `within` counts in each lane the values within range, as there.
template <int bits>
VORLANIX_AVX512 inline __m256i toIntClippedEight(__m512d reals, __m512i& within)
{
    constexpr double full = bits == 32 ? 2147483648.0 : 8388608.0;
    const __m512d scaled = _mm512_mul_pd(reals, _mm512_set1_pd(full));
    const __mmask8 inside = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(scaled, _mm512_set1_pd(full - 0.5), _CMP_LT_OQ),
                                                    scaled, _mm512_set1_pd(-full - 0.5), _CMP_GE_OQ);
    within = _mm512_mask_add_epi64(within, inside, within, _mm512_set1_epi64(1));
    const __m512d clipped8 = _mm512_min_pd(_mm512_max_pd(scaled, _mm512_set1_pd(-full)), _mm512_set1_pd(full - 1.0));
    const __m256i rounded = _mm512_cvtpd_epi32(clipped8);
    return bits == 32 ? rounded : _mm256_slli_epi32(rounded, 32 - bits);
}

// As toIntClippedMeasuringAvx2, sixteen at a time, measured in WideLevelLanes: the same integers, the same
// count of clipped ones and the same sums to the bit.
template <int bits>
VORLANIX_AVX512 std::size_t toIntClippedMeasuringAvx512(const double* in, std::int32_t* out, std::size_t count,
                                                        double& peak, double& squares, std::int64_t& clipped)
{
    const __m512d scale = _mm512_set1_pd(1.0 / 2147483648.0);
    WideLevelLanes lanes(peak);
    __m512i within = _mm512_setzero_si512();
    const auto measured = [&](__m256i integers) VORLANIX_AVX512 {
        return _mm512_mul_pd(_mm512_cvtepi32_pd(integers), scale);
    };
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i first = toIntClippedEight<bits>(_mm512_loadu_pd(in + i), within);
        const __m256i second = toIntClippedEight<bits>(_mm512_loadu_pd(in + i + 8), within);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), second);
        lanes.add(measured(first), measured(second));
    }
    if (i + 8 <= count) {
        const __m256i eight = toIntClippedEight<bits>(_mm512_loadu_pd(in + i), within);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), eight);
        lanes.add(measured(eight));
        i += 8;
    }
    squares = lanes.fold(peak);
    clipped += static_cast<std::int64_t>(i) - _mm512_reduce_add_epi64(within);
    return i;
}

// 24-bit integers measured exactly. Each written integer is a count of steps of 2^-23 (below 2^23 in
// magnitude), its square a count of steps of 2^-46 below 2^46: while the sum of a block's squares stays below
// 2^53 such steps, every partial sum of the reals' lanes is exact too, whatever its order, so the integers' sum
// in 64-bit lanes gives the lanes' sums to the bit, without a chain of additions each waiting on the last, and
// the largest magnitude among the integers their peak. Louder blocks (a mean square above -6 dB) are left to
// the reals' lanes. At most kMostExact samples, whose squares cannot overflow 64 bits.
constexpr std::size_t kMostExact = std::size_t{1} << 16;
constexpr std::uint64_t kExactSteps = std::uint64_t{1} << 53;

// The sums of integers whose largest is `largest`, smallest `smallest` and sum of squared steps `total`, into
// `peak` and `squares` as the reals' lanes give them; false, with nothing changed, where they could round.
inline bool exactSums(std::int32_t largest, std::int32_t smallest, std::uint64_t total, double& peak, double& squares)
{
    if (total >= kExactSteps) return false;
    squares = static_cast<double>(total) * (1.0 / 70368744177664.0);  // 2^-46
    const std::int64_t magnitude = std::max<std::int64_t>(largest, -static_cast<std::int64_t>(smallest));
    const double value = static_cast<double>(magnitude) * (1.0 / 2147483648.0);
    peak = value > peak ? value : peak;  // as the lanes keep it
    return true;
}

VORLANIX_AVX2 inline std::int32_t largestLane32(__m256i lanes)
{
    __m128i four = _mm_max_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    four = _mm_max_epi32(four, _mm_shuffle_epi32(four, _MM_SHUFFLE(1, 0, 3, 2)));
    four = _mm_max_epi32(four, _mm_shuffle_epi32(four, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(four);
}
VORLANIX_AVX2 inline std::int32_t smallestLane32(__m256i lanes)
{
    __m128i four = _mm_min_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    four = _mm_min_epi32(four, _mm_shuffle_epi32(four, _MM_SHUFFLE(1, 0, 3, 2)));
    four = _mm_min_epi32(four, _mm_shuffle_epi32(four, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(four);
}

// toIntClippedMeasuringAvx2<24> with the integers measured exactly: the samples it took into `taken`, or false
// with the sums and the count of clipped values unchanged (the integers written all the same).
VORLANIX_AVX2 bool toInt24ClippedMeasuringExactlyAvx2(const double* in, std::int32_t* out, std::size_t count,
                                                      double& peak, double& squares, std::int64_t& clipped,
                                                      std::size_t& taken)
{
    __m256i within = _mm256_setzero_si256();
    __m256i largest = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
    __m256i smallest = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max());
    __m256i sums = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i first = toIntClippedFour<24>(_mm256_loadu_pd(in + i), within);
        const __m128i second = toIntClippedFour<24>(_mm256_loadu_pd(in + i + 4), within);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), second);
        const __m256i eight = _mm256_set_m128i(second, first);
        largest = _mm256_max_epi32(largest, eight);
        smallest = _mm256_min_epi32(smallest, eight);
        const __m256i steps = _mm256_srai_epi32(eight, 8);
        const __m256i odd = _mm256_srli_epi64(steps, 32);
        sums = _mm256_add_epi64(sums, _mm256_mul_epi32(steps, steps));  // the even lanes' squares
        sums = _mm256_add_epi64(sums, _mm256_mul_epi32(odd, odd));
    }
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums);
    if (i > 0 && !exactSums(largestLane32(largest), smallestLane32(smallest),
                            (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]), peak, squares)) {
        return false;
    }
    if (i == 0) squares = 0.0;
    clipped += clippedOf(i, within);
    taken = i;
    return true;
}

// The same sixteen at a time, as toIntClippedMeasuringAvx512<24> takes them.
VORLANIX_AVX512 bool toInt24ClippedMeasuringExactlyAvx512(const double* in, std::int32_t* out, std::size_t count,
                                                          double& peak, double& squares, std::int64_t& clipped,
                                                          std::size_t& taken)
{
    __m512i within = _mm512_setzero_si512();
    __m512i largest = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::min());
    __m512i smallest = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::max());
    __m512i sums = _mm512_setzero_si512();
    const auto measure = [&](__m512i sixteen) VORLANIX_AVX512 {
        largest = _mm512_max_epi32(largest, sixteen);
        smallest = _mm512_min_epi32(smallest, sixteen);
        const __m512i steps = _mm512_srai_epi32(sixteen, 8);
        const __m512i odd = _mm512_srli_epi64(steps, 32);
        sums = _mm512_add_epi64(sums, _mm512_mul_epi32(steps, steps));  // the even lanes' squares
        sums = _mm512_add_epi64(sums, _mm512_mul_epi32(odd, odd));
    };
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i first = toIntClippedEight<24>(_mm512_loadu_pd(in + i), within);
        const __m256i second = toIntClippedEight<24>(_mm512_loadu_pd(in + i + 8), within);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), second);
        measure(_mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1));
    }
    if (i + 8 <= count) {
        const __m256i eight = toIntClippedEight<24>(_mm512_loadu_pd(in + i), within);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), eight);
        measure(_mm512_inserti64x4(_mm512_setzero_si512(), eight, 0));  // zeros change neither sum
        i += 8;
    }
    const auto total = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(sums));
    if (i > 0 && !exactSums(_mm512_reduce_max_epi32(largest), _mm512_reduce_min_epi32(smallest), total, peak,
                            squares)) {
        return false;
    }
    if (i == 0) squares = 0.0;
    clipped += static_cast<std::int64_t>(i) - _mm512_reduce_add_epi64(within);
    taken = i;
    return true;
}

// Eight samples per step: 32 bytes loaded, of which the 24 of the eight samples are used, so a step runs
// only while 32 bytes remain.
VORLANIX_AVX2 std::size_t unpackInt24Avx2(const unsigned char* in, std::int32_t* out, std::size_t count)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);  // samples 0-3 and 4-7, 12 bytes each
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    std::size_t i = 0;
    for (; 3 * i + 32 <= 3 * count; i += 8) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 3 * i));
        const __m256i values = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, lanes), spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), values);
    }
    return i;
}

VORLANIX_AVX2 std::size_t packInt24Avx2(const std::int32_t* in, unsigned char* out, std::size_t count)
{
    const __m256i gather = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,  //
                                            1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);  // the 24 bytes at the front
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(values, gather), together);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * i + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}
#else
bool vectors() { return false; }
#endif

}  // namespace

void realsFromInt32(const std::int32_t* in, double* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (vectors()) i = realsFromInt32Avx2(in, out, count);
#endif
    realsFromInt32Plain(in + i, out + i, count - i);
}

template <int bits, typename Real>
std::int64_t toIntClipped(const Real* in, std::int32_t* out, std::size_t count)
{
    std::size_t i = 0;
    std::int64_t clipped = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (vectors()) i = toIntClippedAvx2<bits>(in, out, count, clipped);
#endif
    return clipped + toIntClippedPlain<bits>(in + i, out + i, count - i);
}

template <int bits>
bool toIntClippedMeasuring(const double* in, std::int32_t* out, std::size_t count, double& peak, double& squares,
                           std::int64_t& clipped, VectorLoops loops)
{
#if defined(VORLANIX_X86_VECTORS)
    if (!vectors()) return false;
    const bool wide = wideVectors() && loops == VectorLoops::Chosen;
    std::size_t i = 0;
    bool exactly = false;
    if constexpr (bits == 24) {
        if (count <= kMostExact) {
            exactly = wide ? toInt24ClippedMeasuringExactlyAvx512(in, out, count, peak, squares, clipped, i)
                           : toInt24ClippedMeasuringExactlyAvx2(in, out, count, peak, squares, clipped, i);
        }
    }
    if (!exactly) {
        i = wide ? toIntClippedMeasuringAvx512<bits>(in, out, count, peak, squares, clipped)
                 : toIntClippedMeasuringAvx2<bits>(in, out, count, peak, squares, clipped);
    }
    for (; i < count; ++i) {
        out[i] = toIntClipped<bits>(in[i]);
        clipped += clipsAt<bits>(in[i]) ? 1 : 0;
        const double value = realFromInt32(out[i]);
        const double magnitude = std::fabs(value);
        if (magnitude > peak) peak = magnitude;
        squares += value * value;
    }
    return true;
#else
    (void)in, (void)out, (void)count, (void)peak, (void)squares, (void)clipped, (void)loops;
    return false;
#endif
}

template bool toIntClippedMeasuring<24>(const double*, std::int32_t*, std::size_t, double&, double&, std::int64_t&,
                                        VectorLoops);
template bool toIntClippedMeasuring<32>(const double*, std::int32_t*, std::size_t, double&, double&, std::int64_t&,
                                        VectorLoops);

template std::int64_t toIntClipped<24, double>(const double*, std::int32_t*, std::size_t);
template std::int64_t toIntClipped<32, double>(const double*, std::int32_t*, std::size_t);
template std::int64_t toIntClipped<24, float>(const float*, std::int32_t*, std::size_t);
template std::int64_t toIntClipped<32, float>(const float*, std::int32_t*, std::size_t);

void unpackInt24(const unsigned char* in, std::int32_t* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (vectors()) i = unpackInt24Avx2(in, out, count);
#endif
    unpackInt24Plain(in + 3 * i, out + i, count - i);
}

void packInt24(const std::int32_t* in, unsigned char* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(VORLANIX_X86_VECTORS)
    if (vectors()) i = packInt24Avx2(in, out, count);
#endif
    packInt24Plain(in + i, out + 3 * i, count - i);
}

}  // namespace vorlanix::tool::conversion
