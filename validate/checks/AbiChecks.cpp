// Level 7, 32-bit x86 only: the module entered as a 4-byte aligned caller enters it. Every export and
// every operation a host's life takes is called with the stack pointer 4, 8 and 12 bytes past a 16-byte
// boundary (hosting/ShiftedCall.h), and must come back with EBX, ESI, EDI and EBP as they were. Code
// that assumes the 16 bytes its own compiler promises faults on its first aligned access to the stack.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hosting/ShiftedCall.h"
#include "validate/Check.h"
#include "validate/Pins.h"
#include "validate/Session.h"

namespace vorlanix::validate {

namespace {

#if defined(VORLANIX_HAVE_SHIFTED_CALLS) && !defined(_WIN32)

// The messages of a shifted life reach this callback, not an instance of the validator's host (whose
// bookkeeping follows calls made through Instance::call): it answers as that host does and keeps the
// properties registered.
struct ShiftedHost {
    std::vector<std::pair<std::int32_t, std::int32_t>> properties;  // id, value size
};
ShiftedHost shiftedHost;

std::int32_t VORLANIX_C_CALL shiftedCallback(ZQEffect*, std::int32_t code, std::int32_t, void* pointer)
{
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
        const std::uint32_t words[] = {word(args)..., 0};
        session_.operation(name + " with the stack " + std::to_string(shift_) + " bytes off 16");
        bool preserved = false;
        const std::uint64_t result =
            hosting::callShifted(function, words, sizeof...(Args), shift_, nullptr, preserved);
        if (!preserved && clobbered_.empty()) clobbered_ = name;
        return result;
    }

    template <class... Args>
    std::uint64_t slot(const std::string& name, ZQEffect* effect, int index, Args... args)
    {
        return call(name, hosting::slotAddress(effect, index), effect, args...);
    }

    const std::string& clobbered() const { return clobbered_; }

private:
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
    // Every property read and written back as it was: a round trip changes nothing.
    alignas(16) std::uint8_t value[4096] = {};
    for (const auto& [id, size] : std::vector(shiftedHost.properties)) {
        if (size <= 0 || size > static_cast<std::int32_t>(sizeof value)) continue;
        const std::string label = "property " + std::to_string(id);
        life.slot("GetProperty(" + label + ")", effect, kSlotGetProperty, I{id}, static_cast<void*>(value));
        life.slot("SetProperty(" + label + ")", effect, kSlotSetProperty, I{id}, static_cast<void*>(value), I{0});
    }
    for (const I direction : {0, 1}) {
        std::memset(text, 0, sizeof text);
        life.slot("GetPinName(0, " + std::to_string(direction) + ")", effect, kSlotGetPinName, I{0}, direction,
                  static_cast<char*>(text));
        PinFormat format{};
        life.slot("GetDefaultPinFormat(0, " + std::to_string(direction) + ")", effect, kSlotGetDefaultPinFormat, I{0},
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
    session.skip("only a 32-bit x86 Linux runner calls with the stack off its 16-byte alignment; elsewhere the "
                 "convention leaves a caller no other choice");
}

#endif

}  // namespace

void addAbiChecks(std::vector<Check>& checks)
{
    checks.push_back({"abi.stack-alignment", "",
                      "every export and every operation of a host's life, called with the stack 4, 8 and 12 bytes "
                      "off a 16-byte boundary, works and keeps EBX, ESI, EDI and EBP (32-bit x86 only)",
                      7, Severity::Error, stackAlignment});
}

}  // namespace vorlanix::validate
