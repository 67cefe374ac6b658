// Level 7, 32-bit x86 only: the module entered as a 4-byte aligned caller enters it. Every export and
// every operation of the table (the reserved ones with zeros) is called with the stack pointer 4, 8 and
// 12 bytes past a 16-byte boundary (hosting/ShiftedCall.h), and must come back with EBX, ESI, EDI and EBP
// as they were, and (on Linux) call the host with the stack on the 16 bytes that the convention promises
// it. Code that assumes those 16 bytes on its own entry faults on its first aligned access to the stack.
// On Windows, whose 32-bit convention promises 4 bytes only, the operations take the object in ECX
// (thiscall), and a callback off 16 bytes is the convention's own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hosting/ShiftedCall.h"
#include "validate/Check.h"
#include "validate/Pins.h"
#include "validate/Session.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

#if defined(VORLANIX_HAVE_SHIFTED_CALLS)

// The messages of a shifted life reach this callback, not an instance of the validator's host (whose
// bookkeeping follows calls made through Instance::call): it answers as that host does, keeps the
// properties registered, and notes the first message whose call left the stack off the 16 bytes that the
// convention promises the callee.
struct ShiftedHost {
    std::vector<std::pair<std::int32_t, std::int32_t>> properties;  // id, value size
    std::string operation;             // the call of the life running now
    std::string misaligned;            // the first message sent off the alignment, with its operation
};
ShiftedHost shiftedHost;

// Realigns its own stack, so that a module that calls it off the alignment is a finding, not a crash of
// the runner.
__attribute__((force_align_arg_pointer)) std::int32_t VORLANIX_C_CALL shiftedCallback(ZQEffect* effect,
                                                                                      std::int32_t code, std::int32_t,
                                                                                      void* pointer)
{
    // At the call instruction the stack pointer addressed the first argument: the convention wants it on
    // a 16-byte boundary there.
    const auto offset = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&effect) % 16);
    if (offset != 0 && shiftedHost.misaligned.empty()) {
        shiftedHost.misaligned = shiftedHost.operation + " sent " + messageName(code) + " with the stack " +
                                 std::to_string(offset) + " bytes off 16";
    }
    switch (static_cast<HostMessage>(code)) {
    case HostMessage::RegisterProperty:
        if (pointer != nullptr) {
            PropertyDescriptor descriptor;
            std::memcpy(&descriptor, pointer, sizeof descriptor);
            shiftedHost.properties.emplace_back(descriptor.propertyId, descriptor.valueSize);
        }
        return 0;
    case HostMessage::GetDefaultFormat:
        if (pointer != nullptr) {
            PinFormat format{};
            format.typeFlags = kTypeNative;
            format.sampleCount = format.auxCount = 512;
            std::memcpy(pointer, &format, sizeof format);
        }
        return 0;
    case HostMessage::QuerySampleCount: return 512;
    default: return 0;
    }
}

template <class T>
std::uint32_t word(T value)
{
    static_assert(sizeof(T) == 4, "every argument of the host contract is one 32-bit word here");
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    } else {
        return static_cast<std::uint32_t>(value);
    }
}

// One shifted life; the operation lines name each call, so a fault names it too.
class ShiftedLife {
public:
    ShiftedLife(Session& session, std::uint32_t shift) : session_(session), shift_(shift) {}

    template <class... Args>
    std::uint64_t call(const std::string& name, const void* function, Args... args)
    {
        return invoke(name, function, nullptr, args...);
    }

    template <class... Args>
    std::uint64_t slot(const std::string& name, ZQEffect* effect, int index, Args... args)
    {
#if defined(_WIN32)
        return invoke(name, hosting::slotAddress(effect, index), effect, args...);
#else
        return invoke(name, hosting::slotAddress(effect, index), nullptr, effect, args...);
#endif
    }

    const std::string& clobbered() const { return clobbered_; }

private:
    // `object` goes in ECX, the arguments on the stack.
    template <class... Args>
    std::uint64_t invoke(const std::string& name, const void* function, const void* object, Args... args)
    {
        const std::uint32_t words[] = {word(args)..., 0};
        shiftedHost.operation = name + " with the stack " + std::to_string(shift_) + " bytes off 16";
        session_.operation(shiftedHost.operation);
        bool preserved = false;
        const std::uint64_t result = hosting::callShifted(function, words, sizeof...(Args), shift_, object, preserved);
        if (!preserved && clobbered_.empty()) clobbered_ = name;
        return result;
    }

    Session& session_;
    std::uint32_t shift_;
    std::string clobbered_;  // the first call that did not keep EBX, ESI or EDI
};

