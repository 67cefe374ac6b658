// Block processing and the work buffers it runs through.
//
// Process works in two passes: every channel's input is read, times its gain, into the channel's work
// buffer; only then is every work buffer written to all outputs of its channel, in the encoding of the
// channel's input pin. So an output may share memory with any input. The sample loops are in Kernel.cpp.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <malloc.h>
#endif

#include "effect/Kernel.h"
#include "effect/PinEncodings.h"
#include "effect/PlugIn.h"
#include "host/PropertyId.h"

namespace vorlanix {

namespace {

// Work buffers start on a cache line: the sample loops store into them whole registers of up to 64
// bytes, which would otherwise straddle two lines each (the general allocator aligns to 16 bytes).
constexpr std::size_t kWorkAlignment = 64;

// Up to here a buffer is aligned and then zeroed (at such sizes calloc writes its zeros too). A longer one
// comes from calloc as it is, whose fresh pages take no memory until a block writes them: a host may
// announce a block far longer than those it hands, and that must not claim the memory of the whole
// length at once.
constexpr std::size_t kLongestAlignedBuffer = 128 * 1024;  // 16384 reals

std::size_t bufferBytes(std::size_t elements) { return elements * sizeof(double); }
bool alignedBuffer(std::size_t elements) { return bufferBytes(elements) <= kLongestAlignedBuffer; }

double* allocateWorkBuffer(std::size_t elements)
{
    if (elements > SIZE_MAX / sizeof(double)) return nullptr;  // a 32-bit address space
    if (!alignedBuffer(elements)) return static_cast<double*>(std::calloc(elements, sizeof(double)));
    const std::size_t bytes = bufferBytes(elements);
#if defined(_WIN32)
    void* block = _aligned_malloc(bytes, kWorkAlignment);
#else
    void* block = nullptr;
    if (posix_memalign(&block, kWorkAlignment, bytes) != 0) block = nullptr;
#endif
    if (block != nullptr) std::memset(block, 0, bytes);
    return static_cast<double*>(block);
}

// `elements`: the length that the buffer was allocated with.
void releaseWorkBuffer(double* buffer, std::size_t elements)
{
#if defined(_WIN32)
    if (alignedBuffer(elements)) {
        _aligned_free(buffer);
        return;
    }
#else
    static_cast<void>(elements);  // both kinds go back to free
#endif
    std::free(buffer);
}

// Elements of each buffer of a set of `length` reals: at least one, so that every entry of a present set
// is a real buffer.
std::size_t elementsFor(std::int32_t length) { return length > 0 ? static_cast<std::size_t>(length) : 1; }

}  // namespace

double PlugIn::entryGain(const ChannelGain& entry, std::int32_t index, std::int32_t decibelCode)
{
    return entry.scale != decibelCode ? entry.value : decibelGain(index, entry.value);
}

// A power of ten for every channel of every block costs as much as a short block's samples: the factor of
// a decibel entry is worked out again only when the entry's value has changed (the host may write the
// table itself).
double PlugIn::decibelGain(std::int32_t index, double decibels)
{
    const DecibelMemo& memo = decibelMemo[index];
    if (memo.known && memo.valueBits == std::bit_cast<std::uint64_t>(decibels)) {
        return memo.gain;
    }
    return refreshDecibelGain(index, decibels);
}

double PlugIn::refreshDecibelGain(std::int32_t index, double decibels)
{
    const double gain = decibelsToGain(decibels);
    decibelMemo[index] = {std::bit_cast<std::uint64_t>(decibels), gain, true};
    return gain;
}

void PlugIn::PrepareProcessing()
{
    const ReconfigurationScope scope(*this);
    FreeWorkBuffers();
    PinFormat record;
    BuildWorkBuffers(record);
}

void PlugIn::EndProcessing() { FreeWorkBuffers(); }

std::int32_t PlugIn::Process(PinFormat** inputs, PinFormat** outputs, std::int32_t)
{
    // A host that breaks the contract (no prepared set, missing arrays or records, a block from inside a
    // reconfiguration's message, when the host's arrays may still be those of the layout before it) gets
    // no output; the kernel looks for missing records as it compares them with the last block's.
    if (reconfigurations != 0 || workBuffers == nullptr || inputs == nullptr || outputs == nullptr) {
        return 1;
    }
    const std::int32_t channels = channelCount;

    // Bypass and coupling give every channel the same gain, worked out once.
    double gains[kMaxChannels];
    if (bypass == 1 || coupling == 1) {
        double shared = 1.0;
        if (bypass != 1) {
            shared = entryGain(gainTable[currentChannel], currentChannel, dbScaleCode);
        }
        for (std::int32_t c = 0; c < channels; ++c) gains[c] = shared;
    } else {
        // From a copy of the table's address and of the scale code, which a refresh of a decibel entry's
        // factor does not change, so that neither is read again for every channel.
        const ChannelGain* const table = gainTable;
        const std::int32_t decibels = dbScaleCode;
        for (std::int32_t c = 0; c < channels; ++c) gains[c] = entryGain(table[c], c, decibels);
    }
    processGainBlock(
        {inputs, outputs, workBuffers, gains, {channels, repetitions, workBufferLength, mute != 0 ? 1 : 0}, &layoutMemo});
    return 1;
}

void PlugIn::FreeWorkBuffers()
{
    if (workBuffers == nullptr) {
        return;
    }
    const std::size_t elements = elementsFor(workBufferLength);
    for (std::int32_t c = 0; c < channelCount; ++c) {
        releaseWorkBuffer(workBuffers[c], elements);
        workBuffers[c] = nullptr;
    }
    std::free(workBuffers);
    workBuffers = nullptr;
    workBufferLength = 0;
}

// Allocates a complete zeroed set of channelCount buffers of `length` reals, or leaves none.
bool PlugIn::allocateWorkBuffers(std::int32_t length)
{
    if (length < 0) {
        return false;
    }
    auto** set = static_cast<double**>(std::calloc(static_cast<std::size_t>(channelCount), sizeof(double*)));
    if (set == nullptr) {
        return false;
    }
    const std::size_t elements = elementsFor(length);
    for (std::int32_t c = 0; c < channelCount; ++c) {
        set[c] = allocateWorkBuffer(elements);
        if (set[c] == nullptr) {
            for (std::int32_t d = 0; d < c; ++d) releaseWorkBuffer(set[d], elements);
            std::free(set);
            return false;
        }
    }
    workBuffers = set;
    workBufferLength = length;
    return true;
}

void PlugIn::BuildWorkBuffers(PinFormat& record)
{
    std::memset(&record, 0, sizeof record);
    send(HostMessage::GetDefaultFormat, 0, &record);
    // A set that the host built from inside the message (by preparing, or by a channel change of its
    // own) is complete for the count now in force and is the newer one: it stays, and none is stacked
    // over it.
    if (workBuffers != nullptr) {
        return;
    }
    allocateWorkBuffers(record.sampleCount);  // a negative count or missing storage leaves no set
}

void PlugIn::ResizeWorkBuffers(const PinFormat& format)
{
    if (workBuffers == nullptr) {
        return;
    }
    const std::int32_t length = format.sampleCount;
    FreeWorkBuffers();
    allocateWorkBuffers(length);  // on failure the effect is left with no set, never a partial one
}

}  // namespace vorlanix
