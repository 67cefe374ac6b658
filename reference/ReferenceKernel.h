// The gain effect's Process written as plainly as possible: one loop per encoding bit and pass, the
// truncation spelled out with branches, no attention paid to speed. It is the yardstick that the
// benchmarks measure the module against and the oracle that the equivalence tests and the fuzzer compare
// it with, so it shares no code with the effect but the decibel function (effect/Decibels.h), which
// defines a decibel gain's factor on every build.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "effect/Decibels.h"
#include "host/ChannelGain.h"
#include "host/PinFormat.h"

namespace vorlanix::reference {

// The state that Process reads, as the effect holds it, and the work buffers it runs through.
struct GainEffectState {
    std::int32_t channelCount = 2;
    std::int32_t repetitions = 1;
    std::int32_t bypass = 0;
    std::int32_t coupling = 0;
    std::int32_t currentChannel = 0;
    std::int32_t mute = 0;
    std::vector<ChannelGain> gains = std::vector<ChannelGain>(2, ChannelGain{1.0, kScaleLinear, {}});
    std::int32_t workLength = 0;              // N
    std::vector<std::vector<double>> work;    // channelCount buffers of N reals

    // A fresh zeroed set of N reals per channel, as after PrepareProcessing.
    void buildWork(std::int32_t length)
    {
        workLength = length;
        work.assign(static_cast<std::size_t>(channelCount),
                    std::vector<double>(static_cast<std::size_t>(length > 0 ? length : 1), 0.0));
    }
};

template <class T>
inline T readAt(const void* base, std::int32_t index)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + static_cast<std::size_t>(index) * sizeof(T), sizeof(T));
    return value;
}

template <class T>
inline void writeAt(void* base, std::int32_t index, T value)
{
    std::memcpy(static_cast<char*>(base) + static_cast<std::size_t>(index) * sizeof(T), &value, sizeof(T));
}

inline std::int32_t truncated(double x)
{
    if (std::isnan(x)) return INT32_MIN;
    if (x <= -2147483649.0) return INT32_MIN;
    if (x >= 2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(x);
}

// g × x with a NaN gain: a NaN sample keeps its own NaN, every other sample takes the gain's, both with
// the quiet bit set.
inline double productWithNanGain(double g, double x)
{
    std::uint64_t bits = 0;
    const double nan = std::isnan(x) ? x : g;
    std::memcpy(&bits, &nan, sizeof bits);
    bits |= std::uint64_t{1} << 51;
    double quiet = 0.0;
    std::memcpy(&quiet, &bits, sizeof quiet);
    return quiet;
}

// W[j] = g × x[j], x[j] read as T and converted exactly to a 64-bit real.
template <class T>
inline void gainLoop(double* w, const void* samples, std::int32_t n, double g)
{
    if (std::isnan(g)) {
        for (std::int32_t j = 0; j < n; ++j) w[j] = productWithNanGain(g, static_cast<double>(readAt<T>(samples, j)));
        return;
    }
    for (std::int32_t j = 0; j < n; ++j) w[j] = g * static_cast<double>(readAt<T>(samples, j));
}

inline std::int32_t clampedCount(std::int32_t count, std::int32_t length)
{
    if (count < 0) return 0;
    if (count > length) return length;
    return count;
}

inline double channelGain(const GainEffectState& s, std::int32_t c)
{
    if (s.bypass == 1) return 1.0;
    const ChannelGain& entry = s.gains[static_cast<std::size_t>(s.coupling == 1 ? s.currentChannel : c)];
    if (entry.scale == kScaleDecibels) return decibelsToGain(entry.value);
    return entry.value;
}

inline std::int32_t process(GainEffectState& s, PinFormat** inputs, PinFormat** outputs)
{
    if (s.work.empty() || inputs == nullptr || outputs == nullptr) return 1;
    const std::int32_t outputCount = s.channelCount * s.repetitions;
    for (std::int32_t c = 0; c < s.channelCount; ++c) {
        if (inputs[c] == nullptr) return 1;
    }
    for (std::int32_t k = 0; k < outputCount; ++k) {
        if (outputs[k] == nullptr) return 1;
    }

    // Input pass: every channel's input, times its gain, into its work buffer.
    for (std::int32_t c = 0; c < s.channelCount; ++c) {
        const double g = channelGain(s, c);
        const PinFormat& p = *inputs[c];
        double* w = s.work[static_cast<std::size_t>(c)].data();
        const std::int32_t n = clampedCount(p.sampleCount, s.workLength);
        if (p.buffer == nullptr) {
            for (std::int32_t j = 0; j < n; ++j) w[j] = 0.0;
            continue;
        }
        const std::int32_t f = p.typeFlags;
        if ((f & kTypeNative) != 0) {
            gainLoop<double>(w, p.buffer, n, g);
            continue;
        }
        if ((f & kTypeInt32) != 0) gainLoop<std::int32_t>(w, p.buffer, n, g);
        if ((f & kTypeInt16) != 0) gainLoop<std::int16_t>(w, p.buffer, n, g);
        if ((f & kTypeInt8) != 0) gainLoop<std::int8_t>(w, p.buffer, n, g);
        if ((f & kTypeFloat32) != 0) gainLoop<float>(w, p.buffer, n, g);
        if ((f & kTypeFloat64) != 0) gainLoop<double>(w, p.buffer, n, g);
    }

    // Output pass: every work buffer to each output of its channel, in the encoding of its input pin.
    for (std::int32_t c = 0; c < s.channelCount; ++c) {
        const std::int32_t f = inputs[c]->typeFlags;
        const double* w = s.work[static_cast<std::size_t>(c)].data();
        for (std::int32_t r = 0; r < s.repetitions; ++r) {
            const PinFormat& q = *outputs[r * s.channelCount + c];
            if (q.buffer == nullptr) continue;
            const std::int32_t n = clampedCount(q.sampleCount, s.workLength);
            if ((f & kTypeNative) != 0) {
                for (std::int32_t j = 0; j < n; ++j) writeAt<double>(q.buffer, j, s.mute != 0 ? 0.0 : w[j]);
                continue;
            }
            if ((f & kTypeInt32) != 0) {
                for (std::int32_t j = 0; j < n; ++j) writeAt<std::int32_t>(q.buffer, j, truncated(w[j]));
            }
            if ((f & kTypeInt16) != 0) {
                for (std::int32_t j = 0; j < n; ++j) {
                    writeAt<std::int16_t>(q.buffer, j, static_cast<std::int16_t>(truncated(w[j]) & 0xFFFF));
                }
            }
            if ((f & kTypeInt8) != 0) {
                for (std::int32_t j = 0; j < n; ++j) {
                    writeAt<std::int8_t>(q.buffer, j, static_cast<std::int8_t>(truncated(w[j]) & 0xFF));
                }
            }
            if ((f & kTypeFloat32) != 0) {
                for (std::int32_t j = 0; j < n; ++j) writeAt<float>(q.buffer, j, static_cast<float>(w[j]));
            }
            if ((f & kTypeFloat64) != 0) {
                for (std::int32_t j = 0; j < n; ++j) writeAt<double>(q.buffer, j, w[j]);
            }
        }
    }
    return 1;
}

}  // namespace vorlanix::reference