void lifeAt(Session& session, std::uint32_t shift)
{
    ShiftedLife life(session, shift);
    using I = std::int32_t;
    char name[256] = {};
    std::int32_t code = 0;
    std::int32_t words[64] = {};
    life.call("ZQRAVKDefProps", reinterpret_cast<const void*>(session.defaults), static_cast<char*>(name), &code,
              static_cast<void*>(words));
    shiftedHost.properties.clear();
    shiftedHost.misaligned.clear();
    auto* effect = reinterpret_cast<ZQEffect*>(static_cast<std::uintptr_t>(
        life.call("LoadEffect", reinterpret_cast<const void*>(session.loadEffect), &shiftedCallback, I{0}, I{0}) &
        0xFFFFFFFFu));
    if (effect == nullptr) {
        session.fail("LoadEffect with the stack " + std::to_string(shift) + " bytes off 16 returned null");
        return;
    }
    char text[4096] = {};
    life.slot("GetName", effect, kSlotGetName, static_cast<char*>(text));
    life.slot("RegisterProperties", effect, kSlotRegisterProperties);
    // Every property read and written back as it was: a round trip changes nothing. The step of each
    // (as a host's decibel control asks it) on a copy of a real value, which the module may change.
    alignas(16) std::uint8_t value[4096] = {};
    for (const auto& [id, size] : std::vector(shiftedHost.properties)) {
        if (size <= 0 || size > static_cast<std::int32_t>(sizeof value)) continue;
        const std::string label = "property " + std::to_string(id);
        life.slot("GetProperty(" + label + ")", effect, kSlotGetProperty, I{id}, static_cast<void*>(value));
        double step = 0;
        if (size == sizeof step) std::memcpy(&step, value, sizeof step);
        life.slot("StepValue(" + label + ", 1, 2)", effect, kSlotStepValue, I{id}, I{1}, I{2}, &step);
        life.slot("SetProperty(" + label + ")", effect, kSlotSetProperty, I{id}, static_cast<void*>(value), I{0});
    }
    // The count hooks, given the counts of the defaults record (a module that forwards them announces
    // what it has), and the reserved slots with zeros.
    {
        std::int32_t counts[2] = {2, 2};
        session.defaults(name, &code, counts);
        life.slot("InputCountHook(" + std::to_string(counts[0]) + ")", effect, kSlotInputCountHook, I{counts[0]},
                  static_cast<void*>(nullptr));
        life.slot("OutputCountHook(" + std::to_string(counts[1]) + ")", effect, kSlotOutputCountHook, I{counts[1]},
                  static_cast<void*>(nullptr));
    }
    life.slot("Reserved13", effect, kSlotReserved13);
    life.slot("Reserved14", effect, kSlotReserved14, I{0});
    life.slot("Reserved15", effect, kSlotReserved15, I{0}, I{0}, I{0}, I{0}, I{0}, I{0}, I{0});
    life.slot("Reserved16", effect, kSlotReserved16, I{0}, I{0});
    life.slot("Reserved21", effect, kSlotReserved21, I{0}, I{0}, I{0});
    life.slot("Reserved23", effect, kSlotReserved23, I{0}, I{0}, I{0}, I{0}, I{0}, I{0}, I{0}, I{0}, I{0}, I{0}, I{0});
    life.slot("DataBlockA", effect, kSlotDataBlockA);
    life.slot("DataBlockB", effect, kSlotDataBlockB);
    for (const I direction : {0, 1}) {
        std::memset(text, 0, sizeof text);
        life.slot("GetPinName(0, " + std::to_string(direction) + ")", effect, kSlotGetPinName, I{0}, direction,
                  static_cast<char*>(text));
        PinFormat format{};
        life.slot("GetDefaultPinFormat(0, " + std::to_string(direction) + ")", effect, kSlotGetDefaultPinFormat, I{0},
                  direction, &format);
        // The format a host would apply: native samples of the host's block.
        format.typeFlags = kTypeNative;
        format.sampleCount = format.auxCount = 512;
        life.slot("ApplyPinFormat(0, " + std::to_string(direction) + ", native)", effect, kSlotApplyPinFormat, I{0},
                  direction, &format);
    }
    life.slot("NotifyHostA", effect, kSlotNotifyHostA);
    life.slot("NotifyHostB", effect, kSlotNotifyHostB);
    life.slot("SetSampleRate(48000)", effect, kSlotSetSampleRate, I{48000}, I{1});
    life.slot("SetBlockSize(512)", effect, kSlotSetBlockSize, I{512}, I{1});
    life.slot("PrepareProcessing", effect, kSlotPrepareProcessing);
    // As many pins as any module announces: one that reads fewer reads no further.
    PinSetShape shape;
    shape.inputs = shape.outputs = 64;
    PinSet pins(shape);
    pins.fillInputs(session.options().seed);
    life.slot("Process(" + pins.describe() + ")", effect, kSlotProcess, pins.inputs(), pins.outputs(), I{0});
    life.slot("EndProcessing", effect, kSlotEndProcessing);
    life.call("UnLoadEffect", reinterpret_cast<const void*>(session.unloadEffect), effect);
    if (!life.clobbered().empty()) {
        session.fail(life.clobbered() + ", called with the stack " + std::to_string(shift) +
                     " bytes off 16, did not keep EBX, ESI and EDI");
    }
#if !defined(_WIN32)
    if (!shiftedHost.misaligned.empty()) {
        session.fail(shiftedHost.misaligned + " at its call: a host built for the convention may fault there");
    }
#endif
}

void stackAlignment(Session& session)
{
    if (session.defaults == nullptr || session.loadEffect == nullptr || session.unloadEffect == nullptr) {
        session.skip("the module lacks one of the three exports");
        return;
    }
    for (const std::uint32_t shift : hosting::kStackShifts) {
        if (shift != 0) lifeAt(session, shift);
    }
}

#else

void stackAlignment(Session& session)
{
    session.skip("only a 32-bit x86 runner calls with the stack off its 16-byte alignment; elsewhere the "
                 "convention leaves a caller no other choice");
}

#endif

}  // namespace

void addAbiChecks(std::vector<Check>& checks)
{
    checks.push_back({"abi.stack-alignment", "",
                      "every export and every operation, called with the stack 4, 8 and 12 bytes off a 16-byte "
                      "boundary, works, keeps EBX, ESI, EDI and EBP, and calls the host on a 16-byte boundary "
                      "(32-bit x86 only)",
                      7, Severity::Error, stackAlignment});
}

}  // namespace vorlanix::validate
