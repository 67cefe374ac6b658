// Entered with a stack aligned to 4 bytes only, as older 32-bit hosts, other compilers and hand-written
// glue enter it, the module works exactly as when entered as its own compiler expects: every export and
// every slot, with real arguments, at each of the four offsets from a 16-byte boundary a 4-byte aligned
// caller can produce. On Linux the module also hands the host callback the 16-byte alignment that the
// host's own compiler assumes. 32-bit x86 builds only.
#include "tests/support/ShiftedCall.h"

#if defined(VORLANIX_HAVE_SHIFTED_CALLS)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/ChannelGain.h"
#include "host/DefaultsRecord.h"
#include "host/ListInfo.h"
#include "host/ListItem.h"
#include "host/PropertyDescriptor.h"
#include "tests/support/TestSupport.h"

namespace vorlanix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stack offset at the call, seen at the entry of the host callback, for every message it received.
std::vector<std::uint32_t> callbackShifts;

std::int32_t VORLANIX_C_CALL probeCallback(ZQEffect* effect, std::int32_t code, std::int32_t value, void* pointer)
{
    // The frame address lies 8 bytes below the stack pointer of the call: the return address and the saved
    // frame pointer.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    callbackShifts.push_back(static_cast<std::uint32_t>((frame + 8) % 16));
    return hosting::RecordingHost::callback(effect, code, value, pointer);
}

