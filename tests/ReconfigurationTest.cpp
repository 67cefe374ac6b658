// Changing the channel count, the repetition count and the pin format, as the host sees it: the whole
// message sequence of each change with the records it carries, the gain table that moves to new storage,
// the work buffers that each change rebuilds, keeps or resizes, and the limits that hold afterwards.
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Calls = std::vector<Call>;
using Bytes = std::vector<std::uint8_t>;

// The pin announcement: input count, the format of every input, output count, the format of every output.
void announce(Calls& calls, std::int32_t inputs, std::int32_t outputs, const void* record)
{
    // The tests compare whole call lists for equality, so the order here counts as much as the
    // content. Five inputs and five outputs make 12 calls: two counts and ten pin formats.
    calls.push_back({M::SetInputCount, inputs, nullptr});
    for (std::int32_t i = 0; i < inputs; ++i) calls.push_back({M::SetInputFormat, i, record});
    calls.push_back({M::SetOutputCount, outputs, nullptr});
    for (std::int32_t k = 0; k < outputs; ++k) calls.push_back({M::SetOutputFormat, k, record});
}

// The messages of an accepted pin format: every pin gets the caller's record, with no counts.
Calls pinUpdate(std::int32_t inputs, std::int32_t outputs, const void* format)
{
    // The property message comes after EndPinUpdate, outside the bracketed update. Two inputs and
    // six outputs give 11 calls.
    Calls calls{{M::BeginPinUpdate, 0, nullptr}};
    for (std::int32_t i = 0; i < inputs; ++i) calls.push_back({M::SetInputFormat, i, format});
    for (std::int32_t k = 0; k < outputs; ++k) calls.push_back({M::SetOutputFormat, k, format});
    calls.push_back({M::EndPinUpdate, 0, nullptr});
    calls.push_back({M::PropertyChanged, kPropertyPinType, nullptr});
    return calls;
}

// The limits that every reconfiguration keeps, read back as a host reads them. Sends DataBlockA, so it
// clears the host's record afterwards.
void expectInvariants(EffectInstance& fx)
{
    // Everything is read through the property interface, so a stored value and the value reported
    // to the host cannot drift apart unnoticed. Tests call this last because it wipes the recorded
    // messages.
    const std::int32_t channels = fx.getInt(kPropertyChannels);
    const std::int32_t repetitions = fx.getInt(kPropertyRepetitions);
    EXPECT_GE(channels, 1);
    EXPECT_LE(channels, 64);
    EXPECT_GE(repetitions, 1);
    // Channels times repetitions is the number of output pins. With 3 channels the highest count
    // that fits is 21 (63 outputs), since 22 would need 66.
    EXPECT_LE(channels * repetitions, 64);
    const std::int32_t current = fx.getInt(kPropertyCurrentChannel);
    // With coupling 1 the current channel reads as -1, so the range check applies only to the
    // other coupling values.
    if (fx.getInt(kPropertyCoupling) == 1) {
        EXPECT_EQ(current, -1);
    } else {
        EXPECT_GE(current, 0);
        EXPECT_LE(current, channels - 1);
    }
    // Earlier messages have to go first, otherwise the check for exactly one message below would
    // count them too.
    fx.host().clear();
    fx.dataBlockA();
    const auto& messages = fx.host().messages();
    // A failure here leaves only this helper, and the calling test runs on. It keeps the indexing
    // below away from an empty list.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message(), M::TableBlockA);
    // Each channel owns one 16-byte entry, so 5 channels must report 80 bytes, both in the message
    // value and in the bytes recorded with it.
    EXPECT_EQ(messages[0].value, channels * 16);
    EXPECT_EQ(messages[0].record.size(), static_cast<std::size_t>(channels) * 16);
    fx.host().clear();
}

// Native pins for one Process call. Input c holds 100 (c + 1) + j at sample j; every output sample starts
// as kUntouched, so whatever the effect writes, and how far, shows.
class Block {
public:
    // Cannot be confused with a real result: inputs start at 100 and a cleared work buffer gives
    // 0.
    static constexpr double kUntouched = -99.0;
    // Larger than the block lengths used in these tests (2 to 8), so a write that runs too far
    // lands in samples that are compared. It also bounds the sample counts a test may pass in.
    static constexpr std::int32_t kCapacity = 16;

