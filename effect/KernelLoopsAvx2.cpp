// The sample loops with AVX2: eight samples per step, four reals per instruction. Only functions built
// for AVX2 live here, and the set is used only when the processor reports AVX2. The samples after the
// last whole step go through the plain conversions of PinEncodings.h, which give the same bits.
//
// Besides, the one-sweep and fan-out loops of 64-bit reals with AVX-512F, eight reals per instruction, and
// the fan-out loops of the other encodings, sixteen samples per step, in a set that is otherwise the AVX2
// one, used only when the processor reports AVX-512F: a block of reals through the work buffer to its
// outputs is bound by the number of loads and stores, which they halve, and a short block fanned out to
// several outputs by the instructions per output and step, of which a step of sixteen samples needs
// half as many (and 16- and 8-bit samples then fill a store of their own to each output).
#include "effect/KernelLoops.h"

#if defined(VORLANIX_HAVE_AVX2_LOOPS)

// GCC 12 warns of the undefined registers that the AVX-512 intrinsics start some conversions and casts
// from, inside its own header, where the result defines every lane.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include "effect/PinEncodings.h"

#define VORLANIX_AVX2 __attribute__((target("avx2")))
#define VORLANIX_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace vorlanix::loops {

namespace {

// Eight samples as reals.
struct Eight {
    __m256d low;
    __m256d high;
};

template <class T>
Eight loadEight(const unsigned char* samples);

template <>
VORLANIX_AVX2_INLINE Eight loadEight<double>(const unsigned char* samples)
{
    const auto* x = reinterpret_cast<const double*>(samples);
    return {_mm256_loadu_pd(x), _mm256_loadu_pd(x + 4)};
}

VORLANIX_AVX2_INLINE Eight realsOf(__m256i lanes)
{
    return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(lanes)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(lanes, 1))};
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<std::int32_t>(const unsigned char* samples)
{
    return realsOf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples)));
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<std::int16_t>(const unsigned char* samples)
{
    return realsOf(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples))));
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<std::int8_t>(const unsigned char* samples)
{
    return realsOf(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples))));
}

template <>
VORLANIX_AVX2_INLINE Eight loadEight<float>(const unsigned char* samples)
{
    const __m256 lanes = _mm256_loadu_ps(reinterpret_cast<const float*>(samples));
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(lanes)), _mm256_cvtps_pd(_mm256_extractf128_ps(lanes, 1))};
}

// Four reals truncated to 32-bit integers (cvttpd2dq: NaN and out-of-range give 0x80000000).
VORLANIX_AVX2_INLINE __m128i truncateFour(__m256d reals) { return _mm256_cvttpd_epi32(reals); }

// The low `bits` bits of each 32-bit lane, sign-extended, so that a saturating pack keeps them exactly.
template <int bits>
VORLANIX_AVX2_INLINE __m128i lowBitsSigned(__m128i lanes)
{
    return _mm_srai_epi32(_mm_slli_epi32(lanes, 32 - bits), 32 - bits);
}

// Eight reals in an encoding, converted once and stored to as many outputs as there are.
template <class T>
struct Packing;

template <>
struct Packing<double> {
    using Packed = Eight;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals) { return reals; }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        auto* y = reinterpret_cast<double*>(samples);
        _mm256_storeu_pd(y, packed.low);
        _mm256_storeu_pd(y + 4, packed.high);
    }
};

template <>
struct Packing<std::int32_t> {
    using Packed = __m256i;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        return _mm256_set_m128i(truncateFour(reals.high), truncateFour(reals.low));
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples), packed);
    }
};

template <>
struct Packing<std::int16_t> {
    using Packed = __m128i;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        const __m128i low = lowBitsSigned<16>(truncateFour(reals.low));
        const __m128i high = lowBitsSigned<16>(truncateFour(reals.high));
        return _mm_packs_epi32(low, high);
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), packed);
    }
};

template <>
struct Packing<std::int8_t> {
    using Packed = __m128i;  // the low eight bytes
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        const __m128i low = lowBitsSigned<8>(truncateFour(reals.low));
        const __m128i high = lowBitsSigned<8>(truncateFour(reals.high));
        const __m128i words = _mm_packs_epi32(low, high);
        return _mm_packs_epi16(words, words);
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples), packed);
    }
};

template <>
struct Packing<float> {
    using Packed = __m256;
    VORLANIX_AVX2_INLINE static Packed pack(Eight reals)
    {
        return _mm256_set_m128(_mm256_cvtpd_ps(reals.high), _mm256_cvtpd_ps(reals.low));
    }
    VORLANIX_AVX2_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm256_storeu_ps(reinterpret_cast<float*>(samples), packed);
    }
};

