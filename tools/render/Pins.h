// The pins of a render: how samples travel between what is read or written and the effect's pins, and the
// records of every block's pins that Process takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "host/PinFormat.h"
#include "hosting/EffectInstance.h"
#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/WideSamples.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

// How a sample travels between libsndfile (Transport) and a pin (Pin).
template <class Transport, class Pin>
struct Carrier {
    static Pin toPin(Transport value)
    {
        if constexpr (std::is_same_v<Pin, std::int8_t>) {
            return static_cast<std::int8_t>(value >> 8);
        } else {
            return static_cast<Pin>(value);
        }
    }
    static Transport fromPin(Pin value)
    {
        if constexpr (std::is_same_v<Pin, std::int8_t>) {
            return static_cast<Transport>(value * 256);
        } else {
            return static_cast<Transport>(value);
        }
    }
};

// The pins of every block: one record per input and per output, pointing at the block's samples.
struct PinRecords {
    std::vector<PinFormat> inputs, outputs;
    std::vector<PinFormat*> inputPointers, outputPointers;

    PinRecords(std::size_t inputCount, std::size_t outputCount, std::int32_t typeBit)
        : inputs(inputCount), outputs(outputCount)
    {
        for (auto& record : inputs) {
            record.typeFlags = typeBit;
            inputPointers.push_back(&record);
        }
        for (auto& record : outputs) {
            record.typeFlags = typeBit;
            outputPointers.push_back(&record);
        }
    }

    // Process over `frames` samples of each pin. What Process returns is each effect's own (the gain and
    // the interface's default give 1, other effects what they choose): the interface gives it no meaning that
    // a host of any module could judge, so it is not looked at.
    void process(hosting::EffectInstance& effect, std::size_t frames)
    {
        for (auto& record : inputs) record.sampleCount = static_cast<std::int32_t>(frames);
        for (auto& record : outputs) record.sampleCount = static_cast<std::int32_t>(frames);
        effect.process(inputPointers.data(), outputPointers.data());
    }
};

// A sample as read (Raw: the file's own 16-bit or 32-bit real sample, or libsndfile's transport type
// itself) in the transport type, exactly as libsndfile's reading converts it.
template <class Transport, class Raw>
Transport toTransport(Raw value)
{
    if constexpr (std::is_same_v<Raw, Transport>) {
        return value;
    } else if constexpr (std::is_same_v<Raw, short>) {
        static_assert(std::is_floating_point_v<Transport>);
        return static_cast<Transport>(value) * (Transport(1) / Transport(32768));
    } else if constexpr (std::is_same_v<Raw, int>) {
        // 24-bit and 32-bit integers in the int transport, normalised as libsndfile normalises them.
        static_assert(std::is_floating_point_v<Transport>);
        return static_cast<Transport>(value) * (Transport(1) / Transport(2147483648.0));
    } else {
        static_assert(std::is_same_v<Raw, float> && std::is_same_v<Transport, double>);
        return static_cast<Transport>(value);
    }
}

template <class Transport, class Pin, class Raw>
void rawToPins(const Raw* raw, std::size_t count, Pin* pins)
{
    if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Transport, double> && std::is_same_v<Raw, short>) {
        conversion::realsFromInt16(raw, pins, count);
    } else if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Transport, double> &&
                         std::is_same_v<Raw, float>) {
        conversion::realsFromFloats(raw, pins, count);
    } else if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Transport, double> &&
                         std::is_same_v<Raw, int>) {
        if (conversion::plainConversions()) conversion::realsFromInt32Plain(raw, pins, count);
        else conversion::realsFromInt32(raw, pins, count);
    } else {
        for (std::size_t j = 0; j < count; ++j) pins[j] = Carrier<Transport, Pin>::toPin(toTransport<Transport>(raw[j]));
    }
}

// Samples as read whose real pins are the samples times a power of two (widening()), exactly as rawToPins
// forms them: the pins can be formed as the measuring takes the samples.
template <class Raw, class Transport, class Pin>
constexpr bool kWidenedAsMeasured = std::is_same_v<Pin, double> && std::is_same_v<Transport, double> &&
                                    (std::is_same_v<Raw, short> || std::is_same_v<Raw, float> ||
                                     std::is_same_v<Raw, int>);

template <class Raw>
constexpr double widening()
{
    if constexpr (std::is_same_v<Raw, short>) return 1.0 / 32768.0;
    else if constexpr (std::is_same_v<Raw, int>) return 1.0 / 2147483648.0;  // 24-bit and 32-bit, over 2^31
    else return 1.0;
}

// An integer pin's samples as they are written, at the pin's own width (Written: libsndfile's transport type).
template <class Transport, class Pin, class Written>
void pinsToWritten(const Pin* pins, std::size_t count, Written* written)
{
    static_assert(std::is_same_v<Written, Transport>);
    for (std::size_t j = 0; j < count; ++j) written[j] = Carrier<Transport, Pin>::fromPin(pins[j]);
}

// Values of real pins that reach an integer output beyond full scale, where libsndfile clips them.
template <class Real>
std::int64_t beyondFullScale(const Real* values, std::size_t count)
{
    std::int64_t beyond = 0;
    for (std::size_t j = 0; j < count; ++j) beyond += values[j] >= Real(-1) && values[j] <= Real(1) ? 0 : 1;
    return beyond;
}

}  // namespace vorlanix::tool