    // The last two arguments are samples per pin, not numbers of pins. Block(2, 6, 0, 8) has two
    // input pins offering no samples and six output pins with room for 8.
    Block(std::int32_t channels, std::int32_t outputs, std::int32_t inputCount, std::int32_t outputCount)
        : in(static_cast<std::size_t>(channels), std::vector<double>(kCapacity)),
          out(static_cast<std::size_t>(outputs), std::vector<double>(kCapacity, kUntouched))
    {
        for (std::size_t c = 0; c < in.size(); ++c) {
            // Sixteen samples per channel keep the ranges apart: channel 0 holds 100 to 115 and
            // channel 1 holds 200 to 215, so a sample found in an output tells both its channel
            // and its position.
            for (std::size_t j = 0; j < kCapacity; ++j) in[c][j] = 100.0 * static_cast<double>(c + 1) + static_cast<double>(j);
            inRecords.push_back(pinRecord(in[c].data(), kTypeNative, inputCount));
        }
        for (auto& samples : out) outRecords.push_back(pinRecord(samples.data(), kTypeNative, outputCount));
        // Addresses are taken only after all records are in place, because a growing vector moves
        // its elements and would leave earlier pointers dangling.
        for (auto& record : inRecords) inPointers.push_back(&record);
        for (auto& record : outRecords) outPointers.push_back(&record);
    }
    // A copy would keep pointers into the source's records and sample storage, so copying is ruled
    // out.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    std::int32_t run(EffectInstance& fx) { return fx.process(inPointers.data(), outPointers.data()); }

    // What output k holds: `written` samples of `value(j)`, then untouched samples.
    template <class Value>
    static std::vector<double> expected(std::int32_t written, Value value)
    {
        // Always the full 16 samples, so a comparison checks what was written and also that
        // nothing was written behind it. `written` must not exceed kCapacity, as the index is not
        // checked.
        std::vector<double> samples(kCapacity, kUntouched);
        for (std::int32_t j = 0; j < written; ++j) samples[static_cast<std::size_t>(j)] = value(j);
        return samples;
    }
    // Gives the input unchanged, which matches the output only while the channel's gain is 1.0.
    // channelSignal(1, 4) is 200, 201, 202, 203 and then twelve untouched samples.
    std::vector<double> channelSignal(std::int32_t channel, std::int32_t written) const
    {
        return expected(written, [&](std::int32_t j) { return in[static_cast<std::size_t>(channel)][static_cast<std::size_t>(j)]; });
    }
    static std::vector<double> zeros(std::int32_t written) { return expected(written, [](std::int32_t) { return 0.0; }); }
    // With zero samples written the fill loop does not run, which leaves only kUntouched.
    static std::vector<double> untouched() { return zeros(0); }

    // The pin records point into these inner vectors, so their samples may be read or overwritten,
    // but the vectors must not be resized after construction.
    std::vector<std::vector<double>> in;
    std::vector<std::vector<double>> out;

private:
    std::vector<PinFormat> inRecords;
    std::vector<PinFormat> outRecords;
    std::vector<PinFormat*> inPointers;
    std::vector<PinFormat*> outPointers;
};

// Fixture for all tests below: it gives the host a recognisable default format, brings the effect
// into a starting state and reads back what the host was sent. Tests take the address of the
// announced record from the recorded messages, since they cannot know it beforehand, and build the
// full expected call list around it. Helpers that read the gain table clear those messages, so
// call lists have to be checked first.
class ReconfigurationTest : public EffectTest {
protected:
    ReconfigurationTest()
    {
        // A default format with every byte distinctive, so that announcements show whether the host's
        // record is passed on whole.
        PinFormat& format = host().defaultFormat;
        // Records are compared byte by byte, so no byte may be left undefined, padding included.
        std::memset(&format, 0, sizeof format);
        // Only the bit pattern matters here; no memory stands behind this address.
        format.buffer = reinterpret_cast<void*>(std::uintptr_t{0x5A5A5A50});
        format.typeFlags = kTypeNative;
        std::memset(format.unused0, 0xC3, sizeof format.unused0);
        // Each byte gets its own value, so a shifted or partly copied record differs from the
        // original.
        for (std::size_t i = 0; i < sizeof format.unused1; ++i) format.unused1[i] = static_cast<std::uint8_t>(0x80 + i);
        // Work buffers built without a further change of block length hold 4 samples, which leaves
        // 12 of the 16 output samples in a Block untouched.
        host().setBlockLength(4);
    }

    // Reaches a state through properties and forgets the messages on the way.
    void setUp(std::int32_t channels, std::int32_t repetitions = 1, std::int32_t current = 0)
    {
        // Channels must come first, because the repetition limit depends on them. For 1 channel
        // and 64 repetitions, asking for the repetitions while the effect still has its initial 2
        // channels would yield only 32. The current channel comes last, as it has to lie below the
        // new count. A channel count other than 2 also builds work buffers here, while 2 equals
        // the initial count and builds none.
        fx().setInt(kPropertyChannels, channels, 1);
        fx().setInt(kPropertyRepetitions, repetitions, 1);
        fx().setInt(kPropertyCurrentChannel, current, 1);
        // Reading back catches a starting state that was clamped on the way, which would make the
        // test's expectations meaningless.
        ASSERT_EQ(fx().getInt(kPropertyChannels), channels);
        ASSERT_EQ(fx().getInt(kPropertyRepetitions), repetitions);
        ASSERT_EQ(fx().getInt(kPropertyCurrentChannel), current);
        host().clear();
    }

