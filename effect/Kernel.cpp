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
// The plan that a block's pins make of the loops is worked out in KernelPlan.cpp; here it is run, and
// the block's records are compared with the last block's, whose plan the memo keeps.
#include "effect/Kernel.h"

#include <cstddef>
#include <cstring>

#include "effect/KernelLoops.h"
#include "effect/RecordComparison.h"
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

using loops::Through;
using loops::Writer;

// How many of `count` samples the stretch from `start` holds.
std::int32_t stretchAt(std::int32_t count, std::int32_t start)
{
    const std::int32_t left = count - start;
    return left <= 0 ? 0 : (left < kStretch ? left : kStretch);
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

#if VORLANIX_WIDE_RECORD_COMPARISON
static_assert(offsetof(PinSeen, buffer) == offsetof(PinFormat, buffer) &&
              offsetof(PinSeen, typeFlags) == offsetof(PinFormat, typeFlags) &&
              offsetof(PinSeen, sampleCount) == offsetof(PinFormat, sampleCount) && offsetof(PinSeen, sampleCount) == 16 &&
              sizeof(PinSeen) == 32 && alignof(PinSeen) == 16 && sizeof(PinFormat) >= 32);
#endif

// Nonzero where the record differs from the one seen, without a branch.
std::uintptr_t differs(const PinSeen& seen, const PinFormat& pin)
{
    return (reinterpret_cast<std::uintptr_t>(seen.buffer) ^ reinterpret_cast<std::uintptr_t>(pin.buffer)) |
           static_cast<std::uint32_t>(seen.typeFlags ^ pin.typeFlags) |
           static_cast<std::uint32_t>(seen.sampleCount ^ pin.sampleCount);
}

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

// Nonzero where one of `count` records differs from the one seen; a missing record makes `missing` true
// and ends the look. Field by field, on every build.
std::uintptr_t differencePortable(const PinSeen* seen, PinFormat* const* records, std::int32_t count, bool& missing)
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

#if VORLANIX_WIDE_RECORD_COMPARISON
// The same 16 bytes at a time: a record's buffer and type bits lie in its first 16 bytes as in a PinSeen,
// one load each, the bytes after the type bits (not compared) masked off at the end.
std::uintptr_t differenceSse2(const PinSeen* seen, PinFormat* const* records, std::int32_t count, bool& missing)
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
#endif

// Every record looked at, in one pass over the inputs and one over the outputs, until one is missing.
template <std::uintptr_t (*difference)(const PinSeen*, PinFormat* const*, std::int32_t, bool&)>
records::RecordsSeen lookOverRecords(const GainBlock& block, const LayoutMemo& memo)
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

VORLANIX_AVX2_KERNEL records::RecordsSeen lookOverRecordsAvx2(const GainBlock& block, const LayoutMemo& memo)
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

// The widest look that the build has and the processor runs.
records::RecordsSeen lookOver(const GainBlock& block, const LayoutMemo& memo)
{
#if VORLANIX_AVX2_RECORD_COMPARISON
    if (kAvx2Records) return lookOverRecordsAvx2(block, memo);
#endif
#if VORLANIX_WIDE_RECORD_COMPARISON
    return lookOverRecords<differenceSse2>(block, memo);
#else
    return lookOverRecords<differencePortable>(block, memo);
#endif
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

namespace records {

RecordsSeen lookPortable(const GainBlock& block, const LayoutMemo& memo)
{
    return lookOverRecords<differencePortable>(block, memo);
}

#if VORLANIX_WIDE_RECORD_COMPARISON
RecordsSeen lookSse2(const GainBlock& block, const LayoutMemo& memo)
{
    return lookOverRecords<differenceSse2>(block, memo);
}
#endif

#if VORLANIX_AVX2_RECORD_COMPARISON
RecordsSeen lookAvx2(const GainBlock& block, const LayoutMemo& memo) { return lookOverRecordsAvx2(block, memo); }
#endif

}  // namespace records

void processGainBlock(const GainBlock& block)
{
    LayoutMemo& memo = *block.memo;
    const records::RecordsSeen records = lookOver(block, memo);
    if (records.missing) return;
    if (!records.remembered) planBlock(block, memo);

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
