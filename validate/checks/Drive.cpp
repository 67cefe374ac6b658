/*
 * Takes a module instance through a host's steps: create it, register its properties, pick an
 * encoding, write settings, prepare, then run blocks. The instance and property list made at the
 * start feed the later steps. Property values travel as raw byte vectors, and a value read back is
 * cut to its registered size so that it can be compared byte for byte with a generated setting.
 * Settings point into the caller's property list, which must outlive them. The choice of encoding
 * rests on the messages the instance records while a property is written.
 */
#include "validate/checks/Drive.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

namespace vorlanix::validate {

namespace {

std::vector<std::uint8_t> bytesOf(std::int32_t value)
{
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::vector<std::uint8_t> bytesOf(double value)
{
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// Seventeen significant digits tell any two different finite doubles apart, so 0.1 comes out as
// 0.10000000000000001.
std::string number(double value)
{
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

// The size counts as well as the type code, because a true answer makes callers treat the value as
// an eight-byte double.
bool isReal(const RegisteredProperty& property) { return property.typeCode == kPropertyReal && property.valueSize == 8; }

}  // namespace

bool plainValue(const RegisteredProperty& property)
{
    return property.typeCode != kPropertyPinFormat && (property.valueSize == 4 || property.valueSize == 8);
}

// A negative registered size is taken as 0, so the buffer has at least 64 bytes. GetProperty's own
// result goes to `handled` when the caller asks for it; the bytes are returned either way, and
// stay zero where the module wrote nothing.
std::vector<std::uint8_t> readProperty(Instance& instance, const RegisteredProperty& property, std::int32_t* handled)
{
    // A roomy buffer: properties.get-size judges how much GetProperty writes.
    std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max(property.valueSize, 0)) + 64, 0);
    const std::int32_t result =
        instance.call<std::int32_t>("GetProperty(" + property.label() + ")", kSlotGetProperty, property.id, value.data());
    if (handled != nullptr) *handled = result;
    // Cutting off the spare bytes matters to changedSetting, which compares whole vectors: a
    // 4-byte value with 64 extra bytes would equal no setting.
    value.resize(static_cast<std::size_t>(std::max(property.valueSize, 0)));
    return value;
}

// The module gets a zero-padded copy of at least 64 bytes, so whatever it writes through the
// pointer does not reach the caller's value. The instance knows the property and the buffer only
// while the call runs; contextValue is cleared afterwards because the copy dies on return.
void writeProperty(Instance& instance, const RegisteredProperty& property, const std::vector<std::uint8_t>& value,
                   const std::string& text, std::int32_t quiet)
{
    std::vector<std::uint8_t> copy = value;
    copy.resize(std::max<std::size_t>(copy.size(), 64), 0);
    instance.contextId = property.id;
    instance.contextValue = copy.data();
    instance.call<void>("SetProperty(" + property.label() + ", " + text + ")", kSlotSetProperty, property.id,
                        static_cast<void*>(copy.data()), quiet);
    instance.contextValue = nullptr;
}

std::string valueText(const RegisteredProperty& property, const std::vector<std::uint8_t>& value)
{
    // The real case comes first; an eight-byte value of another type falls through to the last
    // line and is shown as "8 bytes".
    if (isReal(property) && value.size() >= 8) {
        double real;
        std::memcpy(&real, value.data(), 8);
        return number(real);
    }
    if (value.size() >= 4 && property.valueSize == 4) {
        std::int32_t integer;
        std::memcpy(&integer, value.data(), 4);
        return std::to_string(integer);
    }
    return std::to_string(value.size()) + " bytes";
}

// Choices take precedence over a toggle, and a toggle over a range. A property with none of the
// three, or without a plain value, gives an empty list.
std::vector<Setting> inRangeSettings(const RegisteredProperty& property)
{
    std::vector<Setting> settings;
    if (!plainValue(property)) return settings;
    auto add = [&](std::vector<std::uint8_t> value, std::string text) {
        settings.push_back({&property, std::move(value), std::move(text)});
    };
    if (property.choices > 0) {
        for (std::size_t item = 0; item < property.choiceValues.size(); ++item) {
            const std::int32_t value = property.choiceValues[item];
            add(bytesOf(value), "choice " + std::to_string(item) + " (value " + std::to_string(value) + ")");
        }
    } else if (property.typeCode == kPropertyToggle) {
        add(bytesOf(std::int32_t{1}), "on (1)");
        add(bytesOf(std::int32_t{0}), "off (0)");
    } else if (property.hasRange) {
        // For a range of 0 to 10 this is 3.7, which an integer property rounds to 4.
        const double inside = property.minimum + 0.37 * (property.maximum - property.minimum);
        for (const double point : {property.minimum, inside, property.maximum}) {
            if (isReal(property)) {
                add(bytesOf(point), number(point));
            } else {
                // The clamp comes before the conversion because a double beyond the 32-bit range
                // has no defined result when cast to int32_t.
                const auto integer = static_cast<std::int32_t>(std::llround(std::clamp(point, -2147483648.0, 2147483647.0)));
                add(bytesOf(integer), std::to_string(integer));
            }
        }
    }
    // Duplicates (a range of one value) are taken once.
    std::vector<Setting> unique;
    // Rounding makes duplicates too: an integer range of 0 to 1 yields 0, 0, 1 and keeps 0, 1. The
    // first of equals stays in place, so when three values remain the second is the inside point,
    // as changedSetting expects.
    for (const Setting& setting : settings) {
        if (std::none_of(unique.begin(), unique.end(), [&](const Setting& s) { return s.value == setting.value; })) {
            unique.push_back(setting);
        }
    }
    return unique;
}

std::vector<Setting> changedSetting(Instance& instance, const RegisteredProperty& property)
{
    const auto now = readProperty(instance, property);
    const auto settings = inRangeSettings(property);
    // A point inside a range before its bounds, the last choice before the first.
    std::vector<const Setting*> order;
    const bool range = property.hasRange && property.choices == 0 && property.typeCode != kPropertyToggle;
    // The inside point is queued here and again by the loop below, which does no harm. For an
    // integer range of 0 to 10 the order is 4, 10, 4, 0: a property holding 4 gets 10, any other
    // gets 4. The pointers refer to `settings`, which must not change from here on.
    if (range && settings.size() == 3) order.push_back(&settings[1]);
    for (auto it = settings.rbegin(); it != settings.rend(); ++it) order.push_back(&*it);
    for (const Setting* setting : order) {
        if (setting->value != now) return {*setting};
    }
    return {};
}

std::vector<Setting> outOfRangeSettings(const RegisteredProperty& property)
{
    std::vector<Setting> settings;
    if (!plainValue(property)) return settings;
    if (isReal(property)) {
        // The step grows with the bound, since adding just 1 to something like 1e20 would give the
        // same double again. A range of 20 to 100 gives -1 and 201.
        const double below = property.hasRange ? property.minimum - (1 + std::fabs(property.minimum)) : -1e300;
        const double above = property.hasRange ? property.maximum + (1 + std::fabs(property.maximum)) : 1e300;
        for (const double value : {below, above, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()}) {
            settings.push_back({&property, bytesOf(value), number(value)});
        }
        return settings;
    }
    // The set drops repeats and sorts, so a minimum of 0 adds nothing new: its neighbour -1 is
    // already there.
    std::set<std::int32_t> values = {INT_MIN, INT_MAX, -1, 0x7FFF, 0x10000};
    if (property.hasRange) {
        // Floor and ceil step outward from fractional bounds: 0.5 to 10.5 gives -1 and 12. A bound
        // at the end of the 32-bit range has no neighbour beyond it and adds nothing.
        if (property.minimum > -2147483648.0) values.insert(static_cast<std::int32_t>(std::floor(property.minimum)) - 1);
        if (property.maximum < 2147483647.0) values.insert(static_cast<std::int32_t>(std::ceil(property.maximum)) + 1);
    }
    if (property.choices > 0) {
        values.insert(property.choices);
        values.insert(-1);
    }
    if (property.typeCode == kPropertyToggle) values.insert(2);
    for (const std::int32_t value : values) settings.push_back({&property, bytesOf(value), std::to_string(value)});
    return settings;
}

// If creation fails, the instance is null and the property list empty, so callers must test the
// instance before using it.
Driven drive(Session& session)
{
    Driven driven;
    driven.instance = session.create();
    if (driven.instance) driven.properties = session.registerProperties(*driven.instance);
    return driven;
}

const RegisteredProperty* pinFormatProperty(const std::vector<RegisteredProperty>& properties)
{
    for (const RegisteredProperty& property : properties) {
        // The exact size is required because chooseEncoding patches typeFlags at its offset inside
        // a value of this size. The result points into the vector passed in.
        if (property.typeCode == kPropertyPinFormat && property.valueSize == static_cast<std::int32_t>(sizeof(PinFormat))) {
            return &property;
        }
    }
    return nullptr;
}

std::int32_t chooseEncoding(Driven& driven, std::int32_t encoding)
{
    if (encoding == kTypeNative) return kTypeNative;
    const RegisteredProperty* property = pinFormatProperty(driven.properties);
    // This return also covers a failed creation: without an instance the list is empty, so the
    // dereference below is not reached.
    if (property == nullptr) return 0;
    Instance& instance = *driven.instance;
    for (const std::int32_t flags : {encoding, encoding | kTypeNoEncodingA}) {
        std::int32_t handled = 0;
        std::vector<std::uint8_t> value = readProperty(instance, *property, &handled);
        // When the module does not handle the read, the request starts from a zeroed format of
        // native type. Otherwise the module's current format is kept and only its type flags are
        // replaced.
        if (handled == 0) {
            PinFormat format{};
            format.typeFlags = kTypeNative;
            value.assign(reinterpret_cast<const std::uint8_t*>(&format), reinterpret_cast<const std::uint8_t*>(&format + 1));
        }
        std::memcpy(value.data() + offsetof(PinFormat, typeFlags), &flags, sizeof flags);
        // Only messages added by this write count; an announcement from an earlier write or
        // attempt must not pass for an answer to this one.
        const std::size_t first = instance.messages.size();
        writeProperty(instance, *property, value, std::string("pin type ") + std::to_string(flags));
        for (std::size_t index = first; index < instance.messages.size(); ++index) {
            const ReceivedMessage& message = instance.messages[index];
            if (message.code != static_cast<std::int32_t>(HostMessage::SetInputFormat) ||
                message.record.size() < sizeof(PinFormat)) {
                continue;
            }
            PinFormat announced;
            std::memcpy(&announced, message.record.data(), sizeof announced);
            // The announcement decides, not the request: its encoding bit must match, but the
            // flags returned are the module's and may differ from those asked for.
            if (encodingBit(announced.typeFlags) == encoding) return announced.typeFlags;
        }
    }
    return 0;
}

void prepare(Instance& instance, std::int32_t block)
{
    // Set before the call, because the module may ask for the block length while it prepares.
    instance.blockLength = block;
    instance.call<void>("PrepareProcessing with the host's block of " + std::to_string(block), kSlotPrepareProcessing);
}

PinSetShape shapeFor(Session& session, Instance& instance, std::int32_t samples, std::int32_t typeFlags)
{
    const PinLayout layout = session.layout(instance);
    PinSetShape shape;
    // The limits keep an absurd layout from sizing the pin set: -1 becomes 0 and 1000 becomes 256.
    shape.inputs = std::clamp(layout.inputs, 0, 256);
    shape.outputs = std::clamp(layout.outputs, 0, 256);
    shape.samples = samples;
    shape.capacity = samples;
    shape.typeFlags = typeFlags;
    shape.slack = true;  // process.bounded-access alone wants accesses just past a block to fault
    return shape;
}

// The sentinel goes into the outputs before processing, so samples the module leaves alone can be
// recognised. Since the pins are new each time, only the instance carries state from one block to
// the next.
std::vector<std::vector<std::uint8_t>> runBlock(Instance& instance, const PinSetShape& shape, std::uint64_t seed,
                                                std::uint8_t sentinel)
{
    PinSet pins(shape);
    pins.fillInputs(seed);
    pins.fillOutputs(sentinel);
    pins.process(instance);
    return pins.outputSamples();
}

// Bytes are compared, not numbers, so 0.0 and -0.0 differ while identical NaN patterns agree. With
// a width of 4, a difference at byte 29 is reported as sample 7. A differing pin count is named
// only when the shared pins show no difference.
std::string firstDifference(const std::vector<std::vector<std::uint8_t>>& a,
                            const std::vector<std::vector<std::uint8_t>>& b, std::size_t width)
{
    for (std::size_t pin = 0; pin < std::min(a.size(), b.size()); ++pin) {
        for (std::size_t byte = 0; byte < std::min(a[pin].size(), b[pin].size()); ++byte) {
            if (a[pin][byte] != b[pin][byte]) {
                return "output pin " + std::to_string(pin) + ", sample " + std::to_string(byte / std::max<std::size_t>(width, 1));
            }
        }
    }
    if (a.size() != b.size()) return "the number of output pins";
    return {};
}

std::vector<std::int32_t> blockLengths(int level)
{
    // The long list contains the whole short one and adds 7, 16, 100, 1000, 1024 and 8191.
    if (level >= 10) return {1, 2, 3, 7, 16, 17, 64, 100, 511, 512, 1000, 1024, 4096, 8191, 16384};
    return {1, 2, 3, 17, 64, 511, 512, 4096, 16384};
}

std::vector<std::int32_t> sampleCounts(std::int32_t block)
{
    std::vector<std::int32_t> counts;
    // A block of 512 gives 0, 1, 511, 512; a block of 1 gives just 0 and 1, as the repeats are
    // dropped.
    for (const std::int32_t count : {0, 1, block - 1, block}) {
        if (count >= 0 && std::find(counts.begin(), counts.end(), count) == counts.end()) counts.push_back(count);
    }
    return counts;
}

}  // namespace vorlanix::validate