    const void* pointerOf(std::size_t index)
    {
        // A missing message gives null instead of a read past the end, so the test fails in its
        // comparison.
        return index < host().messages().size() ? host().messages()[index].pointer : nullptr;
    }

    // GetDefaultFormat reaches the host with a zeroed record; every announced pin format is then the
    // host's default, byte for byte.
    void expectAnnouncedRecords()
    {
        // The recorded bytes are a copy taken when the message arrived, before the host filled in
        // the record. That is why zeros can still be seen here although the same record later
        // carries the default format.
        const Bytes zeroed(sizeof(PinFormat), 0);
        const Bytes filled = bytesOf(host().defaultFormat);
        for (const Message& message : host().messages()) {
            if (message.message() == M::GetDefaultFormat) {
                EXPECT_EQ(message.record, zeroed);
            }
            if (message.message() == M::SetInputFormat || message.message() == M::SetOutputFormat) {
                EXPECT_EQ(message.record, filled) << "pin " << message.value;
            }
        }
    }

    // Returns a copy of the table's bytes and leaves its live address in tableAddress. A test that
    // compares two addresses must save the first one before calling again. Messages recorded so
    // far are lost.
    Bytes gainTableBytes()
    {
        host().clear();
        fx().dataBlockA();
        Bytes bytes = host().messages().at(0).record;
        tableAddress = host().messages().at(0).pointer;
        host().clear();
        return bytes;
    }

    // Second result of gainTableBytes, valid for its latest call and null before the first.
    const void* tableAddress = nullptr;
};

// --- Channel count ----------------------------------------------------------------------------------

TEST_F(ReconfigurationTest, ChannelIncreaseBuildsAnnouncesAndNotifies)
{
    // The effect starts with 2 channels and 1 repetition, so growing to 5 gives 14 calls: the
    // format request, 12 announcement calls and one notification. Channel 0 stays valid, so no
    // current-channel message appears.
    fx().setInt(kPropertyChannels, 5, 1);

    const void* record = pointerOf(0);
    ASSERT_NE(record, nullptr);
    Calls expected{{M::GetDefaultFormat, 0, record}};
    announce(expected, 5, 5, record);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    expectAnnouncedRecords();
    EXPECT_EQ(fx().getInt(kPropertyChannels), 5);
    expectInvariants(fx());
}

TEST_F(ReconfigurationTest, ChannelDecreaseWithoutCorrectionAnnouncesTheSmallerLayout)
{
    setUp(8, 2, 3);  // current channel 3 stays inside 4 channels: no correction
    fx().setInt(kPropertyChannels, 4, 1);

    const void* record = pointerOf(0);
    Calls expected{{M::GetDefaultFormat, 0, record}};
    // The 2 repetitions survive, so the outputs go from 8 * 2 = 16 to 4 * 2 = 8 while the inputs
    // go to 4.
    announce(expected, 4, 8, record);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    expectAnnouncedRecords();
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), 3);
    EXPECT_EQ(fx().getInt(kPropertyRepetitions), 2);
    expectInvariants(fx());
}

// `stored` is the count expected after clamping `requested`; `start` is the count in force before
// it.
struct ClampCase {
    std::int32_t start;
    std::int32_t requested;
    std::int32_t stored;
};

class ChannelClampTest : public ReconfigurationTest, public ::testing::WithParamInterface<ClampCase> {};

// Out-of-range requests are held to 1..64 and the whole change runs, also when the held value is the
// count already in force.
TEST_P(ChannelClampTest, RequestIsHeldToLimitsAndFullyAnnounced)
{
    const ClampCase& row = GetParam();
    setUp(row.start);
    fx().setInt(kPropertyChannels, row.requested, 1);

    const void* record = pointerOf(0);
    Calls expected{{M::GetDefaultFormat, 0, record}};
    // The starting state has 1 repetition, so inputs and outputs both equal the stored channel
    // count.
    announce(expected, row.stored, row.stored, record);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    expectAnnouncedRecords();
    EXPECT_EQ(fx().getInt(kPropertyChannels), row.stored);
    expectInvariants(fx());
}

// In {1, 0, 1} the request differs from the stored count before clamping but equals it afterwards,
// and the change still runs in full. The lowest 32-bit value is written as a subtraction because
// 2147483648 on its own does not fit in an int.
INSTANTIATE_TEST_SUITE_P(Requests, ChannelClampTest,
                         ::testing::Values(ClampCase{1, 0, 1}, ClampCase{1, -5, 1}, ClampCase{2, 0, 1},
                                           ClampCase{2, -2147483647 - 1, 1}, ClampCase{64, 65, 64},
                                           ClampCase{64, 100, 64}, ClampCase{2, 100, 64},
                                           ClampCase{2, 2147483647, 64}));

