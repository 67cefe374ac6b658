// The two baselines of the kernel benchmarks, in an object of their own apart from the benchmark driver,
// compiled as a first implementation would be (-O2): the reference loop as an out-of-line call, and the
// copy floor.
#include "bench/Baselines.h"

#include <cstring>

namespace vorlanix::bench {

std::int32_t referenceProcess(reference::GainEffectState& state, PinFormat** inputs, PinFormat** outputs)
{
    return reference::process(state, inputs, outputs);
}

void copyFloor(double* const* work, const double* const* inputs, double* const* outputs, std::int32_t channels,
               std::int32_t repetitions, std::int32_t length)
{
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(double);
    for (std::int32_t c = 0; c < channels; ++c) {
        std::memcpy(work[c], inputs[c], bytes);
    }
    for (std::int32_t c = 0; c < channels; ++c) {
        for (std::int32_t r = 0; r < repetitions; ++r) {
            std::memcpy(outputs[r * channels + c], work[c], bytes);
        }
    }
}

}  // namespace vorlanix::bench
