// The sample loops of Process: every channel's input times its gain into the channel's work buffer, and
// every work buffer to the outputs of its channel in the encoding of the channel's input pin.
#pragma once

#include <cstdint>

#include "effect/KernelPlan.h"
#include "host/PinFormat.h"

namespace vorlanix {

// One call of Process, its arrays already checked: neither array is null, and every work buffer holds
// `length` reals. A record pointer may still be null: the block then writes nothing.
struct GainBlock {
    PinFormat* const* inputs;   // shape.channels records
    PinFormat* const* outputs;  // shape.channels * shape.repetitions records, k = r * channels + c
    double* const* work;        // shape.channels buffers
    const double* gains;        // shape.channels gains, worked out before any sample is touched
    BlockShape shape;
    LayoutMemo* memo;           // the effect's: the last block's plan, brought up to date by the call
};

// Runs the block with the result of the two-pass order (every input read before any output is
// written), bit for bit; with a null record pointer among the block's, it touches nothing. When no output overlaps an input that is still to be read, the passes are fused
// channel by channel and in cache-sized stretches.
void processGainBlock(const GainBlock& block);

}  // namespace vorlanix