// `id` selects whether `requested` goes to the channel count or to the repetition count; it equals
// the matching starting value.
struct EqualCase {
    const char* name;
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t id;
    std::int32_t requested;
};

class EqualRequestTest : public ReconfigurationTest, public ::testing::WithParamInterface<EqualCase> {};

// A request equal to the stored count, compared before any clamping, changes nothing and sends nothing.
TEST_P(EqualRequestTest, SendsNothingAndChangesNothing)
{
    const EqualCase& row = GetParam();
    setUp(row.channels, row.repetitions);
    fx().prepareProcessing();
    const Bytes table = gainTableBytes();
    const void* address = tableAddress;
    host().clear();

    fx().setInt(row.id, row.requested, 1);
    // Has to precede the table reads below, which clear the recorded calls.
    EXPECT_EQ(host().calls(), Calls{});
    EXPECT_EQ(fx().getInt(kPropertyChannels), row.channels);
    EXPECT_EQ(fx().getInt(kPropertyRepetitions), row.repetitions);
    EXPECT_EQ(gainTableBytes(), table);
    // An unchanged address shows that no new table was made. Equal bytes alone would not, since a
    // rebuilt table also keeps its entries.
    EXPECT_EQ(tableAddress, address);
    expectInvariants(fx());
}

// The cases include counts at their upper limit: 64 channels, and 21 repetitions of 3 channels (63
// outputs).
INSTANTIATE_TEST_SUITE_P(Requests, EqualRequestTest,
                         ::testing::Values(EqualCase{"TwoChannels", 2, 1, kPropertyChannels, 2},
                                           EqualCase{"SixtyFourChannels", 64, 1, kPropertyChannels, 64},
                                           EqualCase{"OneRepetition", 2, 1, kPropertyRepetitions, 1},
                                           EqualCase{"TwentyOneRepetitions", 3, 21, kPropertyRepetitions, 21}),
                         [](const ::testing::TestParamInfo<EqualCase>& row) { return std::string(row.param.name); });

// Current channel 6 does not exist among 4 channels and moves to the last one, 3. The gain value
// and scale are announced with it because those properties now refer to another channel's entry.
// All three messages follow the format request and precede the first pin count.
TEST_F(ReconfigurationTest, ChannelDecreaseBelowCurrentChannelCorrectsItBeforeAnyPinMessage)
{
    setUp(8, 1, 6);
    fx().setInt(kPropertyChannels, 4, 1);

    const void* record = pointerOf(0);
    Calls expected{{M::GetDefaultFormat, 0, record},
                   {M::PropertyChanged, kPropertyCurrentChannel, nullptr},
                   {M::PropertyChanged, kPropertyGainValue, nullptr},
                   {M::PropertyChanged, kPropertyGainScale, nullptr}};
    announce(expected, 4, 4, record);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    expectAnnouncedRecords();
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), 3);
    expectInvariants(fx());
}

TEST_F(ReconfigurationTest, ChannelDecreaseToOneMovesTheCurrentChannelToZero)
{
    setUp(64, 1, 63);
    // The request -5 is clamped to 1 before the current channel is corrected, so 63 becomes 0 and
    // not something negative.
    fx().setInt(kPropertyChannels, -5, 1);

    const void* record = pointerOf(0);
    Calls expected{{M::GetDefaultFormat, 0, record},
                   {M::PropertyChanged, kPropertyCurrentChannel, nullptr},
                   {M::PropertyChanged, kPropertyGainValue, nullptr},
                   {M::PropertyChanged, kPropertyGainScale, nullptr}};
    announce(expected, 1, 1, record);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), 0);
    expectInvariants(fx());
}

// `forcedRepetitions` is the whole-number quotient of 64 by `requested`, the most repetitions that
// still fit.
struct ForcedCase {
    std::int32_t channels;
    std::int32_t repetitions;
    std::int32_t requested;
    std::int32_t forcedRepetitions;
};

class ForcedRepetitionTest : public ReconfigurationTest, public ::testing::WithParamInterface<ForcedCase> {};

