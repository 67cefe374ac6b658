// One fixed set of blocks through the loaded module, and a digest of every output byte, written to the
// build tree (output-digest.txt) for scripts/compare-digests.sh, which compares the digests of all builds.
// Every build, on every processor, must give the same digest: outputs that are not NaN are the same bits
// everywhere, and a NaN stays a NaN (its payload is the processor's, so every NaN among the real outputs
// counts as one canonical NaN).
//
// The set covers every encoding and combinations of encoding bits, fan-out to several repetitions, linear
// and decibel gains (zero, negative zero, huge, infinite, NaN), coupling, bypass and mute, outputs in place
// and apart, lengths around the vector widths and the kernel's stretches, and inputs with NaNs, infinities,
// signed zeros, subnormals and reals beyond the integer ranges. Its inputs come from integer arithmetic
// only, so that they are the same on every build.
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Bits.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

double real(std::uint64_t bits) { return std::bit_cast<double>(bits); }

struct Gain {
    double value;
    std::int32_t scale;
};

const double kInf = std::numeric_limits<double>::infinity();

struct DigestCase {
    const char* name;
    std::vector<std::int32_t> flags;  // one per channel
    std::int32_t repetitions;
    std::vector<Gain> gains;  // one per channel
    std::int32_t bypass;
    std::int32_t coupling;
    std::int32_t currentChannel;
    std::int32_t mute;
    bool inPlace;  // repetition 0 of every channel writes over its input
    std::vector<std::int32_t> lengths;  // one block per length
};

const std::vector<DigestCase>& cases()
{
    constexpr std::int32_t kEveryBit = kTypeInt32 | kTypeInt16 | kTypeInt8 | kTypeFloat32 | kTypeFloat64;
    static const std::vector<DigestCase> all = {
        {"native", {kTypeNative, kTypeNative}, 1, {{0.5, 0}, {-1.75, 0}}, 0, 0, 0, 0, false, {300, 37, 1}},
        {"native-fanout-muted", {kTypeNative, kTypeNative}, 3, {{2.0, 0}, {-6.0, 1}}, 0, 0, 0, 1, false, {300, 8}},
        {"int32-decibels", {kTypeInt32, kTypeInt32, kTypeInt32}, 2, {{6.0, 1}, {-12.5, 1}, {0.3, 1}}, 0, 0, 0, 0,
         false, {300, 33}},
        {"int16-wraparound", {kTypeInt16, kTypeInt16}, 4, {{2.0, 0}, {18.0, 1}}, 0, 0, 0, 0, false, {300, 17}},
        {"int8", {kTypeInt8}, 5, {{-3.3, 0}}, 0, 0, 0, 0, false, {300, 65}},
        {"float32", {kTypeFloat32, kTypeFloat32, kTypeFloat32, kTypeFloat32}, 2,
         {{1e300, 0}, {-0.0, 0}, {kInf, 0}, {0.7, 0}}, 0, 0, 0, 0, false, {300, 31}},
        {"float64", {kTypeFloat64, kTypeFloat64}, 2, {{-40.0, 1}, {3.7, 1}}, 0, 0, 0, 0, false, {300, 9}},
        {"combined-bits", {kTypeInt32 | kTypeInt16, kTypeInt8 | kTypeFloat32, kEveryBit, kTypeNative | kTypeInt32}, 2,
         {{1.5, 0}, {-0.25, 0}, {9.5, 1}, {3.0, 0}}, 0, 0, 0, 0, false, {300, 40}},
        {"coupled", {kTypeInt32, kTypeFloat32, kTypeNative}, 2, {{2.0, 0}, {-7.25, 1}, {5.0, 0}}, 0, 1, 1, 0, false,
         {300}},
        {"bypass", {kTypeInt16, kTypeFloat64}, 2, {{2.0, 0}, {6.0, 1}}, 1, 0, 0, 0, false, {300}},
        {"in-place", {kTypeNative, kTypeInt16, kTypeFloat32}, 2, {{-1.0, 0}, {0.5, 0}, {1.0, 1}}, 0, 0, 0, 0, true,
         {300, 600}},
        {"nan-gains",
         {kTypeNative, kTypeFloat64, kTypeFloat32, kTypeInt32},
         2,
         {{real(0x7FF80000000ABCDE), 0}, {real(0xFFF0000000000777), 0}, {real(0x7FF8000000000001), 0},
          {real(0xFFF8000000000000), 0}},
         0, 0, 0, 0, false, {300, 21}},
        {"zero-gains", {kTypeNative, kTypeInt8, kTypeFloat32}, 3, {{0.0, 0}, {-0.0, 0}, {-1e6, 1}}, 0, 0, 0, 0, true,
         {300}},
    };
    return all;
}

