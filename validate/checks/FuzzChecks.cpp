// Levels 7 and 9: seeded sequences of operations in the order a host may call them, with values the
// module registered and values outside them, on one instance: a crash, a fault on a guard page or a hang
// is the finding, and the operation lines name the sequence up to it. --seed chooses the sequence.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "validate/Check.h"
#include "validate/checks/Prepared.h"

namespace vorlanix::validate {

namespace {

// A value for a property: within its range mostly, else an edge, something outside or not a number.
std::vector<std::uint8_t> valueFor(const RegisteredProperty& property, std::mt19937_64& random)
{
    // Room past the registered size, zeroed: a module that reads more than it registered is
    // registration.records' finding, not a crash here.
    std::vector<std::uint8_t> value(static_cast<std::size_t>(std::clamp(property.valueSize, 1, 4096)) + 64, 0);
    const double low = property.hasRange ? property.minimum : -8;
    const double high = property.hasRange ? property.maximum : 8;
    double real = 0;
    switch (random() % 8) {
    case 0: real = low; break;
    case 1: real = high; break;
    case 2: real = high + 1 + static_cast<double>(random() % 100); break;
    case 3: real = low - 1 - static_cast<double>(random() % 100); break;
    case 4: real = std::numeric_limits<double>::quiet_NaN(); break;
    default: real = std::uniform_real_distribution<double>(low, high)(random); break;
    }
    if (property.valueSize == 8) {
        std::memcpy(value.data(), &real, 8);
    } else if (property.valueSize == 4) {
        std::int32_t integer = std::isnan(real)                 ? INT_MIN
                               : real > static_cast<double>(INT_MAX) ? INT_MAX
                               : real < static_cast<double>(INT_MIN) ? INT_MIN
                                                                      : static_cast<std::int32_t>(std::lround(real));
        std::memcpy(value.data(), &integer, 4);
    } else if (property.valueSize == static_cast<std::int32_t>(sizeof(PinFormat))) {
        // A pin format: a known encoding most of the time, random bits else; a block length a host could
        // ask for, or none, or a negative one (a length of millions is no breach, only slow to meet).
        PinFormat format{};
        const std::int32_t encodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64};
        const std::int32_t lengths[] = {0, 1, 64, 512, 4096, -1};
        format.typeFlags = random() % 4 != 0 ? encodings[random() % 6] : static_cast<std::int32_t>(random());
        format.sampleCount = format.auxCount = lengths[random() % 6];
        std::memcpy(value.data(), &format, sizeof format);
    } else {
        // Another record: random bytes.
        std::generate(value.begin(), value.begin() + property.valueSize, [&] { return static_cast<std::uint8_t>(random()); });
    }
    return value;
}

void fuzz(Session& session, int operations)
{
    std::mt19937_64 random(session.options().seed);
    session.infer("fuzz seed: " + std::to_string(session.options().seed));
    Prepared prepared = prepareInstance(session, 512, false);
    if (!prepared) return;
    Instance& instance = *prepared.instance;
    bool processing = false;
    const std::int32_t blockLengths[] = {1, 2, 31, 64, 512, 1024, 4096};
    for (int step = 0; step < operations; ++step) {
        const std::string at = " [step " + std::to_string(step + 1) + "]";
        switch (random() % 10) {
        case 0:
        case 1:
        case 2: {  // SetProperty
            if (prepared.properties.empty()) break;
            const RegisteredProperty& property = prepared.properties[random() % prepared.properties.size()];
            auto value = valueFor(property, random);
            const std::int32_t quiet = static_cast<std::int32_t>(random() % 2);
            instance.call<void>("SetProperty(" + property.label() + ")" + at, kSlotSetProperty, property.id,
                                static_cast<void*>(value.data()), quiet);
            break;
        }
        case 3: {  // GetProperty
            if (prepared.properties.empty()) break;
            const RegisteredProperty& property = prepared.properties[random() % prepared.properties.size()];
            std::vector<std::uint8_t> value(static_cast<std::size_t>(std::clamp(property.valueSize, 1, 4096)) + 64);
            instance.call<std::int32_t>("GetProperty(" + property.label() + ")" + at, kSlotGetProperty, property.id,
                                        static_cast<void*>(value.data()));
            break;
        }
        case 4:  // PrepareProcessing with a new block length, or EndProcessing
            if (processing && random() % 2 == 0) {
                instance.call<void>("EndProcessing" + at, kSlotEndProcessing);
                processing = false;
            } else {
                instance.blockLength = blockLengths[random() % std::size(blockLengths)];
                instance.call<void>("PrepareProcessing at block length " + std::to_string(instance.blockLength) + at,
                                    kSlotPrepareProcessing);
                processing = true;
            }
            break;
        case 5: {  // names and formats
            prepared.layout = session.layout(instance);
            char text[4096] = {};
            const std::int32_t direction = static_cast<std::int32_t>(random() % 2);
            const int count = direction == 0 ? prepared.layout.inputs : prepared.layout.outputs;
            const std::int32_t pin = count > 0 ? static_cast<std::int32_t>(random() % static_cast<unsigned>(count)) : 0;
            instance.call<bool>("GetPinName(" + std::to_string(pin) + ", " + std::to_string(direction) + ")" + at,
                                kSlotGetPinName, pin, direction, text);
            PinFormat format{};
            instance.call<std::int32_t>("GetDefaultPinFormat(0, " + std::to_string(direction) + ")" + at,
                                        kSlotGetDefaultPinFormat, std::int32_t{0}, direction, &format);
            break;
        }
        case 6: {  // the notices, the data blocks, the sample rate and block length, a property's step
            const std::int32_t rates[] = {44100, 48000, 88200, 96000};
            instance.call<void>("SetSampleRate" + at, kSlotSetSampleRate, rates[random() % 4], std::int32_t{0});
            instance.call<std::int32_t>("NotifyHostA" + at, kSlotNotifyHostA);
            // Taken in turn, not drawn, so that the draws of every other step stay as they were.
            instance.call<std::int32_t>("NotifyHostB" + at, kSlotNotifyHostB);
            instance.call<void>("DataBlockA" + at, kSlotDataBlockA);
            instance.call<void>("DataBlockB" + at, kSlotDataBlockB);
            instance.call<void>("SetBlockSize(" + std::to_string(instance.blockLength) + ")" + at, kSlotSetBlockSize,
                                instance.blockLength, std::int32_t{1});
            if (!prepared.properties.empty()) {
                const RegisteredProperty& property =
                    prepared.properties[static_cast<std::size_t>(step) % prepared.properties.size()];
                double value = 0;
                instance.call<std::int32_t>("StepValue(" + property.label() + ", 1, 2)" + at, kSlotStepValue,
                                            property.id, std::int32_t{1}, std::int32_t{2}, &value);
            }
            break;
        }
        default: {  // Process, while prepared, on the layout announced so far
            if (!processing) break;
            prepared.layout = session.layout(instance);
            const std::int32_t block = instance.blockLength;
            const std::int32_t counts[] = {block, block, block - 1, 1, 0};
            PinSetShape shape = prepared.shape(std::max(counts[random() % 5], std::int32_t{0}));
            shape.capacity = block;
            const std::int32_t encodings[] = {kTypeNative, kTypeInt32, kTypeInt16, kTypeInt8, kTypeFloat32, kTypeFloat64};
            shape.typeFlags = encodings[random() % 6];
            PinSet pins(shape);
            pins.fillInputs(random());
            pins.fillOutputs(0xA5);
            pins.process(instance, pins.describe() + at);
            break;
        }
        }
    }
}

void shortFuzz(Session& session) { fuzz(session, 400); }
void longFuzz(Session& session) { fuzz(session, 3000); }

}  // namespace

void addFuzzChecks(std::vector<Check>& checks)
{
    checks.push_back({"fuzz.sequences", "",
                      "400 seeded operations in an order a host may call them, with values in and out of range, are "
                      "survived",
                      7, Severity::Error, shortFuzz});
    checks.push_back({"fuzz.long", "", "3000 seeded operations, as fuzz.sequences, are survived", 9, Severity::Error,
                      longFuzz});
}

}  // namespace vorlanix::validate