template <class T>
VORLANIX_AVX2_INLINE void storeEight(unsigned char* samples, Eight reals)
{
    Packing<T>::store(samples, Packing<T>::pack(reals));
}

// The conversion of PinEncodings.h that matches each encoding, for the last samples.
template <class T>
T convertOne(double x);
template <>
inline double convertOne<double>(double x) { return x; }
template <>
inline std::int32_t convertOne<std::int32_t>(double x) { return truncateToInt32(x); }
template <>
inline std::int16_t convertOne<std::int16_t>(double x) { return truncateToInt16(x); }
template <>
inline std::int8_t convertOne<std::int8_t>(double x) { return truncateToInt8(x); }
template <>
inline float convertOne<float>(double x) { return roundToFloat32(x); }

template <class T>
VORLANIX_AVX2 void gainFrom(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    if (gain != gain) {
        gainFromWithNanGain<T>(work, samples, count, gain);
        return;
    }
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const Eight x = loadEight<T>(samples + sizeof(T) * static_cast<std::size_t>(j));
        _mm256_storeu_pd(work + j, _mm256_mul_pd(g, x.low));
        _mm256_storeu_pd(work + j + 4, _mm256_mul_pd(g, x.high));
    }
    for (; j < count; ++j) {
        work[j] = gain * static_cast<double>(loadSample<T>(samples, j));
    }
}

template <class T>
VORLANIX_AVX2 void storeAs(unsigned char* samples, const double* work, std::int32_t count)
{
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        storeEight<T>(samples + sizeof(T) * static_cast<std::size_t>(j),
                      {_mm256_loadu_pd(work + j), _mm256_loadu_pd(work + j + 4)});
    }
    for (; j < count; ++j) {
        storeSample<T>(samples, j, convertOne<T>(work[j]));
    }
}

// Each step loads its eight input samples before it stores anything, so an output that starts where the
// input starts receives the same as one apart from it.
template <class T>
VORLANIX_AVX2 void through(double* work, unsigned char* samples, const unsigned char* input, std::int32_t count,
                           double gain)
{
    if (gain != gain) {
        // Each sample is read before it is written, so an output that starts where the input starts
        // receives the same as one apart from it.
        for (std::int32_t j = 0; j < count; ++j) {
            const double y = productWithNanGain(gain, static_cast<double>(loadSample<T>(input, j)));
            work[j] = y;
            storeSample<T>(samples, j, convertOne<T>(y));
        }
        return;
    }
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const std::size_t at = sizeof(T) * static_cast<std::size_t>(j);
        const Eight x = loadEight<T>(input + at);
        const Eight y = {_mm256_mul_pd(g, x.low), _mm256_mul_pd(g, x.high)};
        _mm256_storeu_pd(work + j, y.low);
        _mm256_storeu_pd(work + j + 4, y.high);
        storeEight<T>(samples + at, y);
    }
    for (; j < count; ++j) {
        const double y = gain * static_cast<double>(loadSample<T>(input, j));
        work[j] = y;
        storeSample<T>(samples, j, convertOne<T>(y));
    }
}

// One step of fan: the eight samples from `j`, loaded before anything is stored, converted once for all
// the outputs.
template <class T>
VORLANIX_AVX2_INLINE void fanEight(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                   const unsigned char* input, std::int32_t j, __m256d g)
{
    const std::size_t at = sizeof(T) * static_cast<std::size_t>(j);
    const Eight x = loadEight<T>(input + at);
    const Eight y = {_mm256_mul_pd(g, x.low), _mm256_mul_pd(g, x.high)};
    _mm256_storeu_pd(work + j, y.low);
    _mm256_storeu_pd(work + j + 4, y.high);
    const typename Packing<T>::Packed packed = Packing<T>::pack(y);
    for (std::int32_t r = 0; r < outputCount; ++r) Packing<T>::store(outputs[r] + at, packed);
}

// The samples of fan from `j` to `count`, one by one.
template <class T>
VORLANIX_AVX2_INLINE void fanRest(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                  const unsigned char* input, std::int32_t j, std::int32_t count, double gain)
{
    for (; j < count; ++j) {
        const double y = gain * static_cast<double>(loadSample<T>(input, j));
        work[j] = y;
        const T sample = convertOne<T>(y);
        for (std::int32_t r = 0; r < outputCount; ++r) storeSample<T>(outputs[r], j, sample);
    }
}

