// Pin naming and the default pin format, through the loaded module.
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

// Asks the loaded module for pin names and default pin formats and checks the exact bytes it
// writes into the caller's memory. Buffers and records start out filled with a marker byte, so a
// stray write shows up when the whole object is compared. The host's message log is checked too:
// naming must send nothing, and filling a format must send one query.
constexpr std::uint8_t kTextFill = 0xAA;
constexpr std::size_t kPinNameBound = 32;  // GetPinName writes at most 32 bytes

class PinsTest : public EffectTest {
protected:
    // Each property is read back, so a value that was refused or altered fails here and not later
    // as a wrong name. The log is cleared last, so nothing sent during the setup counts against
    // the test.
    void configure(std::int32_t channels, std::int32_t repetitions)
    {
        fx().setInt(kPropertyChannels, channels, 1);
        fx().setInt(kPropertyRepetitions, repetitions, 1);
        ASSERT_EQ(fx().getInt(kPropertyChannels), channels);
        ASSERT_EQ(fx().getInt(kPropertyRepetitions), repetitions);
        host().clear();
    }
};

struct NameCase {
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t direction;
    std::int32_t index;
    std::optional<std::string> text;  // none: nothing written
};

// For direction 1 and an index from 0 up, the bracket holds index % channels, and index / channels
// follows in parentheses when it is not 0: index 12 with 5 channels gives 12 % 5 = 2 and 12 / 5 =
// 2. A negative index is printed whole, without a suffix. Direction 0 prints the index as it is.
const std::vector<NameCase> kNameCases = {
    // The host contract's naming table: two channels, three repetitions.
    {2, 3, 0, 0, "Input[0]"},
    {2, 3, 0, 1, "Input[1]"},
    {2, 3, 1, 0, "Gain[0]"},
    {2, 3, 1, 1, "Gain[1]"},
    {2, 3, 1, 2, "Gain[0] (1)"},
    {2, 3, 1, 3, "Gain[1] (1)"},
    {2, 3, 1, 4, "Gain[0] (2)"},
    {2, 3, 1, 5, "Gain[1] (2)"},
    // Only channelCount is consulted: the repetitions and the pin count bound nothing.
    {2, 1, 1, 2, "Gain[0] (1)"},
    {2, 1, 1, 7, "Gain[1] (3)"},
    {2, 3, 1, 7, "Gain[1] (3)"},
    {2, 3, 1, -1, "Gain[-1]"},
    {2, 3, 0, 70, "Input[70]"},
    {2, 3, 0, -5, "Input[-5]"},
    {1, 3, 1, 0, "Gain[0]"},
    {1, 3, 1, 1, "Gain[0] (1)"},
    {1, 3, 1, 2, "Gain[0] (2)"},
    {64, 1, 0, 63, "Input[63]"},
    {64, 1, 1, 63, "Gain[63]"},
    {64, 1, 1, 64, "Gain[0] (1)"},
    {64, 1, 1, 127, "Gain[63] (1)"},
    {5, 2, 1, 12, "Gain[2] (2)"},
    // The longest names that 32-bit indexes produce.
    {1, 1, 1, INT_MAX, "Gain[0] (2147483647)"},
    {3, 1, 1, INT_MAX, "Gain[1] (715827882)"},
    {64, 1, 1, INT_MAX, "Gain[63] (33554431)"},
    {1, 1, 1, INT_MIN, "Gain[-2147483648]"},
    {1, 1, 0, INT_MIN, "Input[-2147483648]"},
    {1, 1, 0, INT_MAX, "Input[2147483647]"},
    // Any other direction writes nothing and still answers true.
    {2, 3, 2, 0, std::nullopt},
    {2, 3, -1, 0, std::nullopt},
    {2, 3, 7, 3, std::nullopt},
    {2, 3, INT_MIN, 1, std::nullopt},
};

TEST_F(PinsTest, PinNamesFollowTheTableAndWriteOnlyTheNameAndItsNul)
{
    for (const NameCase& row : kNameCases) {
        SCOPED_TRACE("channels " + std::to_string(row.channels) + " repetitions " + std::to_string(row.repetitions) +
                     " direction " + std::to_string(row.direction) + " index " + std::to_string(row.index));
        configure(row.channels, row.repetitions);
        // Twice the bound, so a name running past 32 bytes still lands inside the array and fails
        // the comparison.
        std::array<std::uint8_t, 2 * kPinNameBound> text;
        text.fill(kTextFill);
        EXPECT_TRUE(fx().getPinName(row.index, row.direction, reinterpret_cast<char*>(text.data())));

        std::array<std::uint8_t, 2 * kPinNameBound> expected;
        expected.fill(kTextFill);
        if (row.text) {
            ASSERT_LT(row.text->size(), kPinNameBound);
            // The + 1 copies the terminator too: the eight characters of Input[0] change nine
            // bytes, and the rest keep the fill.
            std::memcpy(expected.data(), row.text->c_str(), row.text->size() + 1);
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()),
                              row.text ? row.text->size() : 0),
                  row.text.value_or(""));
        EXPECT_EQ(text, expected) << "bytes beyond the terminating NUL were written";
        EXPECT_TRUE(host().messages().empty());
    }
}

