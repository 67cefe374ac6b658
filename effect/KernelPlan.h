// What the pins of a block make of the sample loops: a plan for each channel and each output, and the
// memo of the last block's, which the effect keeps between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/KernelLoops.h"
#include "host/PropertyId.h"

namespace vorlanix {

// Bytes of memory as addresses; an empty range is {0, 0} and overlaps nothing.
struct ByteRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Samples per stretch of a fused channel: a stretch of the work buffer and of each pin stays in the
// first-level cache between its input and its outputs.
inline constexpr std::int32_t kStretch = 256;

// The most encodings that write one output in turn (the five encoding bits).
inline constexpr std::int32_t kMostWriters = 5;

// What a channel's input encoding bits make of it: the loop that fills its work buffer (none when the
// bits name no encoding) and the loops that write its outputs, in turn. One for every combination of the
// bits, worked out when the module is loaded.
struct Recipe {
    loops::Reader read;
    loops::Through through;  // input to work buffer and to an output in one sweep, or null
    loops::Fan fan;          // the same to several outputs, or null
    loops::Writer writers[kMostWriters];
    std::int32_t writerCount;
    std::int32_t inputWidth;   // bytes per sample read
    std::int32_t outputWidth;  // the widest encoding that writes
    // Whether a channel's further outputs in a stretch take the bytes that its first one received there
    // instead of converting the work buffer again: with a single encoding, and not for a muted output's
    // zeros, which are cheaper stored than copied.
    bool copiesConverted;
};

// What one channel does in a call: its recipe, and where and how far its input is read.
struct ChannelPlan {
    const Recipe* recipe;
    loops::Reader read;      // the recipe's, or silence when the input has no buffer
    loops::Through through;  // the recipe's, or null when the input has no buffer
    loops::Fan fan;          // the recipe's, or null when the input has no buffer
    const unsigned char* input;
    std::int32_t inputCount;
    std::int32_t inputWidth;  // 0 for silence
    ByteRange inputBytes;
};

// Where and how far one output is written.
struct OutputPin {
    unsigned char* samples;
    std::int32_t count;
    ByteRange bytes;
};

// How a channel before the first one whose output meets a later input runs: one sweep over the block
// into all of its outputs or into its first one, whose bytes the others then take (a single output, or a
// short block), input and outputs in stretches, or its input and then its outputs.
enum class ChannelRun : std::uint8_t { OneSweep, Stretches, InputThenOutputs };

// What a channel that runs in one sweep does, all that the sweep needs in one place: it reads its input
// and writes its outputs that are written and start where none before them starts, the first one first
// (in LayoutMemo::sweepOutputs, from the channel's first pin index on).
struct SweepPlan {
    loops::Fan fan;            // all outputs at once, none copied; or null
    loops::Through through;    // else the first output, and the others copies of its bytes
    const unsigned char* input;
    std::size_t bytes;         // each output's, past the first taken as a copy of the first's
    std::int32_t count;        // samples of the input, and of every output
    std::int32_t outputs;
};

// What a block's plan follows from besides its pin records: four 32-bit fields, no padding, so that two
// shapes are compared 8 bytes at a time.
struct BlockShape {
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t length;  // N; pins' sample counts are clamped to [0, N]
    std::int32_t muted;   // nonzero: silences the outputs of native channels
};

// Where pointers are 64-bit on x86, a PinSeen holds a record's first 32 bytes at their own offsets, so
// that a record is compared with it 16 or 32 bytes at a time, the bytes that are not read masked off.
#if defined(__SSE2__) && defined(__x86_64__)
#define VORLANIX_WIDE_RECORD_COMPARISON 1
#else
#define VORLANIX_WIDE_RECORD_COMPARISON 0
#endif

// A pin record as a block read it: the fields that the plan follows from. Aligned to 16 bytes, as far as
// the effect's storage from malloc is.
#if VORLANIX_WIDE_RECORD_COMPARISON
struct alignas(16) PinSeen {
    const void* buffer;
    std::int32_t typeFlags;
    std::uint8_t unread0[4];   // the record's auxFlag and unused0: zero here, not compared
    std::int32_t sampleCount;
    std::uint8_t unread1[12];  // the record's auxCount and the start of unused1: zero here, not compared
};
#else
struct PinSeen {
    const void* buffer;
    std::int32_t typeFlags;
    std::int32_t sampleCount;
};
#endif

// The last block's records and all that they made of the loops. A host hands the same records block
// after block, as hosts do; such a block runs from the memo, only its records compared.
struct LayoutMemo {
    PinSeen inputs[kMaxChannels];
    PinSeen outputs[kMaxChannels];  // k = r * channels + c
    BlockShape shape;               // channels 0: nothing kept
    ChannelPlan plans[kMaxChannels];
    OutputPin pins[kMaxChannels];     // by channel: c * repetitions + r, so that a channel's lie together
    ChannelRun runs[kMaxChannels];    // the channels before firstMeeting
    SweepPlan sweeps[kMaxChannels];   // the channels that run in one sweep
    unsigned char* sweepOutputs[kMaxChannels];  // by channel, as pins
    std::int32_t spans[kMaxChannels];  // the most samples that a channel's input or one of its outputs covers
    std::int32_t firstMeeting;  // the first channel with an output that meets a later channel's input
    bool sweepsOnly;            // every channel runs in one sweep, and none meets a later one's input
};

struct GainBlock;  // Kernel.h

// Works out the whole plan of the block into the memo: every channel's and every output's, the first
// channel whose output meets a later input, and how each channel before it runs; and the block's records
// and shape, which the next block's are compared with.
void planBlock(const GainBlock& block, LayoutMemo& memo);

}  // namespace vorlanix
