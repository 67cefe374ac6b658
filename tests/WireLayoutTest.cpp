// The records as raw bytes at their wire offsets, read and written the way a host that knows only the
// byte layout does: addresses are followed from the offsets where they lie (4 bytes wide on the 32-bit
// targets, 8 on 64-bit builds), and pin records are built byte by byte, never through the structs.
// On a 32-bit build these are exactly the offsets that a host of this kind uses.
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/Platform.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kAddressSize = sizeof(void*);

// PropertyDescriptor
constexpr std::size_t kDescriptorPropertyId = 292;
constexpr std::size_t kDescriptorExtra = 296;
constexpr std::size_t kDescriptorValueSize = 288;
// Companion records
constexpr std::size_t kCompanionKind = 0;
constexpr std::size_t kCompanionRecordSize = 4;
constexpr std::size_t kListItemCount = 8;
constexpr std::size_t kListItems = byWidth(12, 16);
constexpr std::size_t kListItemSize = 288;
constexpr std::size_t kItemValueAddress = 280;
// PinFormat
constexpr std::size_t kPinRecordSize = byWidth(60, 64);
constexpr std::size_t kPinBuffer = 0;
constexpr std::size_t kPinTypeFlags = byWidth(4, 8);
constexpr std::size_t kPinSampleCount = byWidth(12, 16);
constexpr std::size_t kPinAuxCount = byWidth(16, 20);

std::int32_t int32At(const std::uint8_t* bytes, std::size_t offset)
{
    std::int32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

void put32(std::uint8_t* bytes, std::size_t offset, std::int32_t value)
{
    std::memcpy(bytes + offset, &value, sizeof value);
}

const std::uint8_t* addressAt(const std::uint8_t* bytes, std::size_t offset)
{
    const std::uint8_t* address;
    std::memcpy(&address, bytes + offset, kAddressSize);
    return address;
}

void putAddress(std::uint8_t* bytes, std::size_t offset, const void* address)
{
    std::memcpy(bytes + offset, &address, kAddressSize);
}

Bytes bytesAt(const std::uint8_t* address, std::size_t size) { return {address, address + size}; }

// --- Registration: from the descriptor to its companion, to the list items, to the choice values ---

enum Kind : std::int32_t { kNone = 0, kRange = 1, kList = 2, kToggle = 4 };

struct Registered {
    std::int32_t propertyId;
    Kind kind;
    std::int32_t recordSize;  // the companion's own recordSize field
};

const Registered kRegistered[] = {
    {2, kRange, 32},
    {3, kList, static_cast<std::int32_t>(byWidth(16, 24))},
    {5, kRange, 32},
    {6, kToggle, 572},
    {7, kRange, 32},
    {4, kRange, 32},
    {32, kToggle, 572},
    {0, kToggle, 572},
    {1, kNone, 0},
};

// What a host reads while a RegisterProperty message is being handled, following the raw addresses.
struct Decoded {
    std::int32_t propertyId = -1;
    std::int32_t valueSize = -1;
    Bytes extraField;            // the address bytes at offset 296
    Kind kind = kNone;
    std::int32_t recordSize = 0;
    Bytes companion;             // recordSize bytes at the extra address
    bool companionMatchesCopy = false;
    std::int32_t itemCount = 0;
    std::vector<std::string> labels;
    std::vector<const std::int32_t*> choiceValues;  // item + 280
    std::vector<std::int32_t> choiceValuesDuringCall;
};

Decoded decodeRegistration(const Message& message)
{
    Decoded decoded;
    const auto* descriptor = static_cast<const std::uint8_t*>(message.pointer);
    decoded.propertyId = int32At(descriptor, kDescriptorPropertyId);
    decoded.valueSize = int32At(descriptor, kDescriptorValueSize);
    decoded.extraField = bytesAt(descriptor + kDescriptorExtra, kAddressSize);
    const std::uint8_t* extra = addressAt(descriptor, kDescriptorExtra);
    if (extra == nullptr) return decoded;

    decoded.kind = static_cast<Kind>(int32At(extra, kCompanionKind));
    decoded.recordSize = int32At(extra, kCompanionRecordSize);
    if (decoded.recordSize <= 0 || decoded.recordSize > 1024) return decoded;
    decoded.companion = bytesAt(extra, static_cast<std::size_t>(decoded.recordSize));
    decoded.companionMatchesCopy = decoded.companion == message.companion;
    if (decoded.kind != kList) return decoded;

    decoded.itemCount = int32At(extra, kListItemCount);
    const std::uint8_t* items = addressAt(extra, kListItems);
    if (items == nullptr || decoded.itemCount <= 0 || decoded.itemCount > 8) return decoded;
    for (std::int32_t i = 0; i < decoded.itemCount; ++i) {
        const std::uint8_t* item = items + kListItemSize * static_cast<std::size_t>(i);
        decoded.labels.emplace_back(reinterpret_cast<const char*>(item));
        const auto* value = reinterpret_cast<const std::int32_t*>(addressAt(item, kItemValueAddress));
        decoded.choiceValues.push_back(value);
        decoded.choiceValuesDuringCall.push_back(value != nullptr ? *value : -1);
    }
    return decoded;
}

TEST_F(EffectTest, RegistrationAddressesLeadToTheirRecordsAtTheWireOffsets)
{
    std::vector<Decoded> decoded;
    host().onMessage = [&](const Message& message) {
        if (message.message() == M::RegisterProperty) decoded.push_back(decodeRegistration(message));
    };
    fx().registerProperties();
    ASSERT_EQ(decoded.size(), std::size(kRegistered));

    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const Registered& expected = kRegistered[i];
        const Decoded& seen = decoded[i];
        SCOPED_TRACE("registration " + std::to_string(i + 1) + ", property " + std::to_string(expected.propertyId));
        EXPECT_EQ(seen.propertyId, expected.propertyId);
        if (expected.kind == kNone) {
            EXPECT_EQ(seen.extraField, Bytes(kAddressSize, 0)) << "no companion: a null address";
            // The pin format's value is one whole record: 60 bytes on the 32-bit targets.
            EXPECT_EQ(seen.valueSize, static_cast<std::int32_t>(kPinRecordSize));
            continue;
        }
        EXPECT_EQ(seen.kind, expected.kind);
        EXPECT_EQ(seen.recordSize, expected.recordSize);
        EXPECT_TRUE(seen.companionMatchesCopy) << "the host's copy is the record at the raw extra address";
        if (expected.kind == kList) {
            EXPECT_EQ(seen.itemCount, 2);
            EXPECT_EQ(seen.labels, (std::vector<std::string>{"linear", "dB"}));
            EXPECT_EQ(seen.choiceValuesDuringCall, (std::vector<std::int32_t>{0, 1}));
        }
    }

    // The choice values live in the effect and outlive the message: still 0 and 1 after the call.
    const Decoded& list = decoded[1];
    ASSERT_EQ(list.choiceValues.size(), 2u);
    ASSERT_NE(list.choiceValues[0], nullptr);
    ASSERT_NE(list.choiceValues[1], nullptr);
    EXPECT_EQ(*list.choiceValues[0], 0);
    EXPECT_EQ(*list.choiceValues[1], 1);
}