TEST_F(PinsTest, NullTextIsTrueAndWritesNothing)
{
    for (const std::int32_t direction : {0, 1, 2}) {
        EXPECT_TRUE(fx().getPinName(0, direction, nullptr));
        EXPECT_TRUE(fx().getPinName(5, direction, nullptr));
    }
    EXPECT_TRUE(host().messages().empty());
}

// GetDefaultPinFormat ------------------------------------------------------------------------------

constexpr std::uint8_t kFormatFill = 0x5C;

// memset covers any padding as well as the fields, so two records can be compared as raw bytes.
PinFormat patternFormat()
{
    PinFormat format;
    std::memset(&format, kFormatFill, sizeof format);
    return format;
}

// What the host's record holds after a fill with count n: the four fields written, all else as it was.
PinFormat filledFormat(std::int32_t n)
{
    PinFormat format = patternFormat();
    format.typeFlags = kTypeNative;
    format.auxFlag = 0;
    format.sampleCount = n;
    format.auxCount = n;
    return format;
}

// The pointer argument must be the value 1 itself; it is compared and not read through.
const Call kQuery{M::QuerySampleCount, 0, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(1))};

TEST_F(PinsTest, DefaultFormatFillsFourFieldsWithTheQueriedCount)
{
    struct Row {
        std::int32_t ignored;
        std::int32_t direction;
        std::int32_t answer;
        std::int32_t result;
    };
    // The count passes through unchanged, 0 and negative values included. The first argument
    // varies without effect, and the result repeats the direction.
    const std::vector<Row> rows = {
        {0, 0, 512, 0},       {0, 1, 512, 1},    {7, 0, 64, 0},     {-1, 1, 64, 1},
        {0, 0, 0, 0},         {0, 1, -7, 1},     {0, 0, INT_MAX, 0}, {0, 1, INT_MIN, 1},
        {0, 0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("direction " + std::to_string(row.direction) + " answer " + std::to_string(row.answer));
        // Without this, calls() would also hold the earlier rows' queries.
        host().clear();
        host().querySampleCount = row.answer;
        host().defaultFormat.sampleCount = 999;  // GetDefaultFormat is not what is asked
        PinFormat format = patternFormat();
        EXPECT_EQ(fx().getDefaultPinFormat(row.ignored, row.direction, &format), row.result);
        EXPECT_EQ(bytesOf(format), bytesOf(filledFormat(row.answer)));
        EXPECT_EQ(host().calls(), std::vector<Call>{kQuery});
    }
}

TEST_F(PinsTest, DefaultFormatIsTheSameForBothDirections)
{
    host().querySampleCount = 128;
    PinFormat input = patternFormat();
    PinFormat output = patternFormat();
    EXPECT_EQ(fx().getDefaultPinFormat(0, 0, &input), 0);
    EXPECT_EQ(fx().getDefaultPinFormat(0, 1, &output), 1);
    EXPECT_EQ(bytesOf(input), bytesOf(output));
    // Two fills send two queries, so the count must not be remembered from the first.
    EXPECT_EQ(host().calls(), (std::vector<Call>{kQuery, kQuery}));
}

TEST_F(PinsTest, OtherDirectionsAndNullFormatAnswerMinusOneAndDoNothing)
{
    // 256 has a low byte of 0, so a direction cut down to 8 bits would be taken for an input here.
    for (const std::int32_t direction : {2, -1, 3, 256, INT_MIN, INT_MAX}) {
        PinFormat format = patternFormat();
        EXPECT_EQ(fx().getDefaultPinFormat(0, direction, &format), -1) << direction;
        EXPECT_EQ(bytesOf(format), bytesOf(patternFormat())) << direction;
    }
    for (const std::int32_t direction : {0, 1}) {
        EXPECT_EQ(fx().getDefaultPinFormat(0, direction, nullptr), -1) << direction;  // a null record: nothing done
    }
    EXPECT_TRUE(host().messages().empty());
}

}  // namespace
}  // namespace vorlanix::testing
