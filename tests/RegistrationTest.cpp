// The nine property registrations, byte for byte as the host receives them: every descriptor and its
// companion record, the scale choices with their value addresses, and what stays the same from one
// registration to the next.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/ListInfo.h"
#include "host/ListItem.h"
#include "host/PropertyDescriptor.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<Call>;

constexpr std::size_t kExtraOffset = 296;  // the companion address, 4 or 8 bytes
constexpr std::size_t kItemsOffset = byWidth(12, 16);
constexpr std::size_t kValueAddressOffset = 280;

// "01 00 C0 ..." as bytes.
Bytes hex(const char* text)
{
    Bytes bytes;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

void put32(Bytes& bytes, std::size_t offset, std::int32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }
void putText(Bytes& bytes, std::size_t offset, const char* text) { std::memcpy(bytes.data() + offset, text, std::strlen(text)); }

const void* addressAt(const Bytes& bytes, std::size_t offset)
{
    const void* address = nullptr;
    if (bytes.size() >= offset + sizeof address) std::memcpy(&address, bytes.data() + offset, sizeof address);
    return address;
}

enum class Companion { None, Range, ScaleList, Toggle };

struct Row {
    const char* name;
    std::int32_t propertyId;
    std::int32_t typeCode;
    std::int32_t valueSize;
    Companion companion;
    const char* range;  // the RangeInfo's 32 bytes, for Companion::Range
    std::int32_t messageValue;
};

const Row kRows[] = {
    {"Gain Channel Value", 2, 7, 8, Companion::Range,
     "01 00 00 00 20 00 00 00 01 00 00 00 00 00 00 00 00 00 C0 FF FF FF DF 41 00 00 C0 FF FF FF DF C1", 1},
    {"Gain Channel Scale", 3, 4, 4, Companion::ScaleList, nullptr, 1},
    {"Current Channel", 5, 4, 4, Companion::Range,
     "01 00 00 00 20 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 80 4F 40 00 00 00 00 00 00 00 00", 1},
    {"Coupling Channel", 6, 9, 4, Companion::Toggle, nullptr, 1},
    {"Num Repetitions", 7, 4, 4, Companion::Range,
     "01 00 00 00 20 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 50 40 00 00 00 00 00 00 F0 3F", 1},
    {"Num Channels", 4, 4, 4, Companion::Range,
     "01 00 00 00 20 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 50 40 00 00 00 00 00 00 F0 3F", 1},
    {"Mute", 32, 9, 4, Companion::Toggle, nullptr, 1},
    {"Bypass", 0, 9, 4, Companion::Toggle, nullptr, 1},
    // The whole pin format is the value: 60 bytes on 32-bit builds, 64 on 64-bit ones.
    {"Pin Type", 1, 10, static_cast<std::int32_t>(byWidth(60, 64)), Companion::None, nullptr, 0},
};

Bytes expectedDescriptorHead(const Row& row)
{
    Bytes bytes(kExtraOffset, 0);
    putText(bytes, 0, row.name);
    bytes[280] = 1;  // enabled; 281..283 stay zero
    put32(bytes, 284, row.typeCode);
    put32(bytes, 288, row.valueSize);
    put32(bytes, 292, row.propertyId);
    return bytes;
}

Bytes expectedToggle()
{
    Bytes bytes(572, 0);
    put32(bytes, 0, 4);
    put32(bytes, 4, 572);
    putText(bytes, 8, "ON");
    putText(bytes, 288, "OFF");
    return bytes;
}

// The list record without its items address, which is checked on its own.
Bytes expectedListHead()
{
    Bytes bytes(kItemsOffset, 0);
    put32(bytes, 0, 2);
    put32(bytes, 4, static_cast<std::int32_t>(byWidth(16, 24)));
    put32(bytes, 8, 2);
    return bytes;
}

// Two items 288 bytes apart: the label, zero after its NUL, and the value address at 280.
Bytes expectedItemsWithoutAddresses()
{
    Bytes bytes(2 * 288, 0);
    putText(bytes, 0, "linear");
    putText(bytes, 288, "dB");
    return bytes;
}

Bytes withoutAddresses(Bytes items)
{
    for (std::size_t item = 0; item + 288 <= items.size(); item += 288) {
        std::memset(items.data() + item + kValueAddressOffset, 0, sizeof(void*));
    }
    return items;
}

// Leaves nonzero bytes on the stack below the caller, where the effect's records will lie, so that a
// byte the effect leaves unwritten shows.
[[gnu::noinline]] void dirtyStack()
{
    volatile std::uint8_t junk[16384];
    for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}

class RegistrationTest : public EffectTest {
protected:
    const std::vector<Message>& registerAll()
    {
        host().clear();
        dirtyStack();
        fx().registerProperties();
        return host().messages();
    }

    // The value addresses of the two scale choices, from the last registration.
    static std::vector<const std::int32_t*> choiceAddresses(const std::vector<Message>& messages)
    {
        std::vector<const std::int32_t*> addresses;
        if (messages.size() < 2) return addresses;
        for (std::size_t item = 0; item < 2; ++item) {
            addresses.push_back(
                static_cast<const std::int32_t*>(addressAt(messages[1].items, 288 * item + kValueAddressOffset)));
        }
        return addresses;
    }
};

TEST_F(RegistrationTest, SendsNineRegistrationsInOrderAndNothingElse)
{
    const auto& messages = registerAll();
    ASSERT_FALSE(messages.empty());
    const void* descriptor = messages[0].pointer;  // one descriptor serves every message
    ASSERT_NE(descriptor, nullptr);
    Calls expected;
    for (const Row& row : kRows) expected.push_back({M::RegisterProperty, row.messageValue, descriptor});
    EXPECT_EQ(host().calls(), expected);
    for (std::size_t i = 0; i < messages.size() && i < std::size(kRows); ++i) {
        EXPECT_EQ(messages[i].as<PropertyDescriptor>().propertyId, kRows[i].propertyId) << "message " << i;
    }
}

class DescriptorTest : public RegistrationTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DescriptorTest, HasExactBytesAndCompanion)
{
    const Row& row = kRows[GetParam()];
    const auto& messages = registerAll();
    ASSERT_EQ(messages.size(), std::size(kRows));
    const Message& message = messages[GetParam()];
    ASSERT_EQ(message.record.size(), sizeof(PropertyDescriptor));
    EXPECT_EQ(Bytes(message.record.begin(), message.record.begin() + kExtraOffset), expectedDescriptorHead(row));