// --- Processing: the default format's block length and every pin record read at the wire offsets ---

struct Encoding {
    const char* name;
    std::int32_t flags;
    std::size_t width;  // bytes per sample
};

// Test names show the encoding.
void PrintTo(const Encoding& encoding, std::ostream* out) { *out << encoding.name; }

const Encoding kEncodings[] = {
    {"Native", 2, 8}, {"Int32", 4, 4}, {"Int16", 8, 2}, {"Int8", 16, 1}, {"Float32", 32, 4}, {"Float64", 64, 8},
};

void putSample(std::uint8_t* samples, const Encoding& encoding, std::size_t index, double value)
{
    std::uint8_t* at = samples + index * encoding.width;
    switch (encoding.flags) {
    case 4: { const auto v = static_cast<std::int32_t>(value); std::memcpy(at, &v, sizeof v); break; }
    case 8: { const auto v = static_cast<std::int16_t>(value); std::memcpy(at, &v, sizeof v); break; }
    case 16: { const auto v = static_cast<std::int8_t>(value); std::memcpy(at, &v, sizeof v); break; }
    case 32: { const auto v = static_cast<float>(value); std::memcpy(at, &v, sizeof v); break; }
    default: std::memcpy(at, &value, sizeof value); break;
    }
}

double sampleAt(const std::uint8_t* samples, const Encoding& encoding, std::size_t index)
{
    const std::uint8_t* at = samples + index * encoding.width;
    switch (encoding.flags) {
    case 4: { std::int32_t v; std::memcpy(&v, at, sizeof v); return v; }
    case 8: { std::int16_t v; std::memcpy(&v, at, sizeof v); return v; }
    case 16: { std::int8_t v; std::memcpy(&v, at, sizeof v); return v; }
    case 32: { float v; std::memcpy(&v, at, sizeof v); return v; }
    default: { double v; std::memcpy(&v, at, sizeof v); return v; }
    }
}