// The inputs: random bits, small integers and halves, and the edge reals.
const std::uint64_t kEdgeWords[] = {
    0x0000000000000000, 0x8000000000000000,  // signed zeros
    0x7FF0000000000000, 0xFFF0000000000000,  // infinities
    0x7FF8000000000000, 0xFFF80000DEADBEEF,  // quiet NaNs
    0x7FF0000000000123, 0xFFF4000000000001,  // signalling NaNs
    0x0000000000000001, 0x800FFFFFFFFFFFFF,  // subnormals
    0x41DFFFFFFFFFFFFF, 0x41E0000000000000,  // just below 2^31, 2^31
    0xC1E0000000200000, 0x7FEFFFFFFFFFFFFF,  // -2^31 - 1, the largest real
    0x7FC000007FC12345, 0xFF8000017F800001,  // pairs of 32-bit NaNs and infinities
};

void fill(Bytes& bytes, Bits& bits)
{
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t kind = bits.next() % 8;
        std::uint64_t word = bits.next();
        if (kind == 0) {
            word = kEdgeWords[bits.next() % std::size(kEdgeWords)];
        } else if (kind <= 3) {
            // A real with few bits: an integer of up to 20 bits over a power of two, exactly.
            const auto whole = static_cast<std::int64_t>(bits.next() % (1 << 21)) - (1 << 20);
            const double x = static_cast<double>(whole) / static_cast<double>(1 << (bits.next() % 12));
            std::memcpy(&word, &x, sizeof word);
        } else if (kind == 4) {
            // Two 32-bit reals likewise.
            const float pair[2] = {static_cast<float>(static_cast<std::int32_t>(bits.next() % 2001) - 1000) / 8.0f,
                                   static_cast<float>(static_cast<std::int32_t>(bits.next() % 65536)) / 4.0f};
            std::memcpy(&word, pair, sizeof word);
        }
        std::memcpy(&bytes[at], &word, sizeof word);
    }
}

// Which encoding a channel's outputs end in: the last writer covers all that earlier ones wrote.
std::int32_t realWidth(std::int32_t flags)
{
    if ((flags & kTypeNative) != 0 || (flags & kTypeFloat64) != 0) return 8;
    if ((flags & kTypeFloat32) != 0) return 4;
    return 0;  // integers only: no NaN
}

// Every NaN among `count` reals of `width` bytes at the start of `bytes` becomes the one canonical NaN.
void canonicaliseNans(Bytes& bytes, std::int32_t width, std::int32_t count)
{
    for (std::int32_t j = 0; j < count; ++j) {
        std::uint8_t* at = bytes.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(width);
        if (width == 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if ((word & 0x7FF0000000000000) == 0x7FF0000000000000 && (word & 0x000FFFFFFFFFFFFF) != 0) {
                word = 0x7FF8000000000000;
                std::memcpy(at, &word, sizeof word);
            }
        } else if (width == 4) {
            std::uint32_t word;
            std::memcpy(&word, at, sizeof word);
            if ((word & 0x7F800000) == 0x7F800000 && (word & 0x007FFFFF) != 0) {
                word = 0x7FC00000;
                std::memcpy(at, &word, sizeof word);
            }
        }
    }
}

class Digest {
public:
    void add(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash_ = (hash_ ^ bytes[i]) * 0x100000001B3;
        }
    }
    void add(const Bytes& bytes) { add(bytes.data(), bytes.size()); }
    void add(std::int32_t value) { add(&value, sizeof value); }
    std::string hex() const
    {
        std::ostringstream text;
        text << std::hex << std::setw(16) << std::setfill('0') << hash_;
        return text.str();
    }

private:
    std::uint64_t hash_ = 0xCBF29CE484222325;
};

