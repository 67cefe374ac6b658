/*
 * Lists what a module says about itself: its defaults, registered properties, settable values,
 * pins and default pin formats. Most of it comes from a live effect attached to a recording host:
 * the effect is told to register, and the messages the host recorded are then read back and laid
 * out as a table. The order matters, because registrations must be known before values can be read
 * or options applied, and the options must be applied before pins are counted. A separate lookup
 * uses the same recording to find the range of one property.
 */
#include "tools/app/Info.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "host/DefaultsRecord.h"
#include "host/ListInfo.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"
#include "hosting/EffectInstance.h"
#include "hosting/TraceFormatter.h"
#include "tools/app/Console.h"
#include "tools/app/ModuleLocation.h"
#include "tools/render/Profile.h"
#include "tools/render/Properties.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

using hosting::Message;

// Takes a fixed-size character field that may fill its whole width without a terminator, so the
// length is bounded by the field's size.
std::string text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Seventeen significant digits let any double be read back unchanged, at the price of output such
// as 0.10000000000000001 for 0.1. The longest such text is 24 characters, so the buffer always
// holds it.
std::string number(double value)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string typeName(std::int32_t code)
{
    switch (code) {
    case kPropertyInt32: return "int32 (4)";
    case kPropertyReal: return "real (7)";
    case kPropertyToggle: return "on/off (9)";
    case kPropertyPinFormat: return "pin format (10)";
    // An unknown code is shown as its number, so that a module with other types can still be
    // listed.
    default: return "type " + std::to_string(code);
    }
}

// The range, choices or labels of a registration, from the copies taken during the message.
std::string companion(const Message& message)
{
    // Too short to hold even the leading kind field, which includes the case of no companion at
    // all.
    if (message.companion.size() < sizeof(std::int32_t)) return "-";
    std::int32_t kind = 0;
    std::memcpy(&kind, message.companion.data(), sizeof kind);
    std::ostringstream out;
    switch (kind) {
    case kCompanionRange: {
        const auto range = message.companionAs<RangeInfo>();
        out << "range " << number(range.minimum) << " to " << number(range.maximum);
        break;
    }
    case kCompanionList: {
        out << "choices ";
        // Walks whole items only; bytes left over at the end that do not make up a full item are
        // ignored.
        for (std::size_t offset = 0; offset + sizeof(ListItem) <= message.items.size();
             offset += sizeof(ListItem)) {
            ListItem item;
            std::memcpy(&item, message.items.data() + offset, sizeof item);
            out << (offset == 0 ? "" : ", ") << text(item.label, sizeof item.label);
            // The recorded item holds an address, not the value, so the value is read here through
            // the pointer, which must still be valid when the table is printed.
            if (item.valueAddress != nullptr) out << " = " << *item.valueAddress;
        }
        break;
    }
    case kCompanionToggle: {
        const auto toggle = message.companionAs<ToggleInfo>();
        out << "labels " << text(toggle.onLabel, sizeof toggle.onLabel) << " / "
            << text(toggle.offLabel, sizeof toggle.offLabel);
        break;
    }
    default: out << "companion kind " << kind; break;
    }
    return out.str();
}

std::string padded(const std::string& value, std::size_t width)
{
    // A value as wide as the column or wider is kept whole, so it pushes the rest of its line to
    // the right instead of losing text.
    return value.size() >= width ? value : value + std::string(width - value.size(), ' ');
}

std::string rightAligned(const std::string& value, std::size_t width)
{
    return value.size() >= width ? value : std::string(width - value.size(), ' ') + value;
}