template <class T>
Bytes bytesOfAll(std::initializer_list<T> values)
{
    Bytes all;
    for (const T& value : values) {
        const Bytes one = bytesOf(value);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

template <class T>
Bytes dataBytes(const std::vector<T>& values)
{
    Bytes all(values.size() * sizeof(T));
    if (!all.empty()) std::memcpy(all.data(), values.data(), all.size());
    return all;
}

// The address fields of a record differ from one effect to the next; they are left out of comparisons.
void clearAddress(Bytes& bytes, std::size_t offset)
{
    if (bytes.size() >= offset + sizeof(void*)) std::memset(bytes.data() + offset, 0, sizeof(void*));
}

// Everything a run of every operation gave back: results, written bytes and the messages sent, by label.
struct Transcript {
    std::vector<std::pair<std::string, Bytes>> entries;

    void add(std::string label, Bytes bytes) { entries.emplace_back(std::move(label), std::move(bytes)); }

    void addMessages(const std::string& label, const hosting::RecordingHost& host)
    {
        int index = 0;
        for (const Message& message : host.messages()) {
            Bytes record = message.record;
            Bytes companion = message.companion;
            Bytes items = message.items;
            switch (message.message()) {
            case M::RegisterProperty:
            case M::UpdatePropertyState: clearAddress(record, offsetof(PropertyDescriptor, extra)); break;
            case M::SetInputFormat:
            case M::SetOutputFormat:
            case M::GetDefaultFormat: clearAddress(record, offsetof(PinFormat, buffer)); break;
            case M::ReportPropertyValue:
                if (message.value == kPropertyPinType) clearAddress(record, offsetof(PinFormat, buffer));
                break;
            default: break;
            }
            if (!items.empty()) clearAddress(companion, offsetof(ListInfo, items));
            for (std::size_t at = 0; at + sizeof(ListItem) <= items.size(); at += sizeof(ListItem)) {
                Bytes item(items.begin() + static_cast<std::ptrdiff_t>(at),
                           items.begin() + static_cast<std::ptrdiff_t>(at + sizeof(ListItem)));
                clearAddress(item, offsetof(ListItem, valueAddress));
                std::memcpy(items.data() + at, item.data(), item.size());
            }
            Bytes all = bytesOfAll<std::int32_t>({message.code, message.value, message.pointer != nullptr ? 1 : 0});
            for (const Bytes* part : {&record, &companion, &items}) all.insert(all.end(), part->begin(), part->end());
            add(label + ", message " + std::to_string(index++), std::move(all));
        }
    }
};

constexpr std::int32_t kBlock = 24;
constexpr std::int32_t kChannels = 3;

enum class Result { None, Int32, Bool };

// Every export and every slot called at `shift`, in an order a host uses them, with real arguments.
Transcript runEverything(std::uint32_t shift)
{
    Transcript t;
    const Module& m = module();

    char moduleName[kModuleNameSize + 4];
    std::memset(moduleName, 0x5A, sizeof moduleName);
    std::int32_t defaultsCode = 0;
    Bytes defaults(32, 0xC3);
    callExportShifted(shift, m.defaults, moduleName, &defaultsCode, defaults.data());
    t.add("ZQRAVKDefProps name", bytesOf(moduleName));
    t.add("ZQRAVKDefProps value", bytesOf(defaultsCode));
    t.add("ZQRAVKDefProps defaults", defaults);

    hosting::RecordingHost host;
    host.setBlockLength(kBlock);
    host.answerFor = [](std::int32_t code) { return code * 3 + 1; };
    const std::uint64_t loaded = callExportShifted(shift, m.loadEffect, &probeCallback, std::int32_t{7},
                                                   std::int32_t{-9});
    auto* effect = reinterpret_cast<ZQEffect*>(static_cast<std::uintptr_t>(loaded & 0xFFFFFFFFu));
    if (effect == nullptr) {
        ADD_FAILURE() << "LoadEffect returned null at stack offset " << shift;
        return t;
    }
    host.attach(effect);

    auto slot = [&](const std::string& label, Result kind, int index, auto... args) {
        host.clear();
        const std::uint64_t result = callSlotShifted(shift, effect, index, args...);
        if (kind == Result::Int32) t.add(label + " result", bytesOf(static_cast<std::uint32_t>(result)));
        if (kind == Result::Bool) t.add(label + " result", bytesOf(static_cast<std::uint8_t>(result & 0xFF)));
        t.addMessages(label, host);
    };
    using I = std::int32_t;

    char name[kModuleNameSize + 1] = {};
    slot("GetName", Result::None, kSlotGetName, static_cast<char*>(name));
    t.add("GetName text", bytesOf(name));
    slot("RegisterProperties", Result::None, kSlotRegisterProperties);

    I channels = kChannels;
    slot("SetProperty channels", Result::None, kSlotSetProperty, I{kPropertyChannels},
         static_cast<void*>(&channels), I{0});
    I current = 1;
    slot("SetProperty current channel", Result::None, kSlotSetProperty, I{kPropertyCurrentChannel},
         static_cast<void*>(&current), I{0});
    double gain = 2.0;
    slot("SetProperty gain", Result::None, kSlotSetProperty, I{kPropertyGainValue},
         static_cast<void*>(&gain), I{0});
    I readChannels = 0;
    slot("GetProperty channels", Result::Int32, kSlotGetProperty, I{kPropertyChannels},
         static_cast<void*>(&readChannels));
    t.add("GetProperty channels value", bytesOf(readChannels));
    double readGain = 0.0;
    slot("GetProperty gain", Result::Int32, kSlotGetProperty, I{kPropertyGainValue},
         static_cast<void*>(&readGain));
    t.add("GetProperty gain value", bytesOf(readGain));
    double stepped = 0.5;
    slot("StepValue", Result::Int32, kSlotStepValue, I{kPropertyGainValue}, I{1}, I{2}, &stepped);
    t.add("StepValue value", bytesOf(stepped));

    char pinText[64];
    std::memset(pinText, 0, sizeof pinText);
    slot("GetPinName input", Result::Bool, kSlotGetPinName, I{1}, I{0}, static_cast<char*>(pinText));
    t.add("GetPinName input text", bytesOf(pinText));
    std::memset(pinText, 0, sizeof pinText);
    slot("GetPinName output", Result::Bool, kSlotGetPinName, I{2}, I{1}, static_cast<char*>(pinText));
    t.add("GetPinName output text", bytesOf(pinText));

    PinFormat format;
    std::memset(&format, 0xEE, sizeof format);
    slot("GetDefaultPinFormat", Result::Int32, kSlotGetDefaultPinFormat, I{0}, I{1}, &format);
    Bytes formatBytes = bytesOf(format);
    clearAddress(formatBytes, offsetof(PinFormat, buffer));
    t.add("GetDefaultPinFormat format", formatBytes);
    PinFormat native = pinRecord(nullptr, kTypeNative, kBlock);
    slot("ApplyPinFormat", Result::Int32, kSlotApplyPinFormat, I{0}, I{0}, &native);

    slot("SetSampleRate", Result::None, kSlotSetSampleRate, I{48000}, I{1});
    slot("SetBlockSize", Result::None, kSlotSetBlockSize, I{kBlock}, I{1});
    std::int32_t scratch[4] = {1, 2, 3, 4};
    slot("InputCountHook", Result::Int32, kSlotInputCountHook, I{kChannels}, static_cast<void*>(scratch));
    slot("OutputCountHook", Result::Int32, kSlotOutputCountHook, I{kChannels}, static_cast<void*>(scratch));
    slot("NotifyHostA", Result::Int32, kSlotNotifyHostA);
    slot("NotifyHostB", Result::Int32, kSlotNotifyHostB);
    slot("Reserved13", Result::Int32, kSlotReserved13);
    slot("Reserved14", Result::Int32, kSlotReserved14, I{5});
    slot("Reserved15", Result::Int32, kSlotReserved15, I{1}, I{2}, I{3}, I{4}, I{5}, I{6}, I{7});
    slot("Reserved16", Result::Int32, kSlotReserved16, I{8}, I{9});
    slot("Reserved21", Result::None, kSlotReserved21, I{1}, I{2}, I{3});
    slot("Reserved23", Result::Int32, kSlotReserved23, I{1}, I{2}, I{3}, I{4}, I{5}, I{6}, I{7}, I{8},
         I{9}, I{10}, I{11});

    slot("PrepareProcessing", Result::None, kSlotPrepareProcessing);
    slot("DataBlockB", Result::None, kSlotDataBlockB);
    slot("DataBlockA", Result::None, kSlotDataBlockA);
    if (!host.messages().empty() && host.messages().back().pointer != nullptr) {
        auto* gains = static_cast<ChannelGain*>(host.messages().back().pointer);
        for (int c = 0; c < kChannels; ++c) gains[c].value = 1.5 - 0.75 * c;
    }

    // One channel of every kind of loop: 16-bit integers, 32-bit reals and the host's native reals.
    std::vector<std::int16_t> in16(kBlock), out16(kBlock + 4, 0x5A5A);
    std::vector<float> in32(kBlock), out32(kBlock + 4, -1.0F);
    std::vector<double> in64(kBlock), out64(kBlock + 4, -1.0);
    for (int j = 0; j < kBlock; ++j) {
        in16[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(j * 1000 - 9000);
        in32[static_cast<std::size_t>(j)] = static_cast<float>(j) * 0.125F - 1.0F;
        in64[static_cast<std::size_t>(j)] = static_cast<double>(j) / 3.0;
    }
    PinFormat inputs[kChannels] = {pinRecord(in16.data(), kTypeInt16, kBlock),
                                   pinRecord(in32.data(), kTypeFloat32, kBlock),
                                   pinRecord(in64.data(), kTypeNative, kBlock)};
    PinFormat outputs[kChannels] = {pinRecord(out16.data(), kTypeInt16, kBlock),
                                    pinRecord(out32.data(), kTypeInt16, kBlock),
                                    pinRecord(out64.data(), kTypeInt16, kBlock)};
    PinFormat* inputList[kChannels] = {&inputs[0], &inputs[1], &inputs[2]};
    PinFormat* outputList[kChannels] = {&outputs[0], &outputs[1], &outputs[2]};
    slot("Process", Result::Int32, kSlotProcess, static_cast<PinFormat**>(inputList),
         static_cast<PinFormat**>(outputList), I{0});
    t.add("Process 16-bit output", dataBytes(out16));
    t.add("Process 32-bit real output", dataBytes(out32));
    t.add("Process native output", dataBytes(out64));
    slot("EndProcessing", Result::None, kSlotEndProcessing);

    host.clear();
    t.add("UnLoadEffect result",
          bytesOf(static_cast<std::uint32_t>(callExportShifted(shift, m.unloadEffect, effect) & 0xFFFFFFFFu)));
    t.addMessages("UnLoadEffect", host);
    host.detach(effect);

    // Slot 0 on an effect of its own: the effect's destruction, which UnLoadEffect follows with the release
    // of LoadEffect's storage from the C library's allocator; here the test releases it the same way.
    auto* second = reinterpret_cast<ZQEffect*>(static_cast<std::uintptr_t>(
        callExportShifted(shift, m.loadEffect, &probeCallback, std::int32_t{0}, std::int32_t{0}) & 0xFFFFFFFFu));
    if (second == nullptr) {
        ADD_FAILURE() << "LoadEffect returned null at stack offset " << shift;
        return t;
    }
    host.attach(second);
    host.clear();
    callSlotShifted(shift, second, kSlotDestroy);
    t.addMessages("Destroy", host);
    host.detach(second);
    std::free(second);
    return t;
}

#if !defined(_WIN32)
TEST(StackAlignment, HostProbeSeesTheOffsetOfItsCall)
{
    // The probe of the callback, and the shifted calls themselves, checked against each other.
    for (const std::uint32_t shift : kStackShifts) {
        callbackShifts.clear();
        callExportShifted(shift, &probeCallback, static_cast<ZQEffect*>(nullptr), std::int32_t{0}, std::int32_t{0},
                          static_cast<void*>(nullptr));
        ASSERT_EQ(callbackShifts, std::vector<std::uint32_t>{shift});
    }
}
#endif

TEST(StackAlignment, EveryExportAndSlotWorksAtEveryStackOffset)
{
    callbackShifts.clear();
    const Transcript reference = runEverything(0);

    // The reference itself is what the contract gives at those arguments.
    auto entry = [&](const std::string& label) {
        for (const auto& [name, bytes] : reference.entries) {
            if (name == label) return bytes;
        }
        ADD_FAILURE() << "no entry '" << label << "'";
        return Bytes{};
    };
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry("GetName text").data())), "Vorlanix");
    EXPECT_EQ(entry("ZQRAVKDefProps value"), bytesOf(std::int32_t{kModuleDefaultsCode}));
    EXPECT_EQ(entry("GetProperty channels value"), bytesOf(std::int32_t{kChannels}));
    EXPECT_EQ(entry("GetProperty gain value"), bytesOf(2.0));
    EXPECT_EQ(entry("Process result"), bytesOf(std::uint32_t{1}));
    std::vector<std::int16_t> expected16(kBlock + 4, 0x5A5A);
    for (int j = 0; j < kBlock; ++j) {
        expected16[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(1.5 * (j * 1000 - 9000));
    }
    EXPECT_EQ(entry("Process 16-bit output"), dataBytes(expected16));
    std::size_t registered = 0;
    for (const auto& [name, bytes] : reference.entries) {
        if (name.rfind("RegisterProperties, message", 0) == 0) ++registered;
    }
    EXPECT_GT(registered, 0U) << "RegisterProperties sent nothing";

    for (const std::uint32_t shift : kStackShifts) {
        SCOPED_TRACE("stack pointer " + std::to_string(shift) + " bytes past a 16-byte boundary");
        if (shift != 0) {
            const Transcript shifted = runEverything(shift);
            ASSERT_EQ(shifted.entries.size(), reference.entries.size());
            for (std::size_t i = 0; i < shifted.entries.size(); ++i) {
                EXPECT_EQ(shifted.entries[i].first, reference.entries[i].first);
                EXPECT_EQ(shifted.entries[i].second, reference.entries[i].second) << shifted.entries[i].first;
            }
        }
#if !defined(_WIN32)
        // Every message reached the host with the stack as the host's compiler expects it.
        EXPECT_FALSE(callbackShifts.empty());
        EXPECT_EQ(callbackShifts, std::vector<std::uint32_t>(callbackShifts.size(), 0U));
        callbackShifts.clear();
#endif
    }
}

}  // namespace
}  // namespace vorlanix::testing

#endif
