// Level 5: an instance's state: restored through its properties (and the gain-table block, where the
// module hands one over) into a fresh instance, it processes alike; fresh instances agree; instances
// share nothing; calls back into the module from inside its messages are survived; no record that the
// host hands over is used after its call.
#include <cstring>

#include "validate/Check.h"
#include "validate/checks/Drive.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

constexpr std::int32_t kBlock = 512;

std::vector<std::vector<std::uint8_t>> processOnce(Session& session, Instance& instance)
{
    prepare(instance, kBlock);
    const PinSetShape shape = shapeFor(session, instance, kBlock, kTypeNative);
    auto outputs = runBlock(instance, shape, session.options().seed);
    instance.call<void>("EndProcessing", kSlotEndProcessing);
    return outputs;
}

// The bytes of the table the module hands over with DataBlockA (TableBlockA), if it does.
struct TableBlock {
    void* address = nullptr;
    std::vector<std::uint8_t> bytes;
};

TableBlock tableBlock(Instance& instance)
{
    const std::size_t first = instance.messages.size();
    instance.call<void>("DataBlockA", kSlotDataBlockA);
    TableBlock table;
    for (std::size_t index = first; index < instance.messages.size(); ++index) {
        const ReceivedMessage& message = instance.messages[index];
        if (message.code == static_cast<std::int32_t>(HostMessage::TableBlockA) && message.pointer != nullptr) {
            table.address = message.pointer;
            table.bytes = message.record;
        }
    }
    return table;
}

void restore(Session& session)
{
    Driven probe = drive(session);
    if (!probe.instance) return;
    for (const RegisteredProperty& changed : probe.properties) {
        Driven original = drive(session), restored = drive(session);
        if (!original.instance || !restored.instance) return;
        const RegisteredProperty* property = nullptr;
        for (const RegisteredProperty& p : original.properties) property = p.id == changed.id ? &p : property;
        if (property == nullptr) continue;
        const auto settings = changedSetting(*original.instance, *property);
        if (settings.empty()) continue;
        writeProperty(*original.instance, *property, settings[0].value, settings[0].text);
        // What a host saves: every property's value, in the order of registration, and the table block.
        std::vector<std::vector<std::uint8_t>> saved;
        for (const RegisteredProperty& p : original.properties) saved.push_back(readProperty(*original.instance, p));
        const TableBlock table = tableBlock(*original.instance);
        for (std::size_t index = 0; index < restored.properties.size() && index < saved.size(); ++index) {
            writeProperty(*restored.instance, restored.properties[index], saved[index],
                          "restored: " + valueText(restored.properties[index], saved[index]));
        }
        const TableBlock target = tableBlock(*restored.instance);
        if (table.address != nullptr && target.address != nullptr && target.bytes.size() == table.bytes.size()) {
            std::memcpy(target.address, table.bytes.data(), table.bytes.size());
        }
        const auto expected = processOnce(session, *original.instance);
        const auto actual = processOnce(session, *restored.instance);
        const std::string difference = firstDifference(expected, actual, 8);
        if (!difference.empty()) {
            session.fail("with " + property->label() + " set to " + settings[0].text +
                         ", a fresh instance given every property's read-back value" +
                         (table.address != nullptr ? " and the table block" : "") + " differs at " + difference);
        }
    }
}

// Every property changed to a value a host may choose; the changes, for a reason.
std::string changeEverything(Driven& driven)
{
    std::string what;
    for (const RegisteredProperty& property : driven.properties) {
        for (const Setting& setting : changedSetting(*driven.instance, property)) {
            writeProperty(*driven.instance, property, setting.value, setting.text);
            what += (what.empty() ? "" : ", ") + property.label() + " " + setting.text;
        }
    }
    return what;
}

