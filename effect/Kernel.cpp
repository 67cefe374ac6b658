// The sample loops of Process and the order in which they run.
//
// The order that the host contract fixes is two passes: every input is read into its work buffer, then
// every work buffer is written to its outputs, channel after channel and repetition after repetition.
// When no output of a channel overlaps the input of a later channel, running each channel's input and
// outputs together leaves memory exactly as the two passes would. When, in addition, the channel's
// outputs start where its input starts or lie apart from it and from each other, the channel runs in
// stretches that stay in the first-level cache: a stretch of input into the work buffer, then the same
// stretch of the work buffer to every output. A channel whose outputs all cover the samples of its input,
// with a single output or in a block of at most kLongestSweep samples, runs in one sweep over the whole
// block instead: into all of its outputs at once where the loops have a fan-out loop for the encoding and
// the block fits into one stretch, else into the first one, whose bytes the others then take. Every
// work-buffer element is still written.
//
// The work per call outside the sample loops is kept small, as it counts for short blocks: a block whose
// pin records are those of the block before runs from the plan worked out for that one, the records
// compared in one pass; the loops come from a table, ranges and their hulls are formed without branches,
// and the later inputs are compared one by one only with an output inside their hull. When every channel
// runs in one sweep, the sweeps are called one after another, with nothing else to tell apart.
//
// Each loop converts one encoding, with no branch inside. Which loops serve a pin follows from its
// encoding bits by a table that is worked out when the module is loaded.
#include "effect/Kernel.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "effect/KernelLoops.h"
#include "host/PropertyId.h"

// The pin records are compared 16 bytes at a time where pointers are 64-bit and SSE2 is there, and 32
// bytes at a time where the AVX2 loops are built and the processor has AVX2.
#if VORLANIX_WIDE_RECORD_COMPARISON
#include <emmintrin.h>
#endif
#if VORLANIX_WIDE_RECORD_COMPARISON && defined(VORLANIX_HAVE_AVX2_LOOPS)
#include <immintrin.h>
#define VORLANIX_AVX2_RECORD_COMPARISON 1
#else
#define VORLANIX_AVX2_RECORD_COMPARISON 0
#endif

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

// Samples per stretch of a fused channel: a stretch of the work buffer and of each pin stays in the
// first-level cache between its input and its outputs.
constexpr std::int32_t kStretch = 256;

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

// How many of `count` samples the stretch from `start` holds.
std::int32_t stretchAt(std::int32_t count, std::int32_t start)
{
    const std::int32_t left = count - start;
    return left <= 0 ? 0 : (left < kStretch ? left : kStretch);
}

OutputPin outputPin(const PinFormat& pin, const Recipe& recipe, std::int32_t length)
{
    const std::int32_t count = usableCount(pin.sampleCount, length);
    const bool written = recipe.writerCount > 0 && pin.buffer != nullptr;
    return {static_cast<unsigned char*>(pin.buffer), written ? count : 0,
            written ? bytesOf(pin.buffer, count, recipe.outputWidth) : kNoBytes};
}

void readChannel(const ChannelPlan& plan, double* work, double gain)
{
    if (plan.read != nullptr) plan.read(work, plan.input, plan.inputCount, gain);
}

void writeChannel(const Recipe& recipe, const OutputPin& pin, const double* work)
{
    if (pin.count <= 0) return;
    // Each encoding bit that is set writes in turn over the start of the same buffer.
    for (std::int32_t w = 0; w < recipe.writerCount; ++w) recipe.writers[w](pin.samples, work, pin.count);
}