// The 32-bit fields of the defaults record that the module writes: the bytes that come out the same
// from a record filled with 0x00 and from one filled with 0xFF.
std::string defaultsFields(const hosting::Module& module, std::string& moduleName, std::int32_t& code)
{
    constexpr std::size_t kSize = 64;
    std::array<std::uint8_t, kSize> zeros{}, ones{};
    ones.fill(0xFF);
    char name[kModuleNameSize + 1] = {};
    // The two calls differ only in how the record was filled beforehand. The name and code are
    // overwritten by the second call, so those are the ones reported.
    module.defaults(name, &code, zeros.data());
    module.defaults(name, &code, ones.data());
    moduleName = text(name, kModuleNameSize);
    std::ostringstream out;
    bool first = true;
    for (std::size_t offset = 0; offset + 4 <= kSize; offset += 4) {
        // A field counts only when all four of its bytes agree. If the module writes 2 at offset
        // 8, both records hold 2 there and it is listed; an untouched field is 0 in one and all
        // ones in the other and is skipped, as is one written only in part.
        if (std::memcmp(zeros.data() + offset, ones.data() + offset, 4) != 0) continue;
        std::int32_t value = 0;
        std::memcpy(&value, zeros.data() + offset, sizeof value);
        out << (first ? "" : ", ") << "offset " << offset << " = " << value;
        first = false;
    }
    return first ? "nothing written" : out.str();
}

// A path below the working directory relative to it, any other absolute.
std::string shownPath(const std::string& path)
{
    std::error_code error;
    const auto relative = std::filesystem::relative(path, error);
    // With /a/b as the working directory, /a/b/c.so becomes c.so, while /a/x.so would become
    // ../x.so and is returned as it was given. A failed conversion also falls back to the given
    // path.
    if (error || relative.empty() || *relative.begin() == "..") return path;
    return relative.string();
}

// The cast makes the flag print as a number even if its type is character-sized.
void describeFormat(std::ostream& out, const char* direction, std::int32_t result, const PinFormat& format)
{
    out << "  " << padded(direction, 8) << "typeFlags " << format.typeFlags << " ("
        << hosting::typeFlagsName(format.typeFlags) << "), auxFlag " << static_cast<int>(format.auxFlag)
        << ", sampleCount " << format.sampleCount << ", auxCount " << format.auxCount << "  (result " << result
        << ")\n";
}

}  // namespace

// Registers the properties on an effect of its own, so the caller needs none and no other effect's
// state is touched. The first registration with the id and a range companion wins; nullopt means
// that the id is not registered or that its companion is not a range.
std::optional<RegisteredRange> registeredRange(const hosting::Module& module, std::int32_t propertyId)
{
    const std::unique_ptr<hosting::EffectInstance> effect = newEffect(module);
    hosting::RecordingHost& host = effect->host();
    // Drops what was recorded while the effect was created, leaving only the registrations to
    // search.
    host.clear();
    effect->registerProperties();
    for (const Message& message : host.messages()) {
        if (message.message() != HostMessage::RegisterProperty) continue;
        const auto descriptor = message.as<PropertyDescriptor>();
        // The size is checked before the companion is read as a RangeInfo, since other kinds may
        // be shorter.
        if (descriptor.propertyId != propertyId || message.companion.size() < sizeof(RangeInfo)) continue;
        if (message.companionAs<RangeInfo>().kind != kCompanionRange) continue;
        const auto range = message.companionAs<RangeInfo>();
        return RegisteredRange{text(descriptor.name, sizeof descriptor.name), range.minimum, range.maximum};
    }
    return std::nullopt;
}

// Gives callers outside this file the same number format as the listing.
std::string rangeNumber(double value)
{
    return number(value);
}