// The seeded drive whose digests two runner processes compare: a fresh instance's blocks, then the same
// instance's with every property changed, and the codes and values of every message it sent (addresses
// differ between processes, so no record is taken). Nothing is compared here: one process cannot see
// what depends on it alone (an address, its id, the time it started).
void deterministicAcrossProcesses(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    Instance& instance = *driven.instance;
    auto digestBlock = [&](int block, const char* condition) {
        const auto outputs = processOnce(session, instance);
        for (std::size_t pin = 0; pin < outputs.size(); ++pin) {
            session.digest("block " + std::to_string(block) + condition + ", output pin " + std::to_string(pin),
                           outputs[pin]);
        }
    };
    for (int block = 1; block <= 2; ++block) digestBlock(block, " of a fresh instance");
    changeEverything(driven);
    for (int block = 3; block <= 4; ++block) digestBlock(block, " with every property changed");
    std::vector<std::uint8_t> messages;
    for (const ReceivedMessage& message : instance.messages) {
        for (const std::int32_t word : {message.code, message.value}) {
            for (int shift = 0; shift < 32; shift += 8) messages.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    session.digest("the codes and values of the " + std::to_string(instance.messages.size()) + " messages sent",
                   messages);
}

void deterministic(Session& session)
{
    Driven a = drive(session), b = drive(session);
    if (!a.instance || !b.instance) return;
    for (int block = 0; block < 3; ++block) {
        const auto first = processOnce(session, *a.instance);
        const auto second = processOnce(session, *b.instance);
        const std::string difference = firstDifference(first, second, 8);
        if (!difference.empty()) {
            session.fail("two fresh instances given the same block " + std::to_string(block + 1) + " differ at " +
                         difference);
            return;
        }
    }
}


void independent(Session& session)
{
    // References first, each alone: a fresh instance's block, and a changed instance's two blocks.
    Driven reference = drive(session);
    if (!reference.instance) return;
    const auto fresh = processOnce(session, *reference.instance);
    reference.instance.reset();
    Driven changedAlone = drive(session);
    if (!changedAlone.instance) return;
    changeEverything(changedAlone);
    processOnce(session, *changedAlone.instance);
    const auto changedSecond = processOnce(session, *changedAlone.instance);
    changedAlone.instance.reset();

    // Then side by side: a changed instance, a fresh one made meanwhile, the changed one again.
    Driven changed = drive(session);
    if (!changed.instance) return;
    const std::string what = changeEverything(changed);
    processOnce(session, *changed.instance);
    Driven other = drive(session);
    if (!other.instance) return;
    const auto otherFirst = processOnce(session, *other.instance);
    const auto changedAgain = processOnce(session, *changed.instance);
    if (const std::string at = firstDifference(fresh, otherFirst, 8); !at.empty()) {
        session.fail("a fresh instance processes differently (at " + at + ") while another instance has " + what);
    }
    if (const std::string at = firstDifference(changedSecond, changedAgain, 8); !at.empty()) {
        session.fail("an instance with " + what + " processes differently (at " + at +
                     ") once another instance has been made");
    }
}

// The operations a host calls back from inside a message besides reading and preparation: every property
// read, written back quietly and stepped as a host's control asks it, the count hooks with the counts the
// host knows now, the notices and the data blocks, the rate and block size, a format applied, the reserved
// slots with zeros, and registration again.
void callEverythingElse(Instance& instance, const std::vector<RegisteredProperty>& properties, PinFormat& applied,
                        const std::string& from)
{
    for (const RegisteredProperty& property : properties) {
        std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max(property.valueSize, 0)) + 64, 0);
        const std::int32_t handled = instance.call<std::int32_t>("GetProperty(" + property.label() + ")" + from,
                                                                 kSlotGetProperty, property.id,
                                                                 static_cast<void*>(value.data()));
        if (handled == 1 && plainValue(property)) {
            instance.call<void>("SetProperty(" + property.label() + ", as read)" + from, kSlotSetProperty, property.id,
                                static_cast<void*>(value.data()), std::int32_t{1});
        }
        double step = 0;
        instance.call<std::int32_t>("StepValue(" + property.label() + ", 1, 2)" + from, kSlotStepValue, property.id,
                                    std::int32_t{1}, std::int32_t{2}, &step);
    }
    const PinLayout layout = instance.session().layout(instance);
    instance.call<std::int32_t>("InputCountHook(" + std::to_string(layout.inputs) + ")" + from, kSlotInputCountHook,
                                std::int32_t{layout.inputs}, static_cast<void*>(nullptr));
    instance.call<std::int32_t>("OutputCountHook(" + std::to_string(layout.outputs) + ")" + from, kSlotOutputCountHook,
                                std::int32_t{layout.outputs}, static_cast<void*>(nullptr));
    instance.call<std::int32_t>("NotifyHostA" + from, kSlotNotifyHostA);
    instance.call<std::int32_t>("NotifyHostB" + from, kSlotNotifyHostB);
    instance.call<void>("DataBlockA" + from, kSlotDataBlockA);
    instance.call<void>("DataBlockB" + from, kSlotDataBlockB);
    instance.call<void>("SetSampleRate(48000)" + from, kSlotSetSampleRate, std::int32_t{48000}, std::int32_t{1});
    instance.call<void>("SetBlockSize(" + std::to_string(kBlock) + ")" + from, kSlotSetBlockSize, kBlock,
                        std::int32_t{1});
    instance.call<std::int32_t>("ApplyPinFormat(0, 0, native)" + from, kSlotApplyPinFormat, std::int32_t{0},
                                std::int32_t{0}, &applied);
    const std::int32_t z = 0;
    instance.call<std::int32_t>("Reserved13" + from, kSlotReserved13);
    instance.call<std::int32_t>("Reserved14" + from, kSlotReserved14, z);
    instance.call<std::int32_t>("Reserved15" + from, kSlotReserved15, z, z, z, z, z, z, z);
    instance.call<std::int32_t>("Reserved16" + from, kSlotReserved16, z, z);
    instance.call<void>("Reserved21" + from, kSlotReserved21, z, z, z);
    instance.call<std::int32_t>("Reserved23" + from, kSlotReserved23, z, z, z, z, z, z, z, z, z, z, z);
    instance.call<void>("RegisterProperties" + from, kSlotRegisterProperties);
}