// One stretch, from `start`, of a channel whose outputs meet its input, and each other, only element for
// element. Where the first output and the input cover the same samples, one sweep reads, fills the work
// buffer and writes that output.
//
// Every output of the channel receives the same bytes for the same samples, so an output after the first
// copies those that an earlier one received in this stretch and converts only the samples beyond them.
// The outputs lie apart or start at the same byte, and one that starts where another starts receives the
// same bytes, so the bytes copied are still those that their conversion gave.
void runStretch(const ChannelPlan& plan, const OutputPin* pins, std::int32_t pinCount, double* work, double gain,
                std::int32_t start)
{
    const Writer write = plan.recipe->writers[0];
    const std::int32_t width = plan.recipe->outputWidth;  // that of the input too: one encoding
    const Through through = plan.through;
    const std::int32_t reading = stretchAt(plan.inputCount, start);
    const std::int32_t first = stretchAt(pins[0].count, start);
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(start) * width;
    // The output whose bytes of this stretch the later ones copy, and how many samples it holds; none
    // (0 samples) where the reals are copied from the work buffer as they are.
    const unsigned char* written = nullptr;
    std::int32_t writtenCount = 0;
    const bool copies = plan.recipe->copiesConverted;
    std::int32_t r = 0;
    // Only while both buffers reach this stretch: no address is formed beyond either (nor from a null
    // buffer, whose count is 0).
    if (through != nullptr && reading > 0 && first > 0) {
        const std::int32_t writing = first;
        const std::int32_t both = reading < writing ? reading : writing;
        through(work + start, pins[0].samples + at, plan.input + at, both, gain);
        const std::ptrdiff_t after = static_cast<std::ptrdiff_t>(start + both) * width;
        if (reading > both) plan.read(work + start + both, plan.input + after, reading - both, gain);
        if (writing > both) write(pins[0].samples + after, work + start + both, writing - both);
        written = pins[0].samples + at;
        writtenCount = copies ? writing : 0;
        r = 1;
    } else if (reading > 0 && plan.read != nullptr) {
        plan.read(work + start, plan.input + static_cast<std::ptrdiff_t>(start) * plan.inputWidth, reading, gain);
    }
    for (; r < pinCount; ++r) {
        const std::int32_t writing = stretchAt(pins[r].count, start);
        if (writing <= 0) continue;
        unsigned char* samples = pins[r].samples + at;
        if (writing == writtenCount) {  // the common case: the same samples as the output copied
            if (samples != written) std::memcpy(samples, written, static_cast<std::size_t>(writing) * static_cast<std::size_t>(width));
            continue;
        }
        const std::int32_t copied = writing < writtenCount ? writing : writtenCount;
        if (copied > 0 && samples != written) {
            std::memcpy(samples, written, static_cast<std::size_t>(copied) * static_cast<std::size_t>(width));
        }
        if (writing > copied) {
            write(samples + static_cast<std::ptrdiff_t>(copied) * width, work + start + copied, writing - copied);
        }
        if (copies && writing > writtenCount) {
            written = samples;
            writtenCount = writing;
        }
    }
}