// Prints section by section while it drives the effect, so output already written stays if a later
// step throws. An empty `trace` or `warn` turns that channel off. The options change only the
// effect created here.
void printInfo(std::ostream& out, const hosting::Module& module, const InfoOptions& options,
               const std::function<void(const std::string&)>& trace,
               const std::function<void(const std::string&)>& warn)
{
    std::string moduleName;
    std::int32_t code = 0;
    const std::string defaults = defaultsFields(module, moduleName, code);

    const std::unique_ptr<hosting::EffectInstance> effect = newEffect(module);
    hosting::RecordingHost& host = effect->host();
    // Must precede the format queries at the end, whose heading says that the host answers with
    // this block length.
    host.setBlockLength(options.block);
    std::vector<hosting::Registration> registrations;
    // Captured by reference below: it stays null while the properties are being registered, so
    // those messages are traced without names, and later ones are traced with them.
    const std::vector<hosting::Registration>* names = nullptr;  // once registered, the trace names by them
    hosting::PinAnnouncements announced;
    host.onMessage = [&](const Message& message) {
        // Runs before the test for tracing, because the pin counts further down depend on these
        // announcements even when nothing is traced.
        announced.see(message.code, message.value);
        if (!trace) return;
        // Only the sample count query has an answer worth tracing; for other messages 0 is passed.
        const std::int32_t answer = message.message() == HostMessage::QuerySampleCount ? host.querySampleCount : 0;
        trace(hosting::formatMessage(message, answer, names));
    };

    out << "module        " << shownPath(module.path()) << '\n'
        << "name          " << moduleName << " (integer " << code << ")\n"
        << "defaults      " << defaults << '\n'
        << "effect name   " << effect->name() << "\n\n";

    // Leaves only the messages of the registration in the record, which is read twice below: once
    // into `registrations` and once for the table.
    host.clear();
    effect->registerProperties();
    registrations = hosting::readRegistrations(host.messages());
    for (const auto& registration : registrations) {
        // Tells the host how many bytes each property's value takes. Sizes of zero or less are
        // left out, as a negative one would turn into a huge unsigned size.
        if (registration.valueSize > 0) host.valueSizes[registration.id] = static_cast<std::size_t>(registration.valueSize);
    }
    names = &registrations;
    out << "registered properties, in the order of registration\n"
        << "  id  name                 type             size  param  range, choices or labels\n";
    for (const Message& message : host.messages()) {
        if (message.message() != HostMessage::RegisterProperty) continue;
        const auto descriptor = message.as<PropertyDescriptor>();
        // The param column is the message's own value, not a field of the descriptor. Any
        // `enabled` other than exactly 1 is marked as disabled.
        out << "  " << rightAligned(std::to_string(descriptor.propertyId), 2) << "  "
            << padded(text(descriptor.name, sizeof descriptor.name), 21) << ' '
            << padded(typeName(descriptor.typeCode), 16) << rightAligned(std::to_string(descriptor.valueSize), 5)
            << rightAligned(std::to_string(message.value), 7) << "  " << companion(message)
            << (descriptor.enabled == 1 ? "" : "  (disabled)") << '\n';
    }
    host.clear();

    // What --set takes, each with the fresh effect's value, so that a line can be pasted into a render.
    out << "\nsettings, with a fresh effect's values (render --set NAME=VALUE, or ID=VALUE)\n";
    // The rows are collected first, because the width of the first column is known only after the
    // longest setting has been formed.
    std::size_t width = 0;
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& registration : registrations) {
        std::string setting = registration.name;
        std::string kinds = valueKinds(registration);
        if (registration.name == property::kChannels) kinds += " (a render sets it to the input's channels)";
        // A property that cannot be set keeps its bare name in the list, without --set, and its
        // value is not read.
        if (settable(registration)) {
            std::vector<std::uint8_t> value(static_cast<std::size_t>(registration.valueSize));
            // A result of 0 means the effect gave no value; the row then shows NAME=? in place of
            // the untouched buffer.
            const bool read = effect->getProperty(registration.id, value.data()) != 0;
            setting = "--set " + shellWord(registration.name + "=" + (read ? valueText(registration, value) : "?"));
        }
        width = std::max(width, setting.size());
        rows.emplace_back(setting, kinds);
    }
    for (const auto& [setting, kinds] : rows) out << "  " << padded(setting, width) << "  " << kinds << '\n';
    if (rows.empty()) out << "  (none: the module registers no properties)\n";

    const auto* channelsProperty = hosting::findByName(registrations, property::kChannels);
    const auto* repetitionsProperty = hosting::findByName(registrations, property::kRepetitions);
    ModuleProfile known;  // for the options' errors, which name what the module offers
    known.properties = registrations;
    if (options.channels) {
        const auto& property = known.require(property::kChannels, "--channels " + std::to_string(*options.channels));
        effect->setInt(property.id, *options.channels);
        // The value is read back because the effect may clamp it. If 40 were asked for and 32 came
        // back, the warning would name both, and the listing goes on with 32.
        const int channels = effect->getInt(property.id);
        if (channels != *options.channels && warn) {
            warn("--channels " + std::to_string(*options.channels) + " is clamped by the effect to " +
                 std::to_string(channels));
        }
    }
    // Comes after the channels, because the warning states the repetitions the effect allowed for
    // the channel count now in force. That count is shown as 0 when the module has no such
    // property.
    if (options.repetitions) {
        const auto& property =
            known.require(property::kRepetitions, "--repeat " + std::to_string(*options.repetitions));
        effect->setInt(property.id, *options.repetitions);
        const int repetitions = effect->getInt(property.id);
        const int channels = channelsProperty != nullptr ? effect->getInt(channelsProperty->id) : 0;
        if (repetitions != *options.repetitions && warn) {
            warn("--repeat " + std::to_string(*options.repetitions) + " is clamped by the effect to " +
                 std::to_string(repetitions) + " for " + std::to_string(channels) + " channels");
        }
    }

    std::int32_t words[2] = {};
    // Inferred only now, so that announcements caused by the two settings above are included. The
    // words from the defaults record are offered as a further source only when they could be read;
    // otherwise null is passed.
    const hosting::PinCounts counts =
        hosting::inferPinCounts(announced, defaultsPinWords(module, words) ? words : nullptr);
    out << "\npins";
    if (channelsProperty != nullptr && repetitionsProperty != nullptr) {
        // Read from the effect again rather than taken from the options, so that defaults and
        // clamped values appear as they are.
        const int channels = effect->getInt(channelsProperty->id);
        const int repetitions = effect->getInt(repetitionsProperty->id);
        out << " (" << channels << (channels == 1 ? " channel" : " channels") << " x " << repetitions
            << (repetitions == 1 ? " repetition" : " repetitions") << ")";
    }
    out << "\n  counts  " << counts.inputs << (counts.inputs == 1 ? " input, " : " inputs, ") << counts.outputs
        << (counts.outputs == 1 ? " output" : " outputs") << " (" << hosting::pinCountSourceText(counts.source)
        << ")\n";
    // Names at most kMaxChannels pins, so the list can be shorter than the count printed above it.
    // Each list starts with its own space, which keeps the two lines aligned, and a count of 0
    // gives an empty list.
    const auto pinNames = [&](int count, std::int32_t direction) {
        std::string list;
        for (int i = 0; i < count && i < kMaxChannels; ++i) {
            const std::string name = effect->pinName(i, direction);
            list += (i == 0 ? " " : ", ") + (name.empty() ? std::string("(no name)") : name);
        }
        return list;
    };
    out << "  inputs " << pinNames(counts.inputs, 0) << "\n  outputs" << pinNames(counts.outputs, 1) << '\n';

    out << "\ndefault pin format (the host answers a block of " << options.block << ")\n";
    // Direction 0 is input and 1 is output; only the first pin of each is asked.
    for (std::int32_t direction = 0; direction <= 1; ++direction) {
        // Zeroed on each pass, so fields the effect leaves alone print as 0 and not as the other
        // direction's values.
        PinFormat format{};
        const std::int32_t result = effect->getDefaultPinFormat(0, direction, &format);
        describeFormat(out, direction == 0 ? "input" : "output", result, format);
    }
}

int runInfo(const InfoRequest& request)
{
    const auto module = loadModule(modulePath(request.module));
    // Options the module has no property for are refused before anything is shown.
    if (request.options.channels || request.options.repetitions) {
        // Learning the module is extra work, done only when there is an option to check. The calls
        // to require serve only to raise the error; the properties they return are dropped, and
        // printInfo looks them up again on its own effect.
        const ModuleProfile profile = learnModule(*module, request.options.block);
        if (request.options.channels) {
            profile.require(property::kChannels, "--channels " + std::to_string(*request.options.channels));
        }
        if (request.options.repetitions) {
            profile.require(property::kRepetitions, "--repeat " + std::to_string(*request.options.repetitions));
        }
    }
    printInfo(std::cout, *module, request.options, tracer(request.trace, "", std::cout), warner(""));
    return kExitSuccess;
}

}  // namespace vorlanix::tool