    const void* extra = addressAt(message.record, kExtraOffset);
    switch (row.companion) {
    case Companion::None:
        EXPECT_EQ(Bytes(message.record.begin() + kExtraOffset, message.record.end()),
                  Bytes(sizeof(void*), 0)) << "extra is null";
        EXPECT_TRUE(message.companion.empty());
        break;
    case Companion::Range:
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(message.companion, hex(row.range));
        break;
    case Companion::Toggle:
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(message.companion, expectedToggle());
        break;
    case Companion::ScaleList: {
        ASSERT_NE(extra, nullptr);
        ASSERT_EQ(message.companion.size(), byWidth(16, 24));
        EXPECT_EQ(Bytes(message.companion.begin(), message.companion.begin() + kItemsOffset), expectedListHead());
        EXPECT_NE(addressAt(message.companion, kItemsOffset), nullptr);
        EXPECT_EQ(withoutAddresses(message.items), expectedItemsWithoutAddresses());
        const auto addresses = choiceAddresses(messages);
        ASSERT_EQ(addresses.size(), 2u);
        ASSERT_NE(addresses[0], nullptr);
        ASSERT_NE(addresses[1], nullptr);
        EXPECT_EQ(*addresses[0], 0) << "linear";
        EXPECT_EQ(*addresses[1], 1) << "dB";
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DescriptorTest, ::testing::Range(std::size_t{0}, std::size(kRows)),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                             std::string name = kRows[row.param].name;
                             std::erase(name, ' ');
                             return name;
                         });

// The choices' value addresses are fields of the effect: the same for every registration of one effect
// and as long as it lives, different for another effect.
TEST_F(RegistrationTest, ChoiceAddressesAreStablePerEffectAndDistinctBetweenEffects)
{
    const auto first = choiceAddresses(registerAll());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0], first[1]);

    fx().setInt(kPropertyChannels, 7, 1);
    fx().prepareProcessing();
    fx().setInt(kPropertyGainScale, 1, 1);
    EXPECT_EQ(choiceAddresses(registerAll()), first);
    EXPECT_EQ(*first[0], 0);
    EXPECT_EQ(*first[1], 1);

    EffectInstance other(module());
    other.registerProperties();
    const auto second = choiceAddresses(other.host().messages());
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_NE(second[1], first[1]);
    EXPECT_EQ(*second[0], 0);
    EXPECT_EQ(*second[1], 1);
}

// The descriptions are constants: whatever the state, the ranges ("Current Channel" 0..63,
// "Num Repetitions" 1..64 with 4 channels) and every other byte stay as they were.
TEST_F(RegistrationTest, SameDescriptionsWhateverTheState)
{
    struct Seen {
        Bytes head, companion, items;
        bool operator==(const Seen&) const = default;
    };
    const auto snapshot = [](const std::vector<Message>& messages) {
        std::vector<Seen> seen;
        for (const Message& message : messages) {
            Bytes companion = message.companion;
            if (message.as<PropertyDescriptor>().propertyId == kPropertyGainScale && companion.size() == sizeof(ListInfo)) {
                std::memset(companion.data() + kItemsOffset, 0, sizeof(void*));  // where the items lie may vary
            }
            seen.push_back({Bytes(message.record.begin(), message.record.begin() + kExtraOffset), companion,
                            message.items});
        }
        return seen;
    };
    const std::vector<Seen> fresh = snapshot(registerAll());
    ASSERT_EQ(fresh.size(), std::size(kRows));

    fx().setInt(kPropertyChannels, 4, 1);
    fx().setInt(kPropertyRepetitions, 16, 1);
    fx().setInt(kPropertyCurrentChannel, 3, 1);
    fx().setInt(kPropertyCoupling, 1, 1);
    fx().setInt(kPropertyBypass, 1, 1);
    fx().setInt(kPropertyMute, 1, 1);
    fx().setReal(kPropertyGainValue, -12.0, 1);
    EXPECT_EQ(snapshot(registerAll()), fresh);
    EXPECT_EQ(host().messages()[2].companion, hex(kRows[2].range));
    EXPECT_EQ(host().messages()[4].companion, hex(kRows[4].range));
}

TEST_F(RegistrationTest, ChangesNothingInTheEffect)
{
    fx().setInt(kPropertyChannels, 3, 1);
    fx().setInt(kPropertyCoupling, 2, 1);
    const auto observe = [this] {
        std::vector<std::int32_t> seen;
        for (const std::int32_t id : {0, 3, 4, 5, 6, 7, 32}) seen.push_back(fx().getInt(id));
        host().clear();
        fx().dataBlockA();
        Bytes table = host().messages().at(0).record;
        const void* address = host().messages().at(0).pointer;
        host().clear();
        return std::make_tuple(seen, table, address);
    };
    const auto before = observe();
    registerAll();
    registerAll();
    EXPECT_EQ(observe(), before);
}

}  // namespace
}  // namespace vorlanix::testing