// More channels than the outputs leave room for: the repetition change runs inside the channel change
// with all of its messages, so the pins are announced twice - first with the repetition change's record,
// then with the channel change's own.
TEST_P(ForcedRepetitionTest, RepetitionsAreForcedDownAndPinsAnnouncedTwice)
{
    const ForcedCase& row = GetParam();
    setUp(row.channels, row.repetitions);
    fx().setInt(kPropertyChannels, row.requested, 1);

    // The channel change asks for its format first, and the nested repetition change asks for its
    // own before any pin is announced. So the first two messages carry the two records, which must
    // be different objects.
    const void* channelRecord = pointerOf(0);
    const void* repetitionRecord = pointerOf(1);
    EXPECT_NE(channelRecord, repetitionRecord);
    // Both announcements already use the new channel count and the reduced repetitions. From 2
    // channels with 32 repetitions to 3 channels, each one lists 3 inputs and 3 * 21 = 63 outputs.
    const std::int32_t outputs = row.requested * row.forcedRepetitions;
    Calls expected{{M::GetDefaultFormat, 0, channelRecord}, {M::GetDefaultFormat, 0, repetitionRecord}};
    announce(expected, row.requested, outputs, repetitionRecord);
    expected.push_back({M::PropertyChanged, kPropertyRepetitions, nullptr});
    announce(expected, row.requested, outputs, channelRecord);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    expectAnnouncedRecords();
    EXPECT_EQ(fx().getInt(kPropertyRepetitions), row.forcedRepetitions);
    expectInvariants(fx());
}

// Dividing 64 by 3, 64, 2 and 5 gives 21, 1, 32 and 12. The last case leaves 4 of the 64 possible
// outputs unused.
INSTANTIATE_TEST_SUITE_P(Changes, ForcedRepetitionTest,
                         ::testing::Values(ForcedCase{2, 32, 3, 21}, ForcedCase{2, 2, 64, 1},
                                           ForcedCase{1, 64, 2, 32}, ForcedCase{4, 16, 5, 12}));

// 64 * 1 meets the output limit exactly, so there is one format request, one announcement and no
// repetition message.
TEST_F(ReconfigurationTest, SixtyFourChannelsFitOneRepetitionWithoutForcing)
{
    fx().setInt(kPropertyChannels, 64, 1);

    const void* record = pointerOf(0);
    Calls expected{{M::GetDefaultFormat, 0, record}};
    announce(expected, 64, 64, record);
    expected.push_back({M::PropertyChanged, kPropertyChannels, nullptr});
    EXPECT_EQ(host().calls(), expected);
    EXPECT_EQ(fx().getInt(kPropertyRepetitions), 1);
    expectInvariants(fx());
}

// Back at 2 channels, 32 repetitions would fit again, but the effect does not remember the earlier
// count and stays at 1.
TEST_F(ReconfigurationTest, ChannelDecreaseNeverRaisesRepetitions)
{
    setUp(2, 32);
    fx().setInt(kPropertyChannels, 64, 1);  // forces 1 repetition
    fx().setInt(kPropertyChannels, 2, 1);
    EXPECT_EQ(fx().getInt(kPropertyRepetitions), 1);
    expectInvariants(fx());
}

// --- Gain table -------------------------------------------------------------------------------------

TEST_F(ReconfigurationTest, GainTableMovesToNewStorageKeepingEntriesByteForByte)
{
    // Two distinct entries; their reserved bytes are written by the host through the live table.
    fx().setReal(kPropertyGainValue, 2.5, 1);
    fx().setInt(kPropertyGainScale, 1, 1);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setReal(kPropertyGainValue, -3.0, 1);
    fx().setInt(kPropertyGainScale, 7, 1);
    // Writes through the pointer in the message, so the marks land in the effect's own table:
    // bytes 12 to 15 of entry 0 and bytes 28 to 31 of entry 1. Properties do not reach these
    // bytes, which makes them a test of whole entries being carried over.
    host().onMessage = [](const Message& message) {
        if (message.message() != M::TableBlockA) return;
        auto* table = static_cast<std::uint8_t*>(message.pointer);
        const std::uint8_t marks[2][4] = {{0xDE, 0xAD, 0xBE, 0xEF}, {0x01, 0x02, 0x03, 0x04}};
        std::memcpy(table + 12, marks[0], 4);
        std::memcpy(table + 16 + 12, marks[1], 4);
    };
    const Bytes before = gainTableBytes();
    // The hook must be gone before the table changes. Left in place it would write the marks again
    // on each read and hide a lost byte, and on the later one-channel table it would write at
    // offset 28 of 16 bytes.
    host().onMessage = nullptr;
    const void* oldAddress = tableAddress;
    // The copy was taken before the host wrote: a new effect's reserved bytes are zero.
    EXPECT_EQ(Bytes(before.begin() + 12, before.begin() + 16), Bytes(4, 0));
    // A second read is needed to see the marks, because the first copy was made before the hook
    // ran.
    const Bytes written = gainTableBytes();

    fx().setInt(kPropertyChannels, 4, 1);
    const Bytes grown = gainTableBytes();
    EXPECT_NE(tableAddress, oldAddress);
    // Four entries of 16 bytes. The ranges below rely on this size, so a mismatch must stop the
    // test.
    ASSERT_EQ(grown.size(), 64u);
    EXPECT_EQ(Bytes(grown.begin(), grown.begin() + 32), written);
    const double one = 1.0;
    Bytes added(16, 0);
    std::memcpy(added.data(), &one, sizeof one);  // 1.0, scale 0 (linear), reserved bytes zero
    EXPECT_EQ(Bytes(grown.begin() + 32, grown.begin() + 48), added);
    EXPECT_EQ(Bytes(grown.begin() + 48, grown.end()), added);

    // Saved now because the next gainTableBytes call overwrites tableAddress.
    const void* grownAddress = tableAddress;
    fx().setInt(kPropertyChannels, 1, 1);
    const Bytes shrunk = gainTableBytes();
    EXPECT_NE(tableAddress, grownAddress);
    // Only entry 0 remains, including its marks; the entry of the removed channel is dropped.
    EXPECT_EQ(shrunk, Bytes(written.begin(), written.begin() + 16));
    expectInvariants(fx());
}

