// The two baselines of the kernel benchmarks, compiled apart from the benchmark driver.
#pragma once

#include <cstdint>

#include "reference/ReferenceKernel.h"

namespace vorlanix::bench {

// The plain reference loop (reference/ReferenceKernel.h) as an out-of-line call.
std::int32_t referenceProcess(reference::GainEffectState& state, PinFormat** inputs, PinFormat** outputs);

// The traffic that any correct Process must move: every channel's block of 64-bit reals from its input to
// its work buffer, then from the work buffer to each output of the channel.
void copyFloor(double* const* work, const double* const* inputs, double* const* outputs, std::int32_t channels,
               std::int32_t repetitions, std::int32_t length);

}  // namespace vorlanix::bench
