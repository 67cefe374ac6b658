#include "validate/checks/Exercise.h"

#include <cstring>

#include "validate/Pins.h"

namespace vorlanix::validate {

std::string messageName(std::int32_t code)
{
    const char* name = hostMessageName(code);
    return name != nullptr ? std::string(name) + " (" + std::to_string(code) + ")" : "code " + std::to_string(code);
}

ExerciseResult exercise(Session& session, const std::function<void(Instance&)>& prepare)
{
    ExerciseResult result;
    auto instance = session.create();
    if (!instance) return result;
    if (prepare) prepare(*instance);
    result.created = true;
    session.infer("block length: " + std::to_string(instance->blockLength) +
                  " samples, the host's answer to QuerySampleCount and GetDefaultFormat");
    result.properties = session.registerProperties(*instance);
    char name[64] = {};  // roomy: name.bounded judges the name
    instance->call<void>("GetName(12-byte field)", kSlotGetName, name);
    result.layout = session.layout(*instance);
    for (int direction = 0; direction < 2; ++direction) {
        const int count = direction == 0 ? result.layout.inputs : result.layout.outputs;
        for (int pin = 0; pin < count; ++pin) {
            char text[4096] = {};
            instance->call<bool>("GetPinName(" + std::to_string(pin) + ", " + std::to_string(direction) + ")",
                                 kSlotGetPinName, std::int32_t{pin}, std::int32_t{direction}, text);
        }
        PinFormat format{};
        instance->call<std::int32_t>("GetDefaultPinFormat(0, " + std::to_string(direction) + ")",
                                     kSlotGetDefaultPinFormat, std::int32_t{0}, std::int32_t{direction}, &format);
    }
    for (const RegisteredProperty& property : result.properties) {
        if (property.valueSize <= 0 || property.valueSize > 4096) continue;
        std::vector<std::uint8_t> value(static_cast<std::size_t>(property.valueSize) + 64, 0);
        const std::int32_t handled = instance->call<std::int32_t>("GetProperty(" + property.label() + ")",
                                                                  kSlotGetProperty, property.id, value.data());
        if (handled == 0) continue;
        for (const std::int32_t quiet : {0, 1}) {
            instance->contextId = property.id;
            instance->contextValue = value.data();
            instance->call<void>("SetProperty(" + property.label() + ", as read, quiet " + std::to_string(quiet) + ")",
                                 kSlotSetProperty, property.id, static_cast<void*>(value.data()), quiet);
            instance->contextValue = nullptr;
        }
    }
    instance->call<std::int32_t>("NotifyHostA", kSlotNotifyHostA);
    instance->call<std::int32_t>("NotifyHostB", kSlotNotifyHostB);
    instance->call<void>("PrepareProcessing", kSlotPrepareProcessing);
    result.layout = session.layout(*instance);
    {
        PinSetShape shape;
        shape.inputs = result.layout.inputs;
        shape.outputs = result.layout.outputs;
        shape.samples = shape.capacity = instance->blockLength;
        shape.slack = true;  // process.bounded-access judges accesses just past the block
        PinSet pins(shape);
        pins.fillInputs(session.options().seed);
        pins.fillOutputs(0);
        pins.process(*instance);
    }
    instance->call<void>("EndProcessing", kSlotEndProcessing);
    instance->destroy();
    result.messages = instance->messages;
    return result;
}

}  // namespace vorlanix::validate
