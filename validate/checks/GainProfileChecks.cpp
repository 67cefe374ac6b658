// The gain profile (--profile gain), off by default: a module that registers the gain effect's properties
// is held to the gain effect's arithmetic, which the generic checks never assume. Each setting of a table
// (linear and decibel gains, mute, bypass, coupling, fan-out to repeated outputs, gains that push integer
// samples past their width) is made through the properties, a block of every encoding is processed, and
// every output byte must equal what the reference model of the effect computes from the same inputs.
#include <cmath>
#include <cstring>
#include <sstream>

#include "host/ChannelGain.h"
#include "host/PropertyId.h"
#include "reference/ReferenceKernel.h"
#include "validate/Check.h"
#include "validate/checks/Drive.h"

namespace vorlanix::validate {

namespace {

constexpr std::int32_t kBlock = 64;

struct Gain {
    double value;
    std::int32_t scale;
};

// One setting of the effect, in the property values a host sends.
struct GainCase {
    const char* text;  // names the setting in a reason
    std::int32_t channels;
    std::int32_t repetitions;
    std::vector<Gain> gains;  // one per channel, sent with that channel current
    std::int32_t coupling = 0;
    std::int32_t currentChannel = 0;  // current once the gains are sent (the coupled gain, under coupling)
    std::int32_t bypass = 0;
    std::int32_t mute = 0;
};

const GainCase kCases[] = {
    {"linear gains 0.5 and -1.75", 2, 1, {{0.5, kScaleLinear}, {-1.75, kScaleLinear}}},
    {"decibel gains +6 and -12.5 dB", 2, 1, {{6.0, kScaleDecibels}, {-12.5, kScaleDecibels}}},
    {"three channels at 0 dB, linear 2 and -80 dB", 3, 1,
     {{0.0, kScaleDecibels}, {2.0, kScaleLinear}, {-80.0, kScaleDecibels}}},
    {"gains of +40 dB and linear 1000, past every integer width", 2, 1, {{40.0, kScaleDecibels}, {1000.0, kScaleLinear}}},
    {"mute with gains 2 and 3", 2, 1, {{2.0, kScaleLinear}, {3.0, kScaleLinear}}, 0, 0, 0, 1},
    {"bypass with gains of -6 and +3 dB", 2, 1, {{-6.0, kScaleDecibels}, {3.0, kScaleDecibels}}, 0, 0, 1},
    {"coupling to channel 1's -3 dB", 2, 1, {{0.25, kScaleLinear}, {-3.0, kScaleDecibels}}, 1, 1},
    {"two channels repeated three times, -6 dB and linear 1.5", 2, 3, {{-6.0, kScaleDecibels}, {1.5, kScaleLinear}}},
};

// The properties of the gain effect, by id, with the value size each must register.
struct Expected {
    std::int32_t id;
    std::int32_t valueSize;
    const char* name;
};
const Expected kGainProperties[] = {
    {kPropertyBypass, 4, "bypass"},
    {kPropertyPinType, static_cast<std::int32_t>(sizeof(PinFormat)), "pin type"},
    {kPropertyGainValue, 8, "gain value"},
    {kPropertyGainScale, 4, "gain scale"},
    {kPropertyChannels, 4, "channel count"},
    {kPropertyCurrentChannel, 4, "current channel"},
    {kPropertyCoupling, 4, "coupling"},
    {kPropertyRepetitions, 4, "repetitions"},
    {kPropertyMute, 4, "mute"},
};

const RegisteredProperty* byId(const std::vector<RegisteredProperty>& properties, std::int32_t id)
{
    for (const RegisteredProperty& property : properties) {
        if (property.id == id) return &property;
    }
    return nullptr;
}

template <class T>
std::vector<std::uint8_t> bytes(T value)
{
    std::vector<std::uint8_t> result(sizeof value);
    std::memcpy(result.data(), &value, sizeof value);
    return result;
}

// Sends one setting through the properties; the model's state for it.
reference::GainEffectState apply(Driven& driven, const GainCase& c)
{
    Instance& instance = *driven.instance;
    const auto set = [&](std::int32_t id, const std::vector<std::uint8_t>& value, const std::string& text) {
        writeProperty(instance, *byId(driven.properties, id), value, text);
    };
    set(kPropertyChannels, bytes(c.channels), std::to_string(c.channels));
    set(kPropertyRepetitions, bytes(c.repetitions), std::to_string(c.repetitions));
    reference::GainEffectState state;
    state.channelCount = c.channels;
    state.repetitions = c.repetitions;
    state.gains.assign(static_cast<std::size_t>(c.channels), ChannelGain{1.0, kScaleLinear, {}});
    for (std::int32_t channel = 0; channel < c.channels; ++channel) {
        const Gain& gain = c.gains[static_cast<std::size_t>(channel)];
        set(kPropertyCurrentChannel, bytes(channel), std::to_string(channel));
        set(kPropertyGainScale, bytes(gain.scale), gain.scale == kScaleDecibels ? "decibels" : "linear");
        set(kPropertyGainValue, bytes(gain.value), std::to_string(gain.value));
        state.gains[static_cast<std::size_t>(channel)] = ChannelGain{gain.value, gain.scale, {}};
    }
    set(kPropertyCurrentChannel, bytes(c.currentChannel), std::to_string(c.currentChannel));
    set(kPropertyCoupling, bytes(c.coupling), std::to_string(c.coupling));
    set(kPropertyBypass, bytes(c.bypass), std::to_string(c.bypass));
    set(kPropertyMute, bytes(c.mute), std::to_string(c.mute));
    state.currentChannel = c.currentChannel;
    state.coupling = c.coupling;
    state.bypass = c.bypass;
    state.mute = c.mute;
    return state;
}

// A sample as a number, for a reason.
std::string sampleText(const std::uint8_t* at, std::int32_t typeFlags)
{
    std::ostringstream out;
    out.precision(17);
    switch (encodingBit(typeFlags)) {
    case kTypeInt32: out << reference::readAt<std::int32_t>(at, 0); break;
    case kTypeInt16: out << reference::readAt<std::int16_t>(at, 0); break;
    case kTypeInt8: out << int{reference::readAt<std::int8_t>(at, 0)}; break;
    case kTypeFloat32: out << reference::readAt<float>(at, 0); break;
    default: out << reference::readAt<double>(at, 0);
    }
    return out.str();
}

template <class T>
void writeExtremes(std::uint8_t* at, T high, T low)
{
    reference::writeAt<T>(at, 0, high);
    reference::writeAt<T>(at, 1, low);
}

// The widest values of the encoding in the first samples of every input, so that a gain above 1 takes
// integers past their width and mute and bypass meet full scale.
void extremes(PinSet& pins, std::int32_t typeFlags)
{
    for (int pin = 0; pin < pins.shape().inputs; ++pin) {
        std::uint8_t* at = pins.inputBytes(pin);
        switch (encodingBit(typeFlags)) {
        case kTypeInt32: writeExtremes<std::int32_t>(at, INT32_MAX, INT32_MIN); break;
        case kTypeInt16: writeExtremes<std::int16_t>(at, INT16_MAX, INT16_MIN); break;
        case kTypeInt8: writeExtremes<std::int8_t>(at, INT8_MAX, INT8_MIN); break;
        case kTypeFloat32: writeExtremes<float>(at, 1.0f, -1e30f); break;
        default: writeExtremes<double>(at, 1.0, -1e300);
        }
    }
}

void arithmetic(Session& session)
{
    {
        Driven probe = drive(session);
        if (!probe.instance) return;
        for (const Expected& expected : kGainProperties) {
            const RegisteredProperty* property = byId(probe.properties, expected.id);
            if (property == nullptr || property->valueSize != expected.valueSize) {
                session.fail("the module does not register the gain effect's " + std::string(expected.name) +
                             " (property " + std::to_string(expected.id) + " of " + std::to_string(expected.valueSize) +
                             " bytes): the gain profile does not apply to it");
                return;
            }
        }
    }
    for (const GainCase& c : kCases) {
        for (const std::int32_t encoding : kEncodings) {
            Driven driven = drive(session);
            if (!driven.instance) return;
            const std::int32_t typeFlags = chooseEncoding(driven, encoding);
            if (typeFlags == 0) {
                session.fail(std::string("the pin type property refuses ") + encodingName(encoding) + " pins");
                return;
            }
            reference::GainEffectState state = apply(driven, c);
            prepare(*driven.instance, kBlock);
            const PinSetShape shape = shapeFor(session, *driven.instance, kBlock, typeFlags);
            if (shape.inputs != c.channels || shape.outputs != c.channels * c.repetitions) {
                session.fail("with " + std::string(c.text) + ", the module announces " + std::to_string(shape.inputs) +
                             " inputs and " + std::to_string(shape.outputs) + " outputs, not " +
                             std::to_string(c.channels) + " and " + std::to_string(c.channels * c.repetitions));
                return;
            }
            PinSet pins(shape);
            pins.fillInputs(session.options().seed);
            extremes(pins, typeFlags);
            pins.fillOutputs(0x5A);
            pins.process(*driven.instance, std::string(c.text) + ", " + pins.describe());
            const auto actual = pins.outputSamples();

            // The model, on the same input records and outputs of its own.
            const std::size_t width = sampleWidth(typeFlags);
            std::vector<std::vector<std::uint8_t>> expected(actual.size(), std::vector<std::uint8_t>(kBlock * width, 0x5A));
            std::vector<PinFormat> records(actual.size());
            std::vector<PinFormat*> outputs(actual.size());
            for (std::size_t pin = 0; pin < actual.size(); ++pin) {
                records[pin] = *pins.outputs()[pin];
                records[pin].buffer = expected[pin].data();
                outputs[pin] = &records[pin];
            }
            state.buildWork(kBlock);
            reference::process(state, pins.inputs(), outputs.data());
            for (std::size_t pin = 0; pin < actual.size(); ++pin) {
                for (std::size_t byte = 0; byte < actual[pin].size(); ++byte) {
                    if (actual[pin][byte] == expected[pin][byte]) continue;
                    const std::size_t sample = byte / width;
                    const std::size_t source = pin % static_cast<std::size_t>(c.channels);
                    session.fail("with " + std::string(c.text) + ", " + encodingName(typeFlags) + " output pin " +
                                 std::to_string(pin) + ", sample " + std::to_string(sample) + " is " +
                                 sampleText(actual[pin].data() + sample * width, typeFlags) + ", the gain gives " +
                                 sampleText(expected[pin].data() + sample * width, typeFlags) + " (input " +
                                 sampleText(pins.inputBytes(static_cast<int>(source)) + sample * width, typeFlags) +
                                 ")");
                    return;
                }
            }
            driven.instance->call<void>("EndProcessing", kSlotEndProcessing);
        }
    }
}

}  // namespace

void addGainProfileChecks(std::vector<Check>& checks)
{
    Check check{"gain.arithmetic", "",
                "every output sample equals the gain effect's: linear and decibel gains in every encoding (integers "
                "truncated toward zero and cut to their width), mute, bypass, coupling and fan-out to repeated "
                "outputs",
                5, Severity::Error, arithmetic};
    check.profile = "gain";
    checks.push_back(check);
}

}  // namespace vorlanix::validate
