// The loops that AVX-512F makes faster: the one-sweep and fan-out loops of 64-bit reals, eight reals per
// instruction, and the fan-out loops of the other encodings, sixteen samples per step. A block of reals
// through the work buffer to its outputs is bound by the number of loads and stores, which they halve,
// and a short block fanned out to several outputs by the instructions per output and step, of which a
// step of sixteen samples needs half as many (and 16- and 8-bit samples then fill a store of their own to
// each output). They go in a set that is otherwise the AVX2 one, used only when the processor reports
// AVX-512F.
#pragma once

#include <cstdint>

#include "effect/KernelLoops.h"

#if defined(VORLANIX_HAVE_AVX2_LOOPS)

#define VORLANIX_AVX512 __attribute__((target("avx2,avx512f")))

namespace vorlanix::loops::avx512 {

VORLANIX_AVX512 void throughReals512(double* work, unsigned char* samples, const unsigned char* input,
                                     std::int32_t count, double gain);
VORLANIX_AVX512 void fanReals512(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                                 const unsigned char* input, std::int32_t count, double gain);
// For 32-, 16- and 8-bit integers and 32-bit floats.
template <class T>
VORLANIX_AVX512 void fan512(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                            const unsigned char* input, std::int32_t count, double gain);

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

}  // namespace vorlanix::loops::avx512

#endif
