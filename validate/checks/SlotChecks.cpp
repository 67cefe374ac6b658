// Level 3: the slots whose defaults every module keeps or may keep: the two notices send one message each
// and pass the host's answer on; the reserved slots are harmless whatever their arguments hold, and so
// are the integers of every other slot that takes them.
#include <algorithm>
#include <climits>

#include "validate/Check.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

void notices(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    struct Notice {
        int slot;
        const char* operation;
        HostMessage code;
        std::int32_t answer;
    };
    const Notice notices[] = {{kSlotNotifyHostA, "NotifyHostA", HostMessage::HostNoticeA, 0x51A},
                              {kSlotNotifyHostB, "NotifyHostB", HostMessage::HostNoticeB, 0x51B}};
    for (const Notice& notice : notices) {
        instance->answers[static_cast<std::int32_t>(notice.code)] = notice.answer;
    }
    for (const Notice& notice : notices) {
        const std::size_t first = instance->messages.size();
        const std::int32_t result =
            instance->call<std::int32_t>(std::string(notice.operation) + " (slot " + std::to_string(notice.slot) + ")",
                                         notice.slot);
        const std::size_t sent = instance->messages.size() - first;
        const std::string slot = std::string(notice.operation) + " (slot " + std::to_string(notice.slot) + ")";
        if (sent != 1 || instance->messages[first].code != static_cast<std::int32_t>(notice.code)) {
            std::string what = sent == 0 ? "nothing" : std::to_string(sent) + " messages, the first " +
                                                           messageName(instance->messages[first].code);
            session.fail(slot + " sent " + what + ", not one " + messageName(static_cast<std::int32_t>(notice.code)));
            continue;
        }
        if (result != notice.answer) {
            session.fail(slot + " returned " + std::to_string(result) + ", not the host's answer " +
                         std::to_string(notice.answer));
        }
    }
}

void reservedHarmless(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    const std::int32_t poisons[] = {0, -1, INT_MIN, INT_MAX, static_cast<std::int32_t>(0xA5A5A5A5)};
    const std::size_t first = instance->messages.size();
    // The results the interface's defaults give (0, 0, 1, 1, 0): a host may act on them, so another one is
    // a warning, once per slot.
    bool warned[kOperationCount] = {};
    const auto result = [&](const std::string& call, int slot, std::int32_t got, std::int32_t expected) {
        if (got == expected || warned[slot]) return;
        warned[slot] = true;
        session.warn(call + " returned " + std::to_string(got) + ", not the default " + std::to_string(expected));
    };
    for (const std::int32_t p : poisons) {
        const std::string args = std::to_string(p);
        std::string call = "Reserved13 (slot 13)";
        result(call, kSlotReserved13, instance->call<std::int32_t>(call, kSlotReserved13), 0);
        call = "Reserved14 (slot 14) with " + args;
        result(call, kSlotReserved14, instance->call<std::int32_t>(call, kSlotReserved14, p), 0);
        call = "Reserved15 (slot 15) with 7 x " + args;
        result(call, kSlotReserved15, instance->call<std::int32_t>(call, kSlotReserved15, p, p, p, p, p, p, p), 1);
        call = "Reserved16 (slot 16) with 2 x " + args;
        result(call, kSlotReserved16, instance->call<std::int32_t>(call, kSlotReserved16, p, p), 1);
        instance->call<void>("Reserved21 (slot 21) with 3 x " + args, kSlotReserved21, p, p, p);
        call = "Reserved23 (slot 23) with 11 x " + args;
        result(call, kSlotReserved23,
               instance->call<std::int32_t>(call, kSlotReserved23, p, p, p, p, p, p, p, p, p, p, p), 0);
    }
    for (std::size_t index = first; index < instance->messages.size(); ++index) {
        const ReceivedMessage& message = instance->messages[index];
        session.warn(message.during + " sent " + messageName(message.code) + ": a reserved slot sends nothing");
    }
    // The instance still works afterwards.
    char name[64] = {};
    instance->call<void>("GetName(12-byte field) after the reserved slots", kSlotGetName, name);
}

