// Block processing and the work buffers it runs through.
//
// Process works in two passes: every channel's input is read, times its gain, into the channel's work
// buffer; only then is every work buffer written to all outputs of its channel, in the encoding of the
// channel's input pin. So an output may share memory with any input. The choice of conversion is made
// once per pin; the loops over samples carry no branches and allocate nothing.
#include <cstdlib>
#include <cstring>

#include "effect/PlugIn.h"
#include "effect/PropertyId.h"
#include "effect/SampleConversion.h"

namespace vorlanix {

namespace {

// A pin's sample count as far as it can be honoured: negative counts read as 0, and no pin is read or
// written beyond the work-buffer length.
inline std::int32_t usableLength(std::int32_t sampleCount, std::int32_t bufferLength)
{
    return sampleCount < 0 ? 0 : (sampleCount > bufferLength ? bufferLength : sampleCount);
}

template <class T>
void gainInto(double* work, const void* samples, std::int32_t length, double gain)
{
    for (std::int32_t j = 0; j < length; ++j) {
        work[j] = gain * static_cast<double>(loadSample<T>(samples, j));
    }
}

template <class T, T (*convert)(double)>
void writeConverted(void* samples, const double* work, std::int32_t length)
{
    for (std::int32_t j = 0; j < length; ++j) {
        storeSample<T>(samples, j, convert(work[j]));
    }
}

void readInput(const PinFormat& pin, double* work, std::int32_t length, double gain)
{
    if (pin.buffer == nullptr) {  // silence, whatever the encoding
        std::memset(work, 0, static_cast<std::size_t>(length) * sizeof(double));
        return;
    }
    const std::int32_t flags = pin.typeFlags;
    if ((flags & kTypeNative) != 0) {
        gainInto<double>(work, pin.buffer, length, gain);
        return;
    }
    // Every encoding bit that is set acts in turn; the last one wins.
    if ((flags & kTypeInt32) != 0) gainInto<std::int32_t>(work, pin.buffer, length, gain);
    if ((flags & kTypeInt16) != 0) gainInto<std::int16_t>(work, pin.buffer, length, gain);
    if ((flags & kTypeInt8) != 0) gainInto<std::int8_t>(work, pin.buffer, length, gain);
    if ((flags & kTypeFloat32) != 0) gainInto<float>(work, pin.buffer, length, gain);
    if ((flags & kTypeFloat64) != 0) gainInto<double>(work, pin.buffer, length, gain);
}

double copyReal(double x) { return x; }

void writeOutput(std::int32_t flags, const PinFormat& pin, const double* work, std::int32_t length, bool muted)
{
    if (pin.buffer == nullptr) {
        return;
    }
    if ((flags & kTypeNative) != 0) {
        const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(double);
        if (muted) {
            std::memset(pin.buffer, 0, bytes);
        } else {
            std::memcpy(pin.buffer, work, bytes);
        }
        return;
    }
    // Each encoding bit that is set writes in turn over the start of the same buffer.
    if ((flags & kTypeInt32) != 0) writeConverted<std::int32_t, truncateToInt32>(pin.buffer, work, length);
    if ((flags & kTypeInt16) != 0) writeConverted<std::int16_t, truncateToInt16>(pin.buffer, work, length);
    if ((flags & kTypeInt8) != 0) writeConverted<std::int8_t, truncateToInt8>(pin.buffer, work, length);
    if ((flags & kTypeFloat32) != 0) writeConverted<float, roundToFloat32>(pin.buffer, work, length);
    if ((flags & kTypeFloat64) != 0) writeConverted<double, copyReal>(pin.buffer, work, length);
}

}  // namespace

double PlugIn::channelGain(std::int32_t channel) const
{
    if (bypass == 1) {
        return 1.0;
    }
    const ChannelGain& entry = gainTable[coupling == 1 ? currentChannel : channel];
    return entry.scale == dbScaleCode ? decibelsToGain(entry.value) : entry.value;
}

void PlugIn::PrepareProcessing()
{
    FreeWorkBuffers();
    PinFormat record;
    BuildWorkBuffers(record);
}

void PlugIn::EndProcessing() { FreeWorkBuffers(); }

std::int32_t PlugIn::Process(PinFormat** inputs, PinFormat** outputs, std::int32_t)
{
    // A host that breaks the contract (no prepared set, missing arrays or records) gets no output.
    if (workBuffers == nullptr || inputs == nullptr || outputs == nullptr) {
        return 1;
    }
    const std::int32_t channels = channelCount;
    const std::int32_t pins = outputCount();
    for (std::int32_t c = 0; c < channels; ++c) {
        if (inputs[c] == nullptr) return 1;
    }
    for (std::int32_t k = 0; k < pins; ++k) {
        if (outputs[k] == nullptr) return 1;
    }

    const std::int32_t length = workBufferLength;
    std::int32_t inputFlags[kMaxChannels];
    for (std::int32_t c = 0; c < channels; ++c) {
        const PinFormat& pin = *inputs[c];
        inputFlags[c] = pin.typeFlags;
        readInput(pin, workBuffers[c], usableLength(pin.sampleCount, length), channelGain(c));
    }

    const bool muted = mute != 0;
    for (std::int32_t c = 0; c < channels; ++c) {
        for (std::int32_t k = c; k < pins; k += channels) {  // k = r * channelCount + c
            const PinFormat& pin = *outputs[k];
            writeOutput(inputFlags[c], pin, workBuffers[c], usableLength(pin.sampleCount, length), muted);
        }
    }
    return 1;
}

void PlugIn::FreeWorkBuffers()
{
    if (workBuffers == nullptr) {
        return;
    }
    for (std::int32_t c = 0; c < channelCount; ++c) {
        std::free(workBuffers[c]);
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
    // At least one element each, so that every entry of a present set is a real buffer.
    const std::size_t elements = length > 0 ? static_cast<std::size_t>(length) : 1;
    for (std::int32_t c = 0; c < channelCount; ++c) {
        set[c] = static_cast<double*>(std::calloc(elements, sizeof(double)));
        if (set[c] == nullptr) {
            for (std::int32_t d = 0; d < c; ++d) std::free(set[d]);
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