// Even a clamped request that keeps the count (0 on one channel) runs the whole change, and the table
// still moves, keeping its entry.
TEST_F(ReconfigurationTest, ClampedRequestToTheSameCountStillMovesTheTable)
{
    setUp(1);
    fx().setReal(kPropertyGainValue, 0.25, 1);
    const Bytes before = gainTableBytes();
    const void* oldAddress = tableAddress;
    // 0 differs from the stored 1, so the request passes the equality check and is clamped to 1
    // only afterwards.
    fx().setInt(kPropertyChannels, 0, 1);
    EXPECT_EQ(gainTableBytes(), before);
    EXPECT_NE(tableAddress, oldAddress);
}

// --- Work buffers -----------------------------------------------------------------------------------

TEST_F(ReconfigurationTest, ChannelChangeBuildsWorkBuffersEvenBeforePreparation)
{
    {
        // Process still returns 1 without work buffers, so only the untouched outputs show that
        // nothing was processed.
        Block block(2, 2, 4, 4);
        EXPECT_EQ(block.run(fx()), 1);
        EXPECT_EQ(block.out[0], Block::untouched()) << "no work buffers yet";
    }
    fx().setInt(kPropertyChannels, 3, 1);
    Block block(3, 3, 4, 4);
    EXPECT_EQ(block.run(fx()), 1);
    // Added channels start with gain 1.0 on the linear scale, so each output repeats its input
    // over the 4 samples of the default format.
    for (std::int32_t c = 0; c < 3; ++c) EXPECT_EQ(block.out[static_cast<std::size_t>(c)], block.channelSignal(c, 4));

    fx().endProcessing();
    fx().setInt(kPropertyChannels, 2, 1);
    Block again(2, 2, 4, 4);
    again.run(fx());
    EXPECT_EQ(again.out[1], again.channelSignal(1, 4)) << "built again after EndProcessing";
    expectInvariants(fx());
}

// Each channel change builds a fresh zeroed set, sized by the default format the host gives during it.
TEST_F(ReconfigurationTest, ChannelChangeRebuildsWorkBuffersFromTheDefaultFormat)
{
    fx().prepareProcessing();
    {
        Block fill(2, 2, 4, 4);
        fill.run(fx());
        Block replay(2, 2, 0, 4);  // no input samples: the outputs show what the work buffers hold
        replay.run(fx());
        // Establishes that a run without input samples plays back the old buffer contents. Without
        // this, the zeros expected after the channel change would prove nothing.
        ASSERT_EQ(replay.out[0], fill.channelSignal(0, 4));
    }
    host().setBlockLength(6);
    fx().setInt(kPropertyChannels, 3, 1);
    Block replay(3, 3, 0, Block::kCapacity);
    replay.run(fx());
    // Six zeros followed by ten untouched samples show two things at once: the old samples are
    // gone, and the new length is 6.
    for (const auto& output : replay.out) EXPECT_EQ(output, Block::zeros(6));

    host().setBlockLength(2);
    fx().setInt(kPropertyChannels, 2, 1);
    Block longer(2, 2, Block::kCapacity, Block::kCapacity);
    longer.run(fx());
    // The pins offer 16 samples but the buffers now hold 2, so the output is 100, 101 and then
    // untouched.
    EXPECT_EQ(longer.out[0], longer.channelSignal(0, 2)) << "pins are served over the new length only";
    expectInvariants(fx());
}