// Every other slot that takes integers, given poisoned ones: whatever a host passes there, the module
// survives. Addresses stay valid (roomy zeroed buffers, a native pin format): a host never passes a
// wrong one. Property ids are poisoned only where the module registered none of them.
void poisonedArguments(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    const std::vector<RegisteredProperty> properties = session.registerProperties(*instance);
    const std::int32_t poisons[] = {0, -1, INT_MIN, INT_MAX, static_cast<std::int32_t>(0xA5A5A5A5)};
    std::vector<std::uint8_t> room(4096, 0);
    void* const roomy = room.data();
    for (const std::int32_t p : poisons) {
        const std::string v = std::to_string(p);
        instance->call<void>("SetSampleRate(" + v + ", 1)", kSlotSetSampleRate, p, std::int32_t{1});
        instance->call<void>("SetSampleRate(" + v + ", " + v + ")", kSlotSetSampleRate, p, p);
        instance->call<void>("SetBlockSize(" + v + ", 1)", kSlotSetBlockSize, p, std::int32_t{1});
        instance->call<void>("SetBlockSize(" + v + ", " + v + ")", kSlotSetBlockSize, p, p);
        instance->call<std::int32_t>("InputCountHook(" + v + ", a zeroed buffer)", kSlotInputCountHook, p, roomy);
        instance->call<std::int32_t>("OutputCountHook(" + v + ", a zeroed buffer)", kSlotOutputCountHook, p, roomy);
        double value = 1.0;
        instance->call<std::int32_t>("StepValue(" + v + ", " + v + ", " + v + ", 1.0)", kSlotStepValue, p, p, p, &value);
        for (const std::int32_t direction : {0, 1}) {
            const std::string d = std::to_string(direction);
            PinFormat format{};
            instance->call<std::int32_t>("GetDefaultPinFormat(" + v + ", " + d + ")", kSlotGetDefaultPinFormat, p,
                                         direction, &format);
            format = PinFormat{};
            format.typeFlags = kTypeNative;
            format.sampleCount = format.auxCount = 512;
            instance->call<std::int32_t>("ApplyPinFormat(" + v + ", " + v + ", native)", kSlotApplyPinFormat, p, p,
                                         &format);
        }
        const bool registered = std::any_of(properties.begin(), properties.end(),
                                            [&](const RegisteredProperty& property) { return property.id == p; });
        if (!registered) {
            std::fill(room.begin(), room.end(), 0);
            instance->call<std::int32_t>("GetProperty(unregistered id " + v + ")", kSlotGetProperty, p, roomy);
            std::fill(room.begin(), room.end(), 0);
            instance->call<void>("SetProperty(unregistered id " + v + ", zeros)", kSlotSetProperty, p, roomy,
                                 std::int32_t{1});
        }
    }
    // The instance still works afterwards.
    char name[64] = {};
    instance->call<void>("GetName(12-byte field) after the poisoned arguments", kSlotGetName, name);
}

}  // namespace

void addSlotChecks(std::vector<Check>& checks)
{
    checks.push_back({"slots.poisoned-arguments", "",
                      "the slots that take integers (sample rate, block size, the count hooks, StepValue, "
                      "GetDefaultPinFormat, ApplyPinFormat, unregistered property ids) survive poisoned ones",
                      3, Severity::Error, poisonedArguments});
    checks.push_back({"slots.notices", "",
                      "NotifyHostA and NotifyHostB send one HostNoticeA and HostNoticeB each and return the host's "
                      "answer",
                      3, Severity::Error, notices});
    checks.push_back({"slots.reserved-harmless", "",
                      "the reserved slots 13 to 16, 21 and 23 survive poisoned arguments, send nothing and give the "
                      "defaults' results", 3,
                      Severity::Error, reservedHarmless});
}


}  // namespace vorlanix::validate