// Runs one case's blocks through a fresh effect and digests every output buffer after every block.
std::string digestOf(const DigestCase& digestCase)
{
    const auto channels = static_cast<std::int32_t>(digestCase.flags.size());
    std::int32_t longest = 0;
    for (const std::int32_t length : digestCase.lengths) longest = length > longest ? length : longest;

    EffectInstance effect(module());
    effect.host().recording = false;
    effect.host().setBlockLength(longest);
    effect.setInt(kPropertyChannels, channels);
    effect.setInt(kPropertyRepetitions, digestCase.repetitions);
    for (std::int32_t c = 0; c < channels; ++c) {
        effect.setInt(kPropertyCurrentChannel, c);
        effect.setReal(kPropertyGainValue, digestCase.gains[static_cast<std::size_t>(c)].value);
        effect.setInt(kPropertyGainScale, digestCase.gains[static_cast<std::size_t>(c)].scale);
    }
    effect.setInt(kPropertyCurrentChannel, digestCase.currentChannel);
    effect.setInt(kPropertyBypass, digestCase.bypass);
    effect.setInt(kPropertyCoupling, digestCase.coupling);
    effect.setInt(kPropertyMute, digestCase.mute);
    effect.prepareProcessing();

    Bits bits(0xD16E57);
    Digest digest;
    const std::size_t bufferBytes = static_cast<std::size_t>(longest) * 8 + 16;
    const std::int32_t outputCount = channels * digestCase.repetitions;
    for (const std::int32_t length : digestCase.lengths) {
        std::vector<Bytes> inputs(static_cast<std::size_t>(channels), Bytes(bufferBytes));
        std::vector<Bytes> outputs(static_cast<std::size_t>(outputCount), Bytes(bufferBytes, 0x5A));
        for (Bytes& input : inputs) fill(input, bits);

        std::vector<PinFormat> records;
        records.reserve(static_cast<std::size_t>(channels + outputCount));
        for (std::int32_t c = 0; c < channels; ++c) {
            records.push_back(pinRecord(inputs[static_cast<std::size_t>(c)].data(), digestCase.flags[static_cast<std::size_t>(c)], length));
        }
        for (std::int32_t k = 0; k < outputCount; ++k) {
            const std::int32_t c = k % channels;
            const bool over = digestCase.inPlace && k < channels;
            Bytes& memory = over ? inputs[static_cast<std::size_t>(c)] : outputs[static_cast<std::size_t>(k)];
            records.push_back(pinRecord(memory.data(), kTypeNative, length));
        }
        std::vector<PinFormat*> pointers;
        for (PinFormat& record : records) pointers.push_back(&record);
        EXPECT_EQ(effect.process(pointers.data(), pointers.data() + channels), 1);

        for (std::int32_t k = 0; k < outputCount; ++k) {
            const std::int32_t c = k % channels;
            const bool over = digestCase.inPlace && k < channels;
            Bytes written = over ? inputs[static_cast<std::size_t>(c)] : outputs[static_cast<std::size_t>(k)];
            canonicaliseNans(written, realWidth(digestCase.flags[static_cast<std::size_t>(c)]), length);
            digest.add(length);
            digest.add(k);
            digest.add(written);
        }
    }
    return digest.hex();
}

// The digest of the whole set on every build; a change to the set or to what the module computes
// changes it.
constexpr const char* kExpectedDigest = "a29b1c7d9afd0b6e";

TEST(OutputDigestTest, TheFixedBlocksGiveTheSameOutputsOnEveryBuild)
{
    std::ostringstream lines;
    Digest whole;
    for (const DigestCase& digestCase : cases()) {
        const std::string digest = digestOf(digestCase);
        lines << digestCase.name << ' ' << digest << '\n';
        whole.add(digest.data(), digest.size());
    }
    lines << "all " << whole.hex() << '\n';
    std::cout << lines.str();

    std::ofstream file(VORLANIX_DIGEST_FILE, std::ios::binary | std::ios::trunc);
    file << lines.str();
    file.close();
    EXPECT_TRUE(file) << "could not write " << VORLANIX_DIGEST_FILE;
    EXPECT_EQ(whole.hex(), kExpectedDigest) << "these outputs differ from those of the other builds";
}

}  // namespace
}  // namespace vorlanix::testing
