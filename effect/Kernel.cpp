// The sample loops of Process and the order in which they run.
//
// The order that the host contract fixes is two passes: every input is read into its work buffer, then
// every work buffer is written to its outputs, channel after channel and repetition after repetition.
// When no output of a channel overlaps the input of a later channel, running each channel's input and
// outputs together leaves memory exactly as the two passes would. When, in addition, the channel's
// outputs start where its input starts or lie apart from it and from each other, the channel runs in
// stretches that stay in the first-level cache: a stretch of input into the work buffer, then the same
// stretch of the work buffer to every output. Every work-buffer element is still written.
//
// Each loop below converts one encoding, with no branch inside; which loop serves a pin is chosen once
// per pin and call.
#include "effect/Kernel.h"

#include <cstddef>
#include <cstring>

#include "effect/KernelLoops.h"
#include "effect/PropertyId.h"

namespace vorlanix {

namespace {

using loops::LoopSet;
using loops::Reader;
using loops::Writer;

// The encodings that bit 2 being clear lets act, in the order in which they act.
struct EncodingLoops {
    std::int32_t bit;
    std::int32_t width;  // bytes per sample
    Reader LoopSet::*read;
    Writer LoopSet::*write;  // null: the reals are copied
};

constexpr EncodingLoops kEncodingLoops[] = {
    {kTypeInt32, 4, &LoopSet::gainFromInt32, &LoopSet::storeInt32},
    {kTypeInt16, 2, &LoopSet::gainFromInt16, &LoopSet::storeInt16},
    {kTypeInt8, 1, &LoopSet::gainFromInt8, &LoopSet::storeInt8},
    {kTypeFloat32, 4, &LoopSet::gainFromFloat32, &LoopSet::storeFloat32},
    {kTypeFloat64, 8, &LoopSet::gainFromReals, nullptr},
};
constexpr std::int32_t kMostWriters = sizeof kEncodingLoops / sizeof kEncodingLoops[0];

// Samples per stretch of a fused channel: a stretch of the work buffer and of each pin stays in the
// first-level cache between its input and its outputs.
constexpr std::int32_t kStretch = 256;

// Bytes of memory as addresses; an empty range is {0, 0} and overlaps nothing.
struct ByteRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};

constexpr ByteRange kNoBytes = {0, 0};

ByteRange bytesOf(const void* buffer, std::int32_t count, std::int32_t width)
{
    if (buffer == nullptr || count <= 0 || width <= 0) {
        return kNoBytes;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    return {begin, begin + static_cast<std::uintptr_t>(count) * static_cast<std::uintptr_t>(width)};
}

bool overlap(ByteRange a, ByteRange b) { return a.begin < b.end && b.begin < a.end; }

// Apart, or starting at the same byte (the same elements then meet in the same order).
bool apartOrAligned(ByteRange a, ByteRange b) { return !overlap(a, b) || a.begin == b.begin; }

// A pin's sample count as far as it can be honoured: negative counts read as 0, and no pin is read or
// written beyond the work-buffer length.
std::int32_t usableCount(std::int32_t sampleCount, std::int32_t length)
{
    return sampleCount < 0 ? 0 : (sampleCount > length ? length : sampleCount);
}

// What one channel does in this call: the loop that fills its work buffer (none when the input names no
// encoding) and the loops that write its outputs, in turn.
struct ChannelPlan {
    Reader read;
    const unsigned char* input;
    std::int32_t inputCount;
    std::int32_t inputWidth;  // bytes per sample read; 0 for silence
    ByteRange inputBytes;
    Writer writers[kMostWriters];
    std::int32_t writerCount;
    std::int32_t outputWidth;  // the widest encoding that writes
};

ChannelPlan planChannel(const LoopSet& set, const PinFormat& pin, std::int32_t length, bool muted)
{
    ChannelPlan plan{};
    plan.input = static_cast<const unsigned char*>(pin.buffer);
    plan.inputCount = usableCount(pin.sampleCount, length);
    const std::int32_t flags = pin.typeFlags;
    std::int32_t inputWidth = 0;
    if ((flags & kTypeNative) != 0) {
        plan.read = set.gainFromReals;
        inputWidth = 8;
        plan.writers[plan.writerCount++] = muted ? loops::storeZeros : loops::copyReals;
        plan.outputWidth = 8;
    } else {
        for (const EncodingLoops& encoding : kEncodingLoops) {
            if ((flags & encoding.bit) == 0) continue;
            // Each bit that is set rewrites the whole work buffer, so only the last one's reading counts.
            plan.read = set.*encoding.read;
            inputWidth = encoding.width;
            plan.writers[plan.writerCount++] = encoding.write != nullptr ? set.*encoding.write : loops::copyReals;
            plan.outputWidth = encoding.width > plan.outputWidth ? encoding.width : plan.outputWidth;
        }
    }
    if (plan.input == nullptr) {
        plan.read = loops::silence;  // whatever the encoding
    } else if (plan.read != nullptr) {
        plan.inputWidth = inputWidth;
        plan.inputBytes = bytesOf(plan.input, plan.inputCount, inputWidth);
    }
    return plan;
}

struct OutputPin {
    unsigned char* samples;
    std::int32_t count;
    ByteRange bytes;
};

OutputPin outputPin(const PinFormat& pin, const ChannelPlan& plan, std::int32_t length)
{
    const std::int32_t count = usableCount(pin.sampleCount, length);
    const bool written = plan.writerCount > 0 && pin.buffer != nullptr;
    return {static_cast<unsigned char*>(pin.buffer), written ? count : 0,
            written ? bytesOf(pin.buffer, count, plan.outputWidth) : kNoBytes};
}

void readChannel(const ChannelPlan& plan, double* work, double gain)
{
    if (plan.read != nullptr) plan.read(work, plan.input, plan.inputCount, gain);
}

void writeChannel(const ChannelPlan& plan, const OutputPin& pin, const double* work)
{
    if (pin.count <= 0) return;
    // Each encoding bit that is set writes in turn over the start of the same buffer.
    for (std::int32_t w = 0; w < plan.writerCount; ++w) plan.writers[w](pin.samples, work, pin.count);
}

// The stretches of one channel whose outputs meet its input, and each other, only element for element.
void runFused(const ChannelPlan& plan, const OutputPin* pins, std::int32_t pinCount, double* work, double gain)
{
    const Writer write = plan.writers[0];
    std::int32_t longest = plan.inputCount;
    for (std::int32_t r = 0; r < pinCount; ++r) longest = pins[r].count > longest ? pins[r].count : longest;
    for (std::int32_t start = 0; start < longest; start += kStretch) {
        const std::int32_t reading = plan.inputCount - start < kStretch ? plan.inputCount - start : kStretch;
        if (reading > 0 && plan.read != nullptr) {
            plan.read(work + start, plan.input + static_cast<std::ptrdiff_t>(start) * plan.inputWidth, reading, gain);
        }
        for (std::int32_t r = 0; r < pinCount; ++r) {
            const std::int32_t writing = pins[r].count - start < kStretch ? pins[r].count - start : kStretch;
            if (writing > 0) {
                write(pins[r].samples + static_cast<std::ptrdiff_t>(start) * plan.outputWidth, work + start, writing);
            }
        }
    }
}

bool fusable(const ChannelPlan& plan, const OutputPin* pins, std::int32_t pinCount)
{
    if (plan.writerCount != 1) return false;
    for (std::int32_t r = 0; r < pinCount; ++r) {
        if (!apartOrAligned(pins[r].bytes, plan.inputBytes)) return false;
        for (std::int32_t s = 0; s < r; ++s) {
            if (!apartOrAligned(pins[r].bytes, pins[s].bytes)) return false;
        }
    }
    return true;
}

// Whether an output overlaps the input of a channel after its own, which the two passes would still
// read after writing that output. Outputs in channel order, `repetitions` per channel. Most layouts are
// settled by the hull of the later inputs; only an output inside it is compared input by input.
bool outputMeetsLaterInput(const ChannelPlan* plans, const OutputPin* pins, std::int32_t channels,
                           std::int32_t repetitions)
{
    ByteRange later = kNoBytes;  // hull of the inputs of channels after c
    for (std::int32_t c = channels - 2; c >= 0; --c) {
        const ByteRange next = plans[c + 1].inputBytes;
        if (next.end > next.begin) {
            later.begin = later.end > later.begin && later.begin < next.begin ? later.begin : next.begin;
            later.end = later.end > next.end ? later.end : next.end;
        }
        for (std::int32_t r = 0; r < repetitions; ++r) {
            const ByteRange out = pins[c * repetitions + r].bytes;
            if (!overlap(out, later)) continue;
            for (std::int32_t d = c + 1; d < channels; ++d) {
                if (overlap(out, plans[d].inputBytes)) return true;
            }
        }
    }
    return false;
}

}  // namespace

void processGainBlock(const GainBlock& block)
{
    const std::int32_t channels = block.channels;
    const std::int32_t repetitions = block.repetitions;
    const LoopSet& set = loops::bestLoops();
    ChannelPlan plans[kMaxChannels];
    OutputPin pins[kMaxChannels];  // in channel order: channel c's repetition r at c * repetitions + r
    for (std::int32_t c = 0; c < channels; ++c) {
        plans[c] = planChannel(set, *block.inputs[c], block.length, block.muted);
        for (std::int32_t r = 0; r < repetitions; ++r) {
            pins[c * repetitions + r] = outputPin(*block.outputs[r * channels + c], plans[c], block.length);
        }
    }

    if (outputMeetsLaterInput(plans, pins, channels, repetitions)) {
        for (std::int32_t c = 0; c < channels; ++c) readChannel(plans[c], block.work[c], block.gains[c]);
        for (std::int32_t c = 0; c < channels; ++c) {
            for (std::int32_t r = 0; r < repetitions; ++r) {
                writeChannel(plans[c], pins[c * repetitions + r], block.work[c]);
            }
        }
        return;
    }

    for (std::int32_t c = 0; c < channels; ++c) {
        const OutputPin* channelPins = pins + c * repetitions;
        if (fusable(plans[c], channelPins, repetitions)) {
            runFused(plans[c], channelPins, repetitions, block.work[c], block.gains[c]);
        } else {
            readChannel(plans[c], block.work[c], block.gains[c]);
            for (std::int32_t r = 0; r < repetitions; ++r) writeChannel(plans[c], channelPins[r], block.work[c]);
        }
    }
}

}  // namespace vorlanix