// From inside every message of an ordinary life, the host calls back into the effect: every operation but
// Process, once per message at the outer level.
void reentrant(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    std::vector<RegisteredProperty> properties = driven.properties;
    int calls = 0;
    // 0: EndProcessing from inside each message; 1: PrepareProcessing; 2: each in turn; 3: every other
    // operation. Each pass prepares first and changes every property.
    int mode = 0;
    // The format given to ApplyPinFormat from inside the messages: it lives as long as the instance, since
    // keeping it is records.not-kept's finding, not this check's.
    PinFormat applied{};
    applied.typeFlags = kTypeNative;
    applied.sampleCount = applied.auxCount = kBlock;
    driven.instance->onMessage = [&](Instance& instance, const ReceivedMessage& message) {
        if (instance.depth() != 1) return;
        ++calls;
        const std::string from = " from inside " + messageName(message.code) + " of " + message.during;
        char name[64] = {};
        instance.call<void>("GetName" + from, kSlotGetName, name);
        char pin[4096] = {};
        instance.call<bool>("GetPinName(0, 1)" + from, kSlotGetPinName, std::int32_t{0}, std::int32_t{1}, pin);
        PinFormat format{};
        instance.call<std::int32_t>("GetDefaultPinFormat(0, 0)" + from, kSlotGetDefaultPinFormat, std::int32_t{0},
                                    std::int32_t{0}, &format);
        if (mode == 3) {
            callEverythingElse(instance, properties, applied, from);
            return;
        }
        for (const RegisteredProperty& property : properties) {
            std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max(property.valueSize, 0)) + 64, 0);
            instance.call<std::int32_t>("GetProperty(" + property.label() + ")" + from, kSlotGetProperty, property.id,
                                        static_cast<void*>(value.data()));
        }
        // The end of preparation, or preparation, or each in turn, as a host that reacts to a change does.
        if (mode == 1 || (mode == 2 && calls % 2 == 0)) {
            instance.call<void>("PrepareProcessing" + from, kSlotPrepareProcessing);
        } else {
            instance.call<void>("EndProcessing" + from, kSlotEndProcessing);
        }
    };
    Instance& instance = *driven.instance;
    for (mode = 0; mode < 4; ++mode) {
        prepare(instance, kBlock);
        // Prepared again, as a host does after changing the block length: the module rebuilds what it has.
        if (mode == 3) prepare(instance, kBlock);
        for (const RegisteredProperty& property : properties) {
            for (const Setting& setting : changedSetting(instance, property)) {
                writeProperty(instance, property, setting.value, setting.text, 0);
            }
        }
    }
    instance.onMessage = {};
    processOnce(session, instance);
    session.note(std::to_string(calls) + " messages called back into");
}

