/*
 * Brings an instance to the point where Process can run, and supplies what surrounds that call.
 * prepareInstance creates it and reads its layout; shape turns layout and block length into buffer
 * sizes for a PinSet; rawProcess runs on those pins; outputDigest folds the outputs into one
 * number for comparing runs.
 */
#include "validate/checks/Prepared.h"

#include <cstring>

namespace vorlanix::validate {

PinSetShape Prepared::shape(std::int32_t samples, std::int32_t typeFlags) const
{
    PinSetShape shape;
    shape.inputs = layout.inputs;
    shape.outputs = layout.outputs;
    shape.samples = samples < 0 ? instance->blockLength : samples;
    // Capacity never drops below one: shape(0) gives 0 samples with room for 1.
    shape.capacity = std::max(shape.samples, std::int32_t{1});
    shape.typeFlags = typeFlags;
    return shape;
}

Prepared prepareInstance(Session& session, std::int32_t blockLength, bool prepare)
{
    Prepared prepared;
    prepared.instance = session.create();
    if (!prepared.instance) return prepared;
    prepared.instance->blockLength = blockLength;
    prepared.properties = session.registerProperties(*prepared.instance);
    if (prepare) prepared.instance->call<void>("PrepareProcessing", kSlotPrepareProcessing);
    // Read last, after registration and preparation, either of which may come with pin
    // announcements.
    prepared.layout = session.layout(*prepared.instance);
    return prepared;
}

std::int32_t rawProcess(Instance& instance, const PinSet& pins)
{
    return hosting::callSlot<std::int32_t>(instance.raw(), kSlotProcess, pins.inputs(), pins.outputs(),
                                           std::int32_t{0});
}

std::uint64_t outputDigest(const PinSet& pins)
{
    // FNV-1a over 8-byte words, the tail byte by byte.
    std::uint64_t digest = 1469598103934665603ULL;
    for (int pin = 0; pin < pins.shape().outputs; ++pin) {
        const std::uint8_t* bytes = pins.outputBytes(pin);
        std::size_t i = 0;
        for (; i + 8 <= pins.bufferBytes(); i += 8) {
            std::uint64_t word;
            // memcpy avoids an unaligned read.
            std::memcpy(&word, bytes + i, 8);
            digest = (digest ^ word) * 1099511628211ULL;
        }
        for (; i < pins.bufferBytes(); ++i) digest = (digest ^ bytes[i]) * 1099511628211ULL;
    }
    return digest;
}

}  // namespace vorlanix::validate
