// The sample loops of every encoding: into the work buffer times a gain, and out of it. Each variant
// gives the same bits as the plain loops of PinEncodings.h, NaN payloads and signed zeros included;
// the variant is chosen once, for the processor that runs the module.
//
// Every product of the loops has at most one NaN operand, so that its bits do not hang on the operand
// order that the compiler or the instruction picks: a NaN gain never reaches a multiplication
// (productWithNanGain, in its own loop, which every variant shares).
#pragma once

#include <cstdint>

#include "effect/PinEncodings.h"

namespace vorlanix::loops {

// work[j] = gain * sample j, for j < count.
using Reader = void (*)(double* work, const unsigned char* samples, std::int32_t count, double gain);
// sample j = work[j] in the pin's encoding, for j < count.
using Writer = void (*)(unsigned char* samples, const double* work, std::int32_t count);

// work[j] = gain * input sample j, and output sample j = work[j] in the same encoding, for j < count, in one
// sweep. The output either lies apart from the input or starts where it starts.
using Through = void (*)(double* work, unsigned char* samples, const unsigned char* input, std::int32_t count,
                         double gain);

// work[j] = gain * input sample j, and sample j of every one of `outputCount` outputs = work[j] in the same
// encoding, for j < count, in one sweep. Each output either lies apart from the input and from the others
// or starts where the input or another output starts.
using Fan = void (*)(double* work, unsigned char* const* outputs, std::int32_t outputCount,
                     const unsigned char* input, std::int32_t count, double gain);

// work[j] = gain * sample j, for j < count, for a NaN gain. Every variant's readers hand a NaN gain to it.
template <class T>
void gainFromWithNanGain(double* work, const unsigned char* samples, std::int32_t count, double gain)
{
    for (std::int32_t j = 0; j < count; ++j) {
        work[j] = productWithNanGain(gain, static_cast<double>(loadSample<T>(samples, j)));
    }
}

// The reals themselves (64-bit reals out), and zeros (a muted native output).
void copyReals(unsigned char* samples, const double* work, std::int32_t count);
void storeZeros(unsigned char* samples, const double* work, std::int32_t count);
// The work buffer of an input pin without a buffer: silence.
void silence(double* work, const unsigned char* samples, std::int32_t count, double gain);

struct LoopSet {
    Reader gainFromReals;
    Reader gainFromInt32;
    Reader gainFromInt16;
    Reader gainFromInt8;
    Reader gainFromFloat32;
    Writer storeInt32;
    Writer storeInt16;
    Writer storeInt8;
    Writer storeFloat32;
    // Null where the set has none: the pin is then read and written in two sweeps.
    Through throughReals;
    Through throughInt32;
    Through throughInt16;
    Through throughInt8;
    Through throughFloat32;
    // Null where the set has none, and wherever it has no one-sweep loop.
    Fan fanReals;
    Fan fanInt32;
    Fan fanInt16;
    Fan fanInt8;
    Fan fanFloat32;
};

// Plain C++ loops, for every processor.
extern const LoopSet kPortable;

#if defined(__SSE2__)
// The truncating stores with SSE2's conversion, which gives -2147483648 for NaN and for every real
// whose truncation leaves the 32-bit range, as the contract requires.
extern const LoopSet kSse2;
#endif

#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define VORLANIX_HAVE_AVX2_LOOPS 1
// Four reals per instruction; only for processors that report AVX2.
extern const LoopSet kAvx2;
// The AVX2 set with the one-sweep and fan-out loops of 64-bit reals and the fan-out loops of the other
// encodings in AVX-512F; only for processors that report AVX-512F.
extern const LoopSet kAvx512;
#endif

// The fastest set that this processor runs. Asks the processor each time: the kernel asks once, when the
// module is loaded, and keeps what follows from the answer.
const LoopSet& chooseLoops();

}  // namespace vorlanix::loops