// Checks both sides: without work buffers a repetition change creates none, and with them it keeps
// their length and their samples.
TEST_F(ReconfigurationTest, RepetitionChangeLeavesWorkBuffersAsTheyWere)
{
    {
        fx().setInt(kPropertyRepetitions, 2, 1);
        Block block(2, 4, 4, 4);
        block.run(fx());
        EXPECT_EQ(block.out[0], Block::untouched()) << "a repetition change builds no work buffers";
    }
    fx().prepareProcessing();
    Block fill(2, 4, 4, 4);
    fill.run(fx());
    host().setBlockLength(8);  // asked for by the repetition change, but not used to resize
    fx().setInt(kPropertyRepetitions, 3, 1);
    Block replay(2, 6, 0, 8);
    replay.run(fx());
    for (std::int32_t k = 0; k < 6; ++k) {
        // Outputs run through all channels once per repetition, so with 2 channels output k
        // belongs to channel k % 2. The pins have room for 8 samples, yet only the 4 kept ones
        // appear, although the host now reports a block length of 8.
        EXPECT_EQ(replay.out[static_cast<std::size_t>(k)], fill.channelSignal(k % 2, 4)) << "output " << k;
    }
    expectInvariants(fx());
}

TEST_F(ReconfigurationTest, AcceptedPinFormatResizesPresentWorkBuffersOnly)
{
    PinFormat format = pinRecord(nullptr, kTypeNative, 6);
    {
        EXPECT_EQ(fx().applyPinFormat(0, 0, &format), 0);
        Block block(2, 2, 4, 4);
        block.run(fx());
        EXPECT_EQ(block.out[0], Block::untouched()) << "a pin format builds no work buffers";
    }
    // The length comes from the host's default format again, so the 6 of the format accepted
    // earlier has no effect here.
    fx().prepareProcessing();  // N = 4 from the default format
    Block fill(2, 2, 4, 4);
    fill.run(fx());

    // The count 9 matches neither the present 4 nor the later 6, so a refused format that was used
    // after all would show in the output length.
    PinFormat refused = pinRecord(nullptr, kTypeInt16, 9);
    fx().applyPinFormat(0, 0, &refused);
    {
        Block replay(2, 2, 0, Block::kCapacity);
        replay.run(fx());
        EXPECT_EQ(replay.out[1], fill.channelSignal(1, 4)) << "a refused format leaves the buffers alone";
    }
    fx().setProperty(kPropertyPinType, &format, 1);
    Block replay(2, 2, 0, Block::kCapacity);
    replay.run(fx());
    // The accepted format changes the length from 4 to 6 and also clears the buffers: the earlier
    // samples do not survive.
    EXPECT_EQ(replay.out[0], Block::zeros(6));
    EXPECT_EQ(replay.out[1], Block::zeros(6));
    expectInvariants(fx());
}

// --- Repetition count -------------------------------------------------------------------------------

struct RepetitionCase {
    // `stored` is the repetition count expected once `requested` is held between 1 and 64 /
    // `channels`.
    std::int32_t channels;
    std::int32_t start;
    std::int32_t requested;
    std::int32_t stored;
};

class RepetitionClampTest : public ReconfigurationTest, public ::testing::WithParamInterface<RepetitionCase> {};

TEST_P(RepetitionClampTest, RequestIsHeldToLimitsAndFullyAnnounced)
{
    const RepetitionCase& row = GetParam();
    setUp(row.channels, row.start);
    fx().setInt(kPropertyRepetitions, row.requested, 1);

    const void* record = pointerOf(0);
    ASSERT_NE(record, nullptr);
    Calls expected{{M::GetDefaultFormat, 0, record}};
    announce(expected, row.channels, row.channels * row.stored, record);
    expected.push_back({M::PropertyChanged, kPropertyRepetitions, nullptr});
    EXPECT_EQ(host().calls(), expected);
    expectAnnouncedRecords();
    EXPECT_EQ(fx().getInt(kPropertyRepetitions), row.stored);
    EXPECT_EQ(fx().getInt(kPropertyChannels), row.channels);
    expectInvariants(fx());
}

// For 3 channels, 30 repetitions would need 90 outputs, so 21 are stored. {2, 1, 0, 1} and {64, 1,
// 2, 1} end at the count already in force and must still send the full sequence.
INSTANTIATE_TEST_SUITE_P(Requests, RepetitionClampTest,
                         ::testing::Values(RepetitionCase{3, 2, 30, 21}, RepetitionCase{3, 2, 0, 1},
                                           RepetitionCase{3, 2, -1, 1}, RepetitionCase{2, 1, 0, 1},
                                           RepetitionCase{2, 1, 3, 3}, RepetitionCase{64, 1, 2, 1},
                                           RepetitionCase{1, 1, 64, 64}, RepetitionCase{1, 1, 65, 64}));

TEST_F(ReconfigurationTest, RepetitionChangeKeepsGainTableAndCurrentChannel)
{
    setUp(4, 1, 2);
    fx().setReal(kPropertyGainValue, 0.5, 1);
    const Bytes table = gainTableBytes();
    const void* address = tableAddress;
    // 4 * 16 uses all 64 outputs without clamping. The table depends on channels alone, so it
    // keeps both its bytes and its address, unlike after a channel change.
    fx().setInt(kPropertyRepetitions, 16, 1);
    EXPECT_EQ(gainTableBytes(), table);
    EXPECT_EQ(tableAddress, address);
    EXPECT_EQ(fx().getInt(kPropertyCurrentChannel), 2);
}