// `span`: the most samples that the input or an output covers.
void runFused(const ChannelPlan& plan, const OutputPin* pins, std::int32_t pinCount, double* work, double gain,
              std::int32_t span)
{
    if (span <= kStretch) {  // a short block: one stretch
        runStretch(plan, pins, pinCount, work, gain, 0);
        return;
    }
    for (std::int32_t start = 0; start < span; start += kStretch) {
        runStretch(plan, pins, pinCount, work, gain, start);
    }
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
static_assert(offsetof(PinSeen, buffer) == offsetof(PinFormat, buffer) &&
              offsetof(PinSeen, typeFlags) == offsetof(PinFormat, typeFlags) &&
              offsetof(PinSeen, sampleCount) == offsetof(PinFormat, sampleCount) && offsetof(PinSeen, sampleCount) == 16 &&
              sizeof(PinSeen) == 32 && alignof(PinSeen) == 16 && sizeof(PinFormat) >= 32);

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

// Nonzero where the record differs from the one seen, without a branch.
std::uintptr_t differs(const PinSeen& seen, const PinFormat& pin)
{
    return (reinterpret_cast<std::uintptr_t>(seen.buffer) ^ reinterpret_cast<std::uintptr_t>(pin.buffer)) |
           static_cast<std::uint32_t>(seen.typeFlags ^ pin.typeFlags) |
           static_cast<std::uint32_t>(seen.sampleCount ^ pin.sampleCount);
}
#endif

static_assert(sizeof(BlockShape) == 16);

// Nonzero where two shapes differ, 8 bytes at a time.
std::uint64_t shapeDifference(const BlockShape& a, const BlockShape& b)
{
    std::uint64_t x[2];
    std::uint64_t y[2];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    return (x[0] ^ y[0]) | (x[1] ^ y[1]);
}

// What a look over the block's records finds: whether one is missing, and whether they are those of the
// memo's block, field for field, with the same shape.
struct RecordsSeen {
    bool missing;
    bool remembered;
};

// Nonzero where one of `count` records differs from the one seen; a missing record makes `missing` true
// and ends the look.
#if VORLANIX_WIDE_RECORD_COMPARISON
// A record's buffer and type bits lie in its first 16 bytes as in a PinSeen: one load each, the bytes
// after the type bits (not compared) masked off at the end.
std::uintptr_t difference(const PinSeen* seen, PinFormat* const* records, std::int32_t count, bool& missing)
{
    __m128i heads = _mm_setzero_si128();
    std::uint32_t counts = 0;
#pragma GCC unroll 2
    for (std::int32_t k = 0; k < count; ++k) {
        const PinFormat* record = records[k];
        if (record == nullptr) {
            missing = true;
            return 1;
        }
        heads = _mm_or_si128(heads, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(record)),
                                                  _mm_load_si128(reinterpret_cast<const __m128i*>(&seen[k]))));
        counts |= static_cast<std::uint32_t>(record->sampleCount ^ seen[k].sampleCount);
    }
    heads = _mm_and_si128(heads, _mm_set_epi32(0, -1, -1, -1));
    heads = _mm_or_si128(heads, _mm_unpackhi_epi64(heads, heads));
    return static_cast<std::uintptr_t>(_mm_cvtsi128_si64(heads)) | counts;
}
#else
std::uintptr_t difference(const PinSeen* seen, PinFormat* const* records, std::int32_t count, bool& missing)
{
    std::uintptr_t found = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const PinFormat* record = records[k];
        if (record == nullptr) {
            missing = true;
            return 1;
        }
        found |= differs(seen[k], *record);
    }
    return found;
}
#endif

// Every record looked at, in one pass over the inputs and one over the outputs, until one is missing.
RecordsSeen lookOverRecords(const GainBlock& block, const LayoutMemo& memo)
{
    bool missing = false;
    // The memo's arrays hold every pin there can be, so the comparison stays within them whatever its shape.
    std::uintptr_t found = difference(memo.inputs, block.inputs, block.shape.channels, missing);
    if (!missing) {
        found |= difference(memo.outputs, block.outputs, block.shape.channels * block.shape.repetitions, missing);
    }
    return {missing, (found | shapeDifference(memo.shape, block.shape)) == 0};
}

#if VORLANIX_AVX2_RECORD_COMPARISON
#define VORLANIX_AVX2_KERNEL __attribute__((target("avx2")))

// The same with AVX2: a record's 32 first bytes against those of its PinSeen, in one load, the bytes that
// are not compared masked off once at the end.
VORLANIX_AVX2_KERNEL bool differenceAvx2(__m256i& found, const PinSeen* seen, PinFormat* const* records,
                                         std::int32_t count)
{
#pragma GCC unroll 2
    for (std::int32_t k = 0; k < count; ++k) {
        const PinFormat* record = records[k];
        if (record == nullptr) return false;
        found = _mm256_or_si256(found, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(record)),
                                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&seen[k]))));
    }
    return true;
}

VORLANIX_AVX2_KERNEL RecordsSeen lookOverRecordsAvx2(const GainBlock& block, const LayoutMemo& memo)
{
    __m256i found = _mm256_setzero_si256();
    if (!differenceAvx2(found, memo.inputs, block.inputs, block.shape.channels) ||
        !differenceAvx2(found, memo.outputs, block.outputs, block.shape.channels * block.shape.repetitions)) {
        return {true, false};
    }
    // Bytes 0 to 11 (buffer and type bits) and 16 to 19 (sample count).
    const __m256i compared = _mm256_setr_epi32(-1, -1, -1, 0, -1, 0, 0, 0);
    const bool same = _mm256_testz_si256(found, compared) != 0;
    return {false, same && shapeDifference(memo.shape, block.shape) == 0};
}