// As through, to every output: each step loads its eight input samples before it stores anything, and
// converts them once for all the outputs.
template <class T>
VORLANIX_AVX2 void fan(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                       const unsigned char* input, std::int32_t count, double gain)
{
    if (gain != gain) {
        for (std::int32_t j = 0; j < count; ++j) {
            const double y = productWithNanGain(gain, static_cast<double>(loadSample<T>(input, j)));
            work[j] = y;
            const T sample = convertOne<T>(y);
            for (std::int32_t r = 0; r < outputCount; ++r) storeSample<T>(outputs[r], j, sample);
        }
        return;
    }
    const __m256d g = _mm256_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 8 <= count; j += 8) fanEight<T>(work, outputs, outputCount, input, j, g);
    fanRest<T>(work, outputs, outputCount, input, j, count, gain);
}

#define VORLANIX_AVX512 __attribute__((target("avx2,avx512f")))
#define VORLANIX_AVX512_INLINE __attribute__((target("avx2,avx512f"), always_inline)) inline

// As fan<double>, eight reals per register. Steps of four registers load all of their input before they
// store anything, as a short copy does, so that fewer loads wait on an earlier store to an output whose
// address the processor cannot yet tell apart from the input's (the low 12 bits alike).
VORLANIX_AVX512 void fanReals512(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                 const unsigned char* input, std::int32_t count, double gain)
{
    if (gain != gain) {
        fan<double>(work, outputs, outputCount, input, count, gain);  // its NaN-gain loop, sample by sample
        return;
    }
    const __m512d g = _mm512_set1_pd(gain);
    const auto* x = reinterpret_cast<const double*>(input);
    std::int32_t j = 0;
    for (; j + 32 <= count; j += 32) {
        const __m512d p0 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        const __m512d p1 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 8));
        const __m512d p2 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 16));
        const __m512d p3 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 24));
        _mm512_storeu_pd(work + j, p0);
        _mm512_storeu_pd(work + j + 8, p1);
        _mm512_storeu_pd(work + j + 16, p2);
        _mm512_storeu_pd(work + j + 24, p3);
        for (std::int32_t r = 0; r < outputCount; ++r) {
            auto* y = reinterpret_cast<double*>(outputs[r]) + j;
            _mm512_storeu_pd(y, p0);
            _mm512_storeu_pd(y + 8, p1);
            _mm512_storeu_pd(y + 16, p2);
            _mm512_storeu_pd(y + 24, p3);
        }
    }
    for (; j + 8 <= count; j += 8) {
        const __m512d product = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        _mm512_storeu_pd(work + j, product);
        for (std::int32_t r = 0; r < outputCount; ++r) {
            _mm512_storeu_pd(reinterpret_cast<double*>(outputs[r] + sizeof(double) * static_cast<std::size_t>(j)),
                             product);
        }
    }
    for (; j < count; ++j) {
        const double product = gain * loadSample<double>(input, j);
        work[j] = product;
        for (std::int32_t r = 0; r < outputCount; ++r) storeSample<double>(outputs[r], j, product);
    }
}

// Sixteen samples as reals, in two registers of eight.
struct Sixteen {
    __m512d low;
    __m512d high;
};

VORLANIX_AVX512_INLINE Sixteen realsOfSixteen(__m512i lanes)
{
    return {_mm512_cvtepi32_pd(_mm512_castsi512_si256(lanes)), _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(lanes, 1))};
}

template <class T>
Sixteen loadSixteen(const unsigned char* samples);

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<std::int32_t>(const unsigned char* samples)
{
    return realsOfSixteen(_mm512_loadu_si512(samples));
}

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<std::int16_t>(const unsigned char* samples)
{
    return realsOfSixteen(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples))));
}

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<std::int8_t>(const unsigned char* samples)
{
    return realsOfSixteen(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples))));
}

template <>
VORLANIX_AVX512_INLINE Sixteen loadSixteen<float>(const unsigned char* samples)
{
    const __m512d lanes = _mm512_castps_pd(_mm512_loadu_ps(reinterpret_cast<const float*>(samples)));
    return {_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_castpd512_pd256(lanes))),
            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(lanes, 1)))};
}

// Sixteen reals truncated to 32-bit integers (cvttpd2dq, as truncateFour).
VORLANIX_AVX512_INLINE __m512i truncateSixteen(Sixteen reals)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(reals.low)), _mm512_cvttpd_epi32(reals.high),
                              1);
}

// Sixteen reals in an encoding, converted once and stored to as many outputs as there are. The 16- and
// 8-bit samples keep the low bits of the 32-bit integers (vpmovdw, vpmovdb), as lowBitsSigned and the
// saturating packs do.
template <class T>
struct WidePacking;

template <>
struct WidePacking<std::int32_t> {
    using Packed = __m512i;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals) { return truncateSixteen(reals); }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm512_storeu_si512(samples, packed);
    }
};

template <>
struct WidePacking<std::int16_t> {
    using Packed = __m256i;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals) { return _mm512_cvtepi32_epi16(truncateSixteen(reals)); }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples), packed);
    }
};

