// The fixture of the block-processing tests (ProcessingTest.cpp, BreachTest.cpp): an effect of the
// loaded module configured to a shape, Process run over pin records, and guarded blocks of memory whose
// guard bytes nothing may write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vorlanix::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kGuard = 0xA5;
inline constexpr std::size_t kGuardBytes = 32;
inline constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// Output records name 16-bit samples throughout: an output's own typeFlags is never read.
inline constexpr std::int32_t kOutputRecordFlags = kTypeInt16;

template <class T>
inline Bytes bytes(std::initializer_list<T> values)
{
    Bytes result(values.size() * sizeof(T));
    std::size_t at = 0;
    for (const T value : values) {
        std::memcpy(result.data() + at, &value, sizeof value);
        at += sizeof value;
    }
    return result;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes repeatByte(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// The memory of one pin: `content` at its start, then guard bytes that nothing may write.
struct Block {
    explicit Block(const Bytes& content, std::size_t size = 0)
        : memory(std::max(size, content.size()) + kGuardBytes, kGuard)
    {
        if (!content.empty()) std::memcpy(memory.data(), content.data(), content.size());
    }
    void* data() { return memory.data(); }
    Bytes head(std::size_t n) const { return {memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(n)}; }

    Bytes memory;
};

inline std::size_t widthOf(std::int32_t flags)
{
    if ((flags & kTypeNative) != 0) return 8;
    std::size_t width = 0;
    for (const auto& [bit, size] : {std::pair{kTypeInt32, 4}, std::pair{kTypeInt16, 2}, std::pair{kTypeInt8, 1},
                                   std::pair{kTypeFloat32, 4}, std::pair{kTypeFloat64, 8}}) {
        if ((flags & bit) != 0) width = std::max(width, static_cast<std::size_t>(size));
    }
    return width;
}

// Samples of any single encoding, from a list of reals that the encoding holds exactly.
inline Bytes encode(std::int32_t flags, std::initializer_list<double> values)
{
    Bytes result;
    for (const double value : values) {
        Bytes one;
        if ((flags & (kTypeNative | kTypeFloat64)) != 0) one = bytes<double>({value});
        else if (flags == kTypeInt32) one = bytes<std::int32_t>({static_cast<std::int32_t>(value)});
        else if (flags == kTypeInt16) one = bytes<std::int16_t>({static_cast<std::int16_t>(value)});
        else if (flags == kTypeInt8) one = bytes<std::int8_t>({static_cast<std::int8_t>(value)});
        else if (flags == kTypeFloat32) one = bytes<float>({static_cast<float>(value)});
        result.insert(result.end(), one.begin(), one.end());
    }
    return result;
}

// Every pin of an aliasing case lives in one arena of samples, at an offset of its own, so that any overlap
// can be stated.
struct AliasCase {
    const char* label;
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t count;
    std::vector<std::size_t> inputAt;   // per channel, offset in samples
    std::vector<std::size_t> outputAt;  // per output pin k
};

class ProcessingTest : public EffectTest {
protected:
    // A fresh effect with `channels` channels, `repetitions` repetitions and work buffers of N samples.
    void configure(std::int32_t channels, std::int32_t repetitions, std::int32_t n)
    {
        effect = std::make_unique<EffectInstance>(module());
        host().setBlockLength(n);
        fx().setInt(kPropertyChannels, channels, 1);
        fx().setInt(kPropertyRepetitions, repetitions, 1);
        ASSERT_EQ(fx().getInt(kPropertyChannels), channels);
        ASSERT_EQ(fx().getInt(kPropertyRepetitions), repetitions);
        fx().prepareProcessing();
        host().clear();
    }

    // The live gain table, as the host receives it.
    ChannelGain* table()
    {
        fx().dataBlockA();
        auto* gains = static_cast<ChannelGain*>(host().messages().back().pointer);
        host().clear();
        return gains;
    }
    void setGain(std::int32_t channel, double value, std::int32_t scale = 0)
    {
        ChannelGain* gains = table();
        gains[channel].value = value;
        gains[channel].scale = scale;
    }

    // Process over the records; Process must answer 1 and send nothing.
    void process(std::vector<PinFormat>& inputs, std::vector<PinFormat>& outputs)
    {
        std::vector<PinFormat*> inputList;
        std::vector<PinFormat*> outputList;
        for (PinFormat& pin : inputs) inputList.push_back(&pin);
        for (PinFormat& pin : outputs) outputList.push_back(&pin);
        host().clear();
        EXPECT_EQ(fx().process(inputList.data(), outputList.data()), 1);
        EXPECT_TRUE(host().messages().empty()) << "Process sent a message";
    }

    // One channel, one repetition: `input` in `flags` through gain `gain` into a guarded output.
    Block runOne(std::int32_t flags, double gain, const Bytes& input, std::int32_t count, std::int32_t scale = 0)
    {
        configure(1, 1, count);
        setGain(0, gain, scale);
        Block in(input);
        Block out({}, static_cast<std::size_t>(count) * 8);
        std::vector<PinFormat> inputs = {pinRecord(in.data(), flags, count)};
        std::vector<PinFormat> outputs = {pinRecord(out.data(), kOutputRecordFlags, count)};
        process(inputs, outputs);
        EXPECT_EQ(in.memory, Block(input).memory) << "an input was written";
        return out;
    }

    // Runs an aliasing case in encoding T; the expected arena follows the host contract literally: every input is
    // read, then every output is written in channel order and, within a channel, in repetition order.
    template <class T>
    void checkAliasing(std::int32_t flags, const AliasCase& row)
    {
        SCOPED_TRACE("typeFlags " + std::to_string(flags));
        configure(row.channels, row.repetitions, row.count);
        ChannelGain* gains = table();
        for (std::int32_t c = 0; c < row.channels; ++c) gains[c].value = 2.0 + c;

        std::size_t size = 0;
        for (const std::size_t at : row.inputAt) size = std::max(size, at + static_cast<std::size_t>(row.count));
        for (const std::size_t at : row.outputAt) size = std::max(size, at + static_cast<std::size_t>(row.count));
        size += 8;
        std::vector<T> arena(size);
        for (std::size_t i = 0; i < size; ++i) arena[i] = static_cast<T>(static_cast<int>(i % 101) - 50);

        std::vector<T> expected = arena;
        std::vector<std::vector<double>> work(static_cast<std::size_t>(row.channels));
        for (std::size_t c = 0; c < work.size(); ++c) {
            for (std::size_t j = 0; j < static_cast<std::size_t>(row.count); ++j) {
                work[c].push_back((2.0 + static_cast<double>(c)) * static_cast<double>(arena[row.inputAt[c] + j]));
            }
        }
        for (std::size_t c = 0; c < work.size(); ++c) {
            for (std::size_t r = 0; r < static_cast<std::size_t>(row.repetitions); ++r) {
                const std::size_t at = row.outputAt[r * work.size() + c];
                for (std::size_t j = 0; j < work[c].size(); ++j) {
                    // Integer samples here are small: the truncated product fits 32 bits, then wraps.
                    if constexpr (std::is_integral_v<T>) {
                        expected[at + j] = static_cast<T>(static_cast<std::int32_t>(work[c][j]));
                    } else {
                        expected[at + j] = static_cast<T>(work[c][j]);
                    }
                }
            }
        }

        std::vector<PinFormat> inputs;
        std::vector<PinFormat> outputs;
        for (const std::size_t at : row.inputAt) inputs.push_back(pinRecord(arena.data() + at, flags, row.count));
        for (const std::size_t at : row.outputAt) {
            outputs.push_back(pinRecord(arena.data() + at, kOutputRecordFlags, row.count));
        }
        process(inputs, outputs);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(arena[i], expected[i]) << "sample " << i << " of the arena";
        }
    }
};

// Expects `block` to hold `expected` at its start and guard bytes everywhere after.
inline void expectHolds(const Block& block, const Bytes& expected, const std::string& what = "")
{
    ASSERT_LE(expected.size(), block.memory.size()) << what;
    EXPECT_EQ(block.head(expected.size()), expected) << what;
    for (std::size_t i = expected.size(); i < block.memory.size(); ++i) {
        ASSERT_EQ(block.memory[i], kGuard) << what << ": byte " << i << " beyond the expected output was written";
    }
}

inline void expectUntouched(const Block& block, const Bytes& content, const std::string& what = "")
{
    EXPECT_EQ(block.memory, Block(content, block.memory.size() - kGuardBytes).memory) << what;
}

}  // namespace vorlanix::testing
