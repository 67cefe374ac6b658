// Byte positions of PinFormat and ChannelGain as the host receives them: the bytes the module writes are
// read back at the literal wire offsets (32-bit layout, and its 64-bit widening), not through the structs.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/Platform.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

// Copying with memcpy works at any offset, aligned or not, and takes the bytes in the machine's
// own order. Nothing checks the bounds, so the caller must have four bytes left from the offset.
std::int32_t int32At(const std::uint8_t* bytes, std::size_t offset)
{
    std::int32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

double realAt(const std::uint8_t* bytes, std::size_t offset)
{
    double value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

class LayoutTest : public EffectTest {};

TEST(Layout, RecordSizes)
{
    // In each byWidth pair the 32-bit figure comes first. The 64-bit layout is four bytes longer,
    // and every offset checked below moves up by the same four.
    EXPECT_EQ(sizeof(PinFormat), byWidth(60, 64));
    // Eight bytes of real, four of integer and four reserved, the same at both widths.
    EXPECT_EQ(sizeof(ChannelGain), 16u);
}

TEST_F(LayoutTest, DefaultPinFormatLandsAtTheWireOffsets)
{
    // A nonzero fill tells a written zero, such as the one expected at auxFlag, from a byte left
    // alone.
    constexpr std::uint8_t kFill = 0xE7;
    std::array<std::uint8_t, 80> bytes;  // room beyond the record: nothing may be written there
    bytes.fill(kFill);
    // Four different bytes, so a shifted or reversed count cannot pass.
    host().querySampleCount = 0x01020304;
    ASSERT_EQ(fx().getDefaultPinFormat(0, 0, reinterpret_cast<PinFormat*>(bytes.data())), 0);

    const std::size_t typeFlags = byWidth(4, 8);
    const std::size_t auxFlag = byWidth(8, 12);
    const std::size_t sampleCount = byWidth(12, 16);
    const std::size_t auxCount = byWidth(16, 20);
    EXPECT_EQ(int32At(bytes.data(), typeFlags), 2);
    EXPECT_EQ(bytes[auxFlag], 0);
    EXPECT_EQ(int32At(bytes.data(), sampleCount), 0x01020304);
    EXPECT_EQ(int32At(bytes.data(), auxCount), 0x01020304);
    // Little-endian on the wire.
    EXPECT_EQ(bytes[sampleCount], 0x04);
    EXPECT_EQ(bytes[sampleCount + 3], 0x01);

    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Thirteen bytes count as written: three four-byte integers and a single byte at auxFlag.
        // The three bytes after that flag must keep the fill.
        const bool written = (i >= typeFlags && i < typeFlags + 4) || i == auxFlag ||
                             (i >= sampleCount && i < sampleCount + 4) || (i >= auxCount && i < auxCount + 4);
        if (!written) {
            EXPECT_EQ(bytes[i], kFill) << "byte " << i;
        }
    }
}

TEST_F(LayoutTest, ZeroedRecordOfGetDefaultFormatHasTheRecordSize)
{
    fx().prepareProcessing();
    ASSERT_EQ(host().messages().size(), 1u);
    const Message& message = host().messages()[0];
    EXPECT_EQ(message.message(), M::GetDefaultFormat);
    // Comparing whole vectors checks the length and the zeros together.
    EXPECT_EQ(message.record, std::vector<std::uint8_t>(byWidth(60, 64), 0));
}

TEST_F(LayoutTest, GainEntriesLandAtTheirByteOffsets)
{
    // A gain goes to the channel current at the time, so this pair fills entry 0 and the pair set
    // after the channel change fills entry 1.
    fx().setReal(kPropertyGainValue, -0.75, 1);
    fx().setInt(kPropertyGainScale, 0x0A0B0C0D, 1);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setReal(kPropertyGainValue, 6.0, 1);
    fx().setInt(kPropertyGainScale, 1, 1);
    // Drops earlier messages, so the count below covers dataBlockA alone.
    host().clear();
    fx().dataBlockA();
    ASSERT_EQ(host().messages().size(), 1u);
    const std::vector<std::uint8_t>& block = host().messages()[0].record;
    // Two entries of 16 bytes; stopping here on a mismatch keeps the reads below in bounds.
    ASSERT_EQ(block.size(), 32u);
    EXPECT_EQ(realAt(block.data(), 0), -0.75);
    EXPECT_EQ(int32At(block.data(), 8), 0x0A0B0C0D);
    EXPECT_EQ(block[8], 0x0D);  // little-endian
    EXPECT_EQ(int32At(block.data(), 12), 0);  // reserved
    EXPECT_EQ(realAt(block.data(), 16), 6.0);
    EXPECT_EQ(int32At(block.data(), 24), 1);
    EXPECT_EQ(int32At(block.data(), 28), 0);
    // 6.0 as IEEE 754 binary64, little-endian: 00 00 00 00 00 00 18 40.
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 16, block.begin() + 24),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x18, 0x40}));
}

}  // namespace
}  // namespace vorlanix::testing