template <>
struct WidePacking<std::int8_t> {
    using Packed = __m128i;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals) { return _mm512_cvtepi32_epi8(truncateSixteen(reals)); }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), packed);
    }
};

template <>
struct WidePacking<float> {
    using Packed = __m512;
    VORLANIX_AVX512_INLINE static Packed pack(Sixteen reals)
    {
        const __m256d low = _mm256_castps_pd(_mm512_cvtpd_ps(reals.low));
        const __m256d high = _mm256_castps_pd(_mm512_cvtpd_ps(reals.high));
        return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1));
    }
    VORLANIX_AVX512_INLINE static void store(unsigned char* samples, Packed packed)
    {
        _mm512_storeu_ps(reinterpret_cast<float*>(samples), packed);
    }
};

// As fan, sixteen samples per step, each step loading its input before it stores anything; a last step
// of eight samples as fan's, then sample by sample.
template <class T>
VORLANIX_AVX512 void fan512(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                            const unsigned char* input, std::int32_t count, double gain)
{
    if (gain != gain) {
        fan<T>(work, outputs, outputCount, input, count, gain);  // its NaN-gain loop, sample by sample
        return;
    }
    const __m512d g = _mm512_set1_pd(gain);
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const std::size_t at = sizeof(T) * static_cast<std::size_t>(j);
        const Sixteen x = loadSixteen<T>(input + at);
        const Sixteen y = {_mm512_mul_pd(g, x.low), _mm512_mul_pd(g, x.high)};
        _mm512_storeu_pd(work + j, y.low);
        _mm512_storeu_pd(work + j + 8, y.high);
        const typename WidePacking<T>::Packed packed = WidePacking<T>::pack(y);
        for (std::int32_t r = 0; r < outputCount; ++r) WidePacking<T>::store(outputs[r] + at, packed);
    }
    if (j + 8 <= count) {
        fanEight<T>(work, outputs, outputCount, input, j, _mm256_set1_pd(gain));
        j += 8;
    }
    fanRest<T>(work, outputs, outputCount, input, j, count, gain);
}

// As through<double>, eight reals per register, each step loading its input before it stores anything.
VORLANIX_AVX512 void throughReals512(double* work, unsigned char* samples, const unsigned char* input,
                                     std::int32_t count, double gain)
{
    if (gain != gain) {
        through<double>(work, samples, input, count, gain);  // its NaN-gain loop, sample by sample
        return;
    }
    const __m512d g = _mm512_set1_pd(gain);
    const auto* x = reinterpret_cast<const double*>(input);
    auto* y = reinterpret_cast<double*>(samples);
    std::int32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m512d p0 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        const __m512d p1 = _mm512_mul_pd(g, _mm512_loadu_pd(x + j + 8));
        _mm512_storeu_pd(work + j, p0);
        _mm512_storeu_pd(work + j + 8, p1);
        _mm512_storeu_pd(y + j, p0);
        _mm512_storeu_pd(y + j + 8, p1);
    }
    if (j + 8 <= count) {
        const __m512d product = _mm512_mul_pd(g, _mm512_loadu_pd(x + j));
        _mm512_storeu_pd(work + j, product);
        _mm512_storeu_pd(y + j, product);
        j += 8;
    }
    for (; j < count; ++j) {
        const double product = gain * loadSample<double>(input, j);
        work[j] = product;
        storeSample<double>(samples, j, product);
    }
}

// The AVX2 set with the loops that AVX-512F makes faster.
constexpr LoopSet withAvx512Loops(LoopSet set)
{
    set.throughReals = throughReals512;
    set.fanReals = fanReals512;
    set.fanInt32 = fan512<std::int32_t>;
    set.fanInt16 = fan512<std::int16_t>;
    set.fanInt8 = fan512<std::int8_t>;
    set.fanFloat32 = fan512<float>;
    return set;
}

constexpr LoopSet kAvx2Loops = {
    gainFrom<double>,
    gainFrom<std::int32_t>,
    gainFrom<std::int16_t>,
    gainFrom<std::int8_t>,
    gainFrom<float>,
    storeAs<std::int32_t>,
    storeAs<std::int16_t>,
    storeAs<std::int8_t>,
    storeAs<float>,
    through<double>,
    through<std::int32_t>,
    through<std::int16_t>,
    through<std::int8_t>,
    through<float>,
    fan<double>,
    fan<std::int32_t>,
    nullptr,  // 16- and 8-bit outputs: eight samples are too few bytes for a store to each output; the
    nullptr,  // first output's bytes are copied to the others instead
    fan<float>,
};

}  // namespace

const LoopSet kAvx2 = kAvx2Loops;
const LoopSet kAvx512 = withAvx512Loops(kAvx2Loops);

}  // namespace vorlanix::loops

#endif
