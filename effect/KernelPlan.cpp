// The plan of a block: what its pins make of the sample loops, channel by channel and output by output,
// and the order in which the channels can run and still leave memory as the two passes would (Kernel.cpp
// runs it).
//
// Each loop converts one encoding, with no branch inside. Which loops serve a pin follows from its
// encoding bits by a table that is worked out when the module is loaded.
#include "effect/KernelPlan.h"

#include <bit>
#include <cstddef>

#include "effect/Kernel.h"

namespace vorlanix {

namespace {

using loops::Fan;
using loops::LoopSet;
using loops::Reader;
using loops::Through;
using loops::Writer;

// The encodings that bit 2 being clear lets act, in the order in which they act.
struct EncodingLoops {
    std::int32_t bit;
    std::int32_t width;  // bytes per sample
    Reader LoopSet::*read;
    Writer LoopSet::*write;  // null: the reals are copied
    Through LoopSet::*through;
    Fan LoopSet::*fan;
};

constexpr EncodingLoops kEncodingLoops[] = {
    {kTypeInt32, 4, &LoopSet::gainFromInt32, &LoopSet::storeInt32, &LoopSet::throughInt32, &LoopSet::fanInt32},
    {kTypeInt16, 2, &LoopSet::gainFromInt16, &LoopSet::storeInt16, &LoopSet::throughInt16, &LoopSet::fanInt16},
    {kTypeInt8, 1, &LoopSet::gainFromInt8, &LoopSet::storeInt8, &LoopSet::throughInt8, &LoopSet::fanInt8},
    {kTypeFloat32, 4, &LoopSet::gainFromFloat32, &LoopSet::storeFloat32, &LoopSet::throughFloat32,
     &LoopSet::fanFloat32},
    {kTypeFloat64, 8, &LoopSet::gainFromReals, nullptr, &LoopSet::throughReals, &LoopSet::fanReals},
};
static_assert(sizeof kEncodingLoops / sizeof kEncodingLoops[0] == kMostWriters);

// The longest block that a channel with several outputs runs in one sweep. Up to here the work buffer and
// the first output (32 KiB each as reals) stay in the second-level cache while the other outputs copy the
// first, one block-long copy each instead of one a stretch: the C library copies such lengths with string
// instructions that need not read an output's lines before writing them over, which the stores of the
// stretches must, and one sweep saves the stretches' calls. Over longer blocks the two buffers outgrow
// that cache. A fan-out loop, which stores into every output at once, is faster than the copies only
// within one stretch: over longer blocks its stores to many outputs outrun the first-level cache.
constexpr std::int32_t kLongestSweep = 16 * kStretch;

constexpr ByteRange kNoBytes = {0, 0};

ByteRange bytesOf(const void* buffer, std::int32_t count, std::int32_t width)
{
    if (buffer == nullptr || count <= 0 || width <= 0) {
        return kNoBytes;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    return {begin, begin + static_cast<std::uintptr_t>(count) * static_cast<std::uintptr_t>(width)};
}

// The same without a branch, where neither count nor width is negative and a null buffer has a width of 0.
ByteRange spanOf(const void* buffer, std::int32_t count, std::int32_t width)
{
    const auto size = static_cast<std::uintptr_t>(count) * static_cast<std::uintptr_t>(width);
    const std::uintptr_t begin = size != 0 ? reinterpret_cast<std::uintptr_t>(buffer) : 0;
    return {begin, begin + size};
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

// Bytes per sample that an input pin is read in: that of its native reals, else of the last encoding bit
// that is set (each one rewrites the whole work buffer, so only the last one's reading counts), else 0.
std::int32_t readWidth(std::int32_t flags)
{
    // By the position of the highest of the bits 4..64 that is set: none, -, -, 4, 8, 16, 32, 64.
    static constexpr std::int32_t kWidthByTopBit[8] = {0, 0, 0, 4, 2, 1, 4, 8};
    constexpr auto kEncodingBits = static_cast<unsigned>(kTypeInt32 | kTypeInt16 | kTypeInt8 | kTypeFloat32 |
                                                         kTypeFloat64);
    if ((flags & kTypeNative) != 0) return 8;
    return kWidthByTopBit[std::bit_width(static_cast<unsigned>(flags) & kEncodingBits)];
}

Recipe recipeFor(const LoopSet& set, std::int32_t flags, bool muted)
{
    Recipe recipe{};
    if ((flags & kTypeNative) != 0) {
        recipe.read = set.gainFromReals;
        recipe.writers[recipe.writerCount++] = muted ? loops::storeZeros : loops::copyReals;
        recipe.through = muted ? nullptr : set.throughReals;
        recipe.fan = muted ? nullptr : set.fanReals;
        recipe.outputWidth = 8;
    } else {
        for (const EncodingLoops& encoding : kEncodingLoops) {
            if ((flags & encoding.bit) == 0) continue;
            recipe.read = set.*encoding.read;
            recipe.writers[recipe.writerCount++] = encoding.write != nullptr ? set.*encoding.write : loops::copyReals;
            recipe.through = recipe.writerCount == 1 ? set.*encoding.through : nullptr;  // a single encoding only
            recipe.fan = recipe.writerCount == 1 ? set.*encoding.fan : nullptr;
            recipe.outputWidth = encoding.width > recipe.outputWidth ? encoding.width : recipe.outputWidth;
        }
    }
    recipe.inputWidth = readWidth(flags);
    recipe.copiesConverted = recipe.writerCount == 1 && recipe.writers[0] != loops::storeZeros;
    return recipe;
}

// The bits that choose a recipe (native and the five encodings), as an index.
constexpr std::int32_t kRecipeCount = 64;
std::int32_t recipeIndex(std::int32_t flags) { return (flags >> 1) & (kRecipeCount - 1); }

struct RecipeTable {
    Recipe byFlags[2][kRecipeCount];  // [muted][recipeIndex(flags)]
};

RecipeTable recipesFor(const LoopSet& set)
{
    RecipeTable table{};
    for (std::int32_t muted = 0; muted < 2; ++muted) {
        for (std::int32_t index = 0; index < kRecipeCount; ++index) {
            table.byFlags[muted][index] = recipeFor(set, index << 1, muted != 0);
        }
    }
    return table;
}

// Worked out once, when the module is loaded, for the loops that this processor runs. A namespace-scope
// constant is initialised at load time without a guard (a function-local static would need one, and its
// runtime brings in the C++ exception machinery and an emergency pool that outlives an unload).
const RecipeTable kRecipes = recipesFor(loops::chooseLoops());

// Fills `plan` in place and gives the bytes that the input is read from.
ByteRange planChannel(ChannelPlan& plan, const Recipe* recipes, const PinFormat& pin, std::int32_t length)
{
    const Recipe* recipe = &recipes[recipeIndex(pin.typeFlags)];
    const auto* input = static_cast<const unsigned char*>(pin.buffer);
    const bool present = input != nullptr;
    const std::int32_t inputCount = usableCount(pin.sampleCount, length);
    const std::int32_t inputWidth = present ? recipe->inputWidth : 0;
    const ByteRange inputBytes = spanOf(input, inputCount, inputWidth);
    plan.recipe = recipe;
    plan.read = present ? recipe->read : loops::silence;  // no buffer: silence, whatever the encoding
    plan.through = present ? recipe->through : nullptr;
    plan.fan = present ? recipe->fan : nullptr;
    plan.input = input;
    plan.inputCount = inputCount;
    plan.inputWidth = inputWidth;
    plan.inputBytes = inputBytes;
    return inputBytes;
}

OutputPin outputPin(const PinFormat& pin, const Recipe& recipe, std::int32_t length)
{
    const std::int32_t count = usableCount(pin.sampleCount, length);
    const bool written = recipe.writerCount > 0 && pin.buffer != nullptr;
    return {static_cast<unsigned char*>(pin.buffer), written ? count : 0,
            written ? bytesOf(pin.buffer, count, recipe.outputWidth) : kNoBytes};
}

bool fusable(const ChannelPlan& plan, const OutputPin* pins, std::int32_t pinCount)
{
    if (plan.recipe->writerCount != 1) return false;
    for (std::int32_t r = 0; r < pinCount; ++r) {
        if (!apartOrAligned(pins[r].bytes, plan.inputBytes)) return false;
        for (std::int32_t s = 0; s < r; ++s) {
            if (!apartOrAligned(pins[r].bytes, pins[s].bytes)) return false;
        }
    }
    return true;
}

// A channel with a one-sweep loop whose outputs that are written all cover the samples of its input,
// apart from it and from each other or starting where they start, with a single output or in a block of
// at most kLongestSweep samples: one sweep over the whole block fills the work buffer and the outputs, as
// the stretch would (a fan-out loop all of them within one stretch; else the first, and every further
// output then takes a copy of its bytes, the input being read by then). An output that starts where an
// earlier one starts receives the same bytes and is left out.
bool planSweep(const ChannelPlan& plan, const OutputPin* pins, std::int32_t pinCount, SweepPlan& sweep,
               unsigned char** outputs)
{
    if (plan.through == nullptr || !plan.recipe->copiesConverted || pins[0].count != plan.inputCount) return false;
    if (pinCount == 1) {
        if (!apartOrAligned(pins[0].bytes, plan.inputBytes)) return false;
        outputs[0] = pins[0].samples;
        sweep = {nullptr, plan.through, plan.input, 0, plan.inputCount, 1};
        return true;
    }
    if (plan.inputCount > kLongestSweep || !fusable(plan, pins, pinCount)) return false;
    std::int32_t distinct = 1;
    outputs[0] = pins[0].samples;
    for (std::int32_t r = 1; r < pinCount; ++r) {
        if (pins[r].count == 0) continue;
        if (pins[r].count != plan.inputCount) return false;
        bool held = false;
        for (std::int32_t t = 0; t < distinct; ++t) held = held || outputs[t] == pins[r].samples;
        if (!held) outputs[distinct++] = pins[r].samples;
    }
    const bool fans = distinct > 1 && plan.fan != nullptr && plan.inputCount <= kStretch;
    sweep = {fans ? plan.fan : nullptr, plan.through, plan.input,
             static_cast<std::size_t>(plan.inputCount) * static_cast<std::size_t>(plan.recipe->outputWidth),
             plan.inputCount, distinct};
    return true;
}

// Whether one of a channel's outputs overlaps the input of a later channel, which the two passes would
// still read after writing that output. Most layouts are settled by the hull of the later inputs; only
// an output inside it is compared input by input.
bool meetsLaterInput(const OutputPin* pins, std::int32_t pinCount, const ChannelPlan* plans, ByteRange laterHull,
                     std::int32_t firstLater, std::int32_t channels)
{
    for (std::int32_t r = 0; r < pinCount; ++r) {
        if (!overlap(pins[r].bytes, laterHull)) continue;
        for (std::int32_t d = firstLater; d < channels; ++d) {
            if (overlap(pins[r].bytes, plans[d].inputBytes)) return true;
        }
    }
    return false;
}

// The hull of the bytes that some channels read, as the least begin and the greatest end of those that
// are not empty; with none it is {greatest address, 0}, which overlaps nothing.
constexpr ByteRange kEmptyHull = {~std::uintptr_t{0}, 0};

ByteRange hullWith(ByteRange hull, ByteRange range)
{
    const std::uintptr_t begin = range.end != range.begin ? range.begin : ~std::uintptr_t{0};
    return {begin < hull.begin ? begin : hull.begin, range.end > hull.end ? range.end : hull.end};
}

#if VORLANIX_WIDE_RECORD_COMPARISON

PinSeen seen(const PinFormat& pin)
{
    PinSeen record{};
    record.buffer = pin.buffer;
    record.typeFlags = pin.typeFlags;
    record.sampleCount = pin.sampleCount;
    return record;
}
#else
PinSeen seen(const PinFormat& pin) { return {pin.buffer, pin.typeFlags, pin.sampleCount}; }
#endif

}  // namespace

[[gnu::noinline]] void planBlock(const GainBlock& block, LayoutMemo& memo)
{
    const std::int32_t channels = block.shape.channels;
    const std::int32_t repetitions = block.shape.repetitions;
    const std::int32_t length = block.shape.length;
    const Recipe* recipes = kRecipes.byFlags[block.shape.muted != 0 ? 1 : 0];

    // Every channel's plan, and the hull of the bytes that the channels after each one read.
    ByteRange laterHulls[kMaxChannels];
    ByteRange hull = kEmptyHull;
    for (std::int32_t c = channels - 1; c >= 0; --c) {
        laterHulls[c] = hull;
        memo.inputs[c] = seen(*block.inputs[c]);
        hull = hullWith(hull, planChannel(memo.plans[c], recipes, *block.inputs[c], length));
    }
    for (std::int32_t c = 0; c < channels; ++c) {
        std::int32_t span = memo.plans[c].inputCount;
        for (std::int32_t r = 0; r < repetitions; ++r) {
            const std::int32_t k = r * channels + c;
            memo.outputs[k] = seen(*block.outputs[k]);
            const OutputPin pin = outputPin(*block.outputs[k], *memo.plans[c].recipe, length);
            memo.pins[c * repetitions + r] = pin;
            span = pin.count > span ? pin.count : span;
        }
        memo.spans[c] = span;
    }

    // Outputs apart from the hull of the later inputs settle a channel at once; one within it is compared
    // input by input.
    std::int32_t meeting = channels;
    bool sweepsOnly = true;
    for (std::int32_t c = 0; c < channels; ++c) {
        const OutputPin* pins = &memo.pins[c * repetitions];  // the outputs of the channel, by repetition
        if (meetsLaterInput(pins, repetitions, memo.plans, laterHulls[c], c + 1, channels)) {
            meeting = c;
            break;
        }
        const ChannelPlan& channel = memo.plans[c];
        memo.runs[c] = planSweep(channel, pins, repetitions, memo.sweeps[c], &memo.sweepOutputs[c * repetitions])
                           ? ChannelRun::OneSweep
                       : fusable(channel, pins, repetitions) ? ChannelRun::Stretches
                                                             : ChannelRun::InputThenOutputs;
        sweepsOnly = sweepsOnly && memo.runs[c] == ChannelRun::OneSweep;
    }
    memo.firstMeeting = meeting;
    memo.sweepsOnly = sweepsOnly && meeting == channels;
    memo.shape = block.shape;
}

}  // namespace vorlanix
