// The sample loops with AVX2: eight samples per step, four reals per instruction. Only functions built
// for AVX2 live here, and the set is used only when the processor reports AVX2. The samples after the
// last whole step go through the plain conversions of PinEncodings.h, which give the same bits. The steps
// and loops that the AVX-512F loops share are in KernelLoopsAvx2.h; the AVX-512F set, this one with the
// loops of KernelLoopsAvx512.cpp, is made here from the same constant table.
#include "effect/KernelLoopsAvx2.h"
#include "effect/KernelLoopsAvx512.h"

#if defined(VORLANIX_HAVE_AVX2_LOOPS)

namespace vorlanix::loops {

namespace avx2 {

namespace {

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

}  // namespace avx2

const LoopSet kAvx2 = avx2::kAvx2Loops;
const LoopSet kAvx512 = avx512::withAvx512Loops(avx2::kAvx2Loops);

}  // namespace vorlanix::loops

#endif