// Whether this processor runs the AVX2 look, asked once, when the module is loaded.
const bool kAvx2Records = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

RecordsSeen lookOver(const GainBlock& block, const LayoutMemo& memo)
{
#if VORLANIX_AVX2_RECORD_COMPARISON
    if (kAvx2Records) return lookOverRecordsAvx2(block, memo);
#endif
    return lookOverRecords(block, memo);
}

// Works out the whole plan of the block into the memo: every channel's and every output's, the first
// channel whose output meets a later input, and how each channel before it runs.
[[gnu::noinline]] void plan(const GainBlock& block, LayoutMemo& memo)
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

// The whole of a channel at once: its outputs, covering the samples that the input covers, in one sweep
// within a stretch, or the first one and copies of it.
[[gnu::always_inline]] inline void runSweep(const SweepPlan& sweep, unsigned char* const* outputs, double* work,
                                            double gain)
{
    if (sweep.count <= 0) return;
    if (sweep.fan != nullptr) {
        sweep.fan(work, outputs, sweep.outputs, sweep.input, sweep.count, gain);
        return;
    }
    sweep.through(work, outputs[0], sweep.input, sweep.count, gain);
    for (std::int32_t t = 1; t < sweep.outputs; ++t) std::memcpy(outputs[t], outputs[0], sweep.bytes);
}

}  // namespace

void processGainBlock(const GainBlock& block)
{
    LayoutMemo& memo = *block.memo;
    const RecordsSeen records = lookOver(block, memo);
    if (records.missing) return;
    if (!records.remembered) plan(block, memo);

    const std::int32_t channels = block.shape.channels;
    const std::int32_t repetitions = block.shape.repetitions;
    const std::int32_t meeting = memo.firstMeeting;

    // The usual layout of a short block, with nothing else to tell apart channel by channel.
    if (memo.sweepsOnly) {
        // By pointers that step channel by channel, so that all that the loop keeps across the calls fits in
        // the registers that the calls preserve.
        const SweepPlan* sweep = memo.sweeps;
        const SweepPlan* const end = sweep + channels;
        unsigned char* const* outputs = memo.sweepOutputs;
        double* const* work = block.work;
        const double* gain = block.gains;
        for (; sweep != end; ++sweep, outputs += repetitions, ++work, ++gain) runSweep(*sweep, outputs, *work, *gain);
        return;
    }

    // Channel by channel, input and outputs together, up to the first channel whose output meets a later
    // input.
    for (std::int32_t c = 0; c < meeting; ++c) {
        const ChannelPlan& channel = memo.plans[c];
        const OutputPin* pins = &memo.pins[c * repetitions];  // the outputs of the channel, by repetition
        double* work = block.work[c];
        const double gain = block.gains[c];
        switch (memo.runs[c]) {
        case ChannelRun::OneSweep:
            runSweep(memo.sweeps[c], &memo.sweepOutputs[c * repetitions], work, gain);
            break;
        case ChannelRun::Stretches:
            runFused(channel, pins, repetitions, work, gain, memo.spans[c]);
            break;
        case ChannelRun::InputThenOutputs:
            readChannel(channel, work, gain);
            for (std::int32_t r = 0; r < repetitions; ++r) writeChannel(*channel.recipe, pins[r], work);
            break;
        }
    }

    // From that channel on, the two passes as such: every input left, then every output left, in the same
    // order of outputs as before.
    for (std::int32_t d = meeting; d < channels; ++d) readChannel(memo.plans[d], block.work[d], block.gains[d]);
    for (std::int32_t d = meeting; d < channels; ++d) {
        const Recipe& recipe = *memo.plans[d].recipe;
        for (std::int32_t r = 0; r < repetitions; ++r) writeChannel(recipe, memo.pins[d * repetitions + r], block.work[d]);
    }
}

}  // namespace vorlanix