void notKept(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    Instance& instance = *driven.instance;
    // Values given to SetProperty, retired once it returned.
    for (const RegisteredProperty& property : driven.properties) {
        if (property.valueSize <= 0 || property.valueSize > 4096) continue;
        const auto value = readProperty(instance, property);
        GuardedBlock block(value.size(), GuardSide::After, "the value given to SetProperty of " + property.label());
        std::memcpy(block.data(), value.data(), value.size());
        instance.call<void>("SetProperty(" + property.label() + ", as read)", kSlotSetProperty, property.id,
                            static_cast<void*>(block.data()), std::int32_t{1});
        block.retire();
        static_cast<void>(processOnce(session, instance));
        for (const RegisteredProperty& other : driven.properties) readProperty(instance, other);
    }
    // The record given to ApplyPinFormat.
    {
        GuardedBlock record(sizeof(PinFormat), GuardSide::After, "the record given to ApplyPinFormat");
        PinFormat format{};
        format.typeFlags = kTypeNative;
        format.sampleCount = format.auxCount = kBlock;
        std::memcpy(record.data(), &format, sizeof format);
        instance.call<std::int32_t>("ApplyPinFormat(0, 0, native)", kSlotApplyPinFormat, std::int32_t{0}, std::int32_t{0},
                                    record.as<PinFormat>());
        record.retire();
        static_cast<void>(processOnce(session, instance));
    }
    // Pin records, arrays and buffers of one block, retired before the next.
    prepare(instance, kBlock);
    for (int block = 0; block < 3; ++block) {
        PinSet pins(shapeFor(session, instance, kBlock, kTypeNative));
        pins.fillInputs(session.options().seed);
        pins.process(instance, "block " + std::to_string(block + 1) + " on fresh pins");
        pins.retire();
    }
    instance.call<void>("EndProcessing", kSlotEndProcessing);
}

}  // namespace

void addStateChecks(std::vector<Check>& checks)
{
    checks.push_back({"state.restore", "",
                      "an instance's read-back properties (and table block) restored into a fresh instance give "
                      "bit-identical output, property by property",
                      5, Severity::Error, restore});
    checks.push_back({"state.deterministic", "", "two fresh instances given the same blocks give the same bits", 5,
                      Severity::Error, deterministic});
    Check acrossProcesses{"state.deterministic-processes", "",
                          "the same seeded drive in two runner processes gives the same bits and the same messages",
                          5, Severity::Error, deterministicAcrossProcesses};
    acrossProcesses.acrossProcesses = true;
    checks.push_back(acrossProcesses);
    checks.push_back({"state.independent-instances", "",
                      "changing every property of one instance changes nothing in another", 5, Severity::Error,
                      independent});
    checks.push_back({"state.reentrant", "",
                      "calls back into the module (every operation but Process) from inside each of its messages "
                      "are survived",
                      5, Severity::Error, reentrant});
    checks.push_back({"records.not-kept", "",
                      "no record the host hands over (a property value, a pin format, pin records, arrays and "
                      "buffers) is used after its call",
                      5, Severity::Error, notKept});
}

}  // namespace vorlanix::validate