constexpr std::uint8_t kFill = 0x5A;     // every byte the effect has no business with
constexpr std::int32_t kBlock = 6;       // the default format's block length, and every pin's count
constexpr std::int32_t kDecoyCount = 2;  // in auxCount: a count read from the wrong offset shows
constexpr std::size_t kSlots = 8;        // samples per buffer, beyond the block

// A pin record as raw bytes: the sample address at 0, then typeFlags and sampleCount; auxCount holds a
// decoy and every other byte kFill. On a 32-bit build kFill lies where a 64-bit layout has typeFlags,
// and the decoy where it has sampleCount.
struct alignas(8) RawPin {
    std::array<std::uint8_t, kPinRecordSize> bytes;

    RawPin(void* samples, std::int32_t typeFlags)
    {
        bytes.fill(kFill);
        putAddress(bytes.data(), kPinBuffer, samples);
        put32(bytes.data(), kPinTypeFlags, typeFlags);
        put32(bytes.data(), kPinSampleCount, kBlock);
        put32(bytes.data(), kPinAuxCount, kDecoyCount);
    }
    PinFormat* record() { return reinterpret_cast<PinFormat*>(bytes.data()); }
};

class WirePinTest : public EffectTest, public ::testing::WithParamInterface<Encoding> {};

TEST_P(WirePinTest, ProcessReadsCountsAndBuffersAtTheWireOffsets)
{
    const Encoding& encoding = GetParam();
    // The host answers GetDefaultFormat by writing the raw record: the block length at sampleCount, a
    // smaller decoy at auxCount.
    host().fillDefaultFormat = false;
    host().onMessage = [](const Message& message) {
        if (message.message() != M::GetDefaultFormat) return;
        auto* format = static_cast<std::uint8_t*>(message.pointer);
        put32(format, kPinTypeFlags, 2);
        put32(format, kPinSampleCount, kBlock);
        put32(format, kPinAuxCount, kDecoyCount + 1);
    };
    fx().setReal(kPropertyGainValue, 2.0, 1);
    fx().setInt(kPropertyCurrentChannel, 1, 1);
    fx().setReal(kPropertyGainValue, -3.0, 1);
    fx().prepareProcessing();

    alignas(8) std::array<std::array<std::uint8_t, kSlots * 8>, 2> in{};
    alignas(8) std::array<std::array<std::uint8_t, kSlots * 8>, 2> out{};
    for (std::size_t i = 0; i < kSlots; ++i) {
        putSample(in[0].data(), encoding, i, static_cast<double>(i + 1));
        putSample(in[1].data(), encoding, i, static_cast<double>(i + 10));
    }
    out[0].fill(kFill);
    out[1].fill(kFill);
    RawPin inputs[] = {{in[0].data(), encoding.flags}, {in[1].data(), encoding.flags}};
    // An output's typeFlags is never read: "no encoding" there must not keep the output from being written.
    RawPin outputs[] = {{out[0].data(), 1}, {out[1].data(), 1}};
    PinFormat* inputRecords[] = {inputs[0].record(), inputs[1].record()};
    PinFormat* outputRecords[] = {outputs[0].record(), outputs[1].record()};
    const std::array<std::uint8_t, kPinRecordSize> inputBefore = inputs[0].bytes;

    EXPECT_EQ(fx().process(inputRecords, outputRecords), 1);

    for (std::size_t i = 0; i < static_cast<std::size_t>(kBlock); ++i) {
        EXPECT_EQ(sampleAt(out[0].data(), encoding, i), 2.0 * static_cast<double>(i + 1)) << "channel 0, sample " << i;
        EXPECT_EQ(sampleAt(out[1].data(), encoding, i), -3.0 * static_cast<double>(i + 10))
            << "channel 1, sample " << i;
    }
    for (std::size_t byte = kBlock * encoding.width; byte < out[0].size(); ++byte) {
        ASSERT_EQ(out[0][byte], kFill) << "channel 0 written beyond the block, byte " << byte;
        ASSERT_EQ(out[1][byte], kFill) << "channel 1 written beyond the block, byte " << byte;
    }
    EXPECT_EQ(inputs[0].bytes, inputBefore) << "Process writes nothing into a pin record";
}

INSTANTIATE_TEST_SUITE_P(Encodings, WirePinTest, ::testing::ValuesIn(kEncodings));

}  // namespace
}  // namespace vorlanix::testing