// --- Pin format -------------------------------------------------------------------------------------

enum class Route { ApplyPinFormat, SetProperty };

struct FormatCase {
    std::int32_t typeFlags;
    Route route;
};

// Test names may hold only letters, digits and underscores, so a negative flag is spelled out:
// -260 through the first route becomes ApplyFlagsMinus260.
std::string formatCaseName(const ::testing::TestParamInfo<FormatCase>& info)
{
    return std::string(info.param.route == Route::ApplyPinFormat ? "Apply" : "SetProperty") + "Flags" +
           (info.param.typeFlags < 0 ? "Minus" : "") + std::to_string(std::abs(info.param.typeFlags));
}

class PinFormatTest : public ReconfigurationTest, public ::testing::WithParamInterface<FormatCase> {
protected:
    // A caller's record with every byte distinctive.
    PinFormat callerFormat() const
    {
        PinFormat format;
        // Fills the otherwise uninitialised record completely; the two fields that the effect must
        // be able to interpret are set afterwards.
        for (std::size_t i = 0; i < sizeof format; ++i) reinterpret_cast<std::uint8_t*>(&format)[i] = static_cast<std::uint8_t>(0x40 + i);
        format.typeFlags = GetParam().typeFlags;
        // Differs from the block length 4, so a refused format that resized the work buffers would
        // be noticed.
        format.sampleCount = 8;
        return format;
    }

    void applyFormat(PinFormat& format)
    {
        if (GetParam().route == Route::ApplyPinFormat) {
            // The result is 0 for accepted and refused formats alike, so only the messages and the
            // buffers tell them apart. The first two arguments are arbitrary and must not
            // influence the outcome.
            EXPECT_EQ(fx().applyPinFormat(17, -3, &format), 0);
        } else {
            fx().setProperty(kPropertyPinType, &format, 0);  // never echoed, even without quiet
        }
    }
};

using AcceptedPinFormatTest = PinFormatTest;
using RefusedPinFormatTest = PinFormatTest;

TEST_P(AcceptedPinFormatTest, EveryPinGetsTheCallersOwnRecord)
{
    setUp(2, 3);
    PinFormat format = callerFormat();
    const Bytes original = bytesOf(format);
    applyFormat(format);

    // The pointer has to be the address of the caller's own record; a copy with equal bytes would
    // fail here.
    EXPECT_EQ(host().calls(), pinUpdate(2, 6, &format));
    for (const Message& message : host().messages()) {
        if (message.pointer == &format) {
            EXPECT_EQ(message.record, original);
        }
    }
    EXPECT_EQ(bytesOf(format), original) << "the record is passed on unchanged";
    expectInvariants(fx());
}

// Every type flag through both routes to the pin format.
std::vector<FormatCase> throughBothRoutes(std::initializer_list<std::int32_t> flags)
{
    std::vector<FormatCase> cases;
    for (const std::int32_t typeFlags : flags) {
        cases.push_back({typeFlags, Route::ApplyPinFormat});
        cases.push_back({typeFlags, Route::SetProperty});
    }
    return cases;
}

// One of the bits 1, 2 and 256 is enough, whatever else is set: 6 contains 2, 65 contains 1, and
// 259 contains all three.
INSTANTIATE_TEST_SUITE_P(Formats, AcceptedPinFormatTest, ::testing::ValuesIn(throughBothRoutes({6, 1, 256, 2, 259, 65})),
                         formatCaseName);

// A format without any of the bits 1, 2 and 256 is ignored: no message, not even PropertyChanged, and
// the work buffers stay as they were.
TEST_P(RefusedPinFormatTest, IsIgnoredWithoutAnyMessage)
{
    setUp(2, 3);
    fx().prepareProcessing();
    Block fill(2, 6, 4, 4);
    fill.run(fx());
    host().clear();

    PinFormat format = callerFormat();
    applyFormat(format);
    EXPECT_EQ(host().calls(), Calls{});

    // Offers room for 16 samples so that buffers resized to the 8 of the refused format would
    // write past the fourth sample.
    Block replay(2, 6, 0, Block::kCapacity);
    replay.run(fx());
    EXPECT_EQ(replay.out[5], fill.channelSignal(1, 4));
    expectInvariants(fx());
}

// 124 sets all bits from 4 to 64. In two's complement, -260 has every bit set except 1, 2 and 256,
// so it is refused for those missing bits and not for its size.
INSTANTIATE_TEST_SUITE_P(Formats, RefusedPinFormatTest,
                         ::testing::ValuesIn(throughBothRoutes({4, 8, 16, 32, 64, 0, 124, 512, -260})),
                         formatCaseName);

}  // namespace
}  // namespace vorlanix::testing
