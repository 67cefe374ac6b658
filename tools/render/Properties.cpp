/*
 * Converts between the text of a --set and the raw bytes a property is set with, going by the
 * type, labels and bounds in the property's registration. parseAssignment splits the text, finds
 * the registration, asks settable whether the type and size fit, and then checks and encodes the
 * value. valueText decodes bytes with the same pairing of labels and numbers, so that its text can
 * be given to --set again. valueKinds words the expected values for error messages, and failures
 * of parsing leave as a ToolError.
 */
#include "tools/render/Properties.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/PropertyDescriptor.h"
#include "tools/render/Settings.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

using hosting::Registration;

std::string real(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::int32_t> integer(const std::string& text)
{
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts a minus sign but no plus, so a leading plus is stepped over: "+3" gives
    // 3.
    const char* from = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    const auto [at, error] = std::from_chars(from, end, value);
    // The whole text has to be used up: "12x" stops early at the x, and "3000000000" is out of
    // range for 32 bits, so both give no value.
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

// "a or b", "a, b or c".
std::string alternatives(const std::vector<std::string>& words)
{
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    return text;
}

std::vector<std::string> choiceLabels(const Registration& registration)
{
    std::vector<std::string> labels;
    for (const auto& choice : registration.choices) labels.push_back(choice.label);
    return labels;
}

// The text is empty unless both bounds are registered. Its leading " from" is five characters
// long, which withinRange in parseAssignment cuts off by count, so the two have to change
// together.
std::string range(const Registration& registration)
{
    if (!registration.minimum || !registration.maximum) return "";
    return " from " + real(*registration.minimum) + " to " + real(*registration.maximum);
}

template <class T>
std::vector<std::uint8_t> bytesOf(T value)
{
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::int32_t int32Of(const std::vector<std::uint8_t>& value)
{
    std::int32_t result = 0;
    // A value shorter than four bytes leaves the remaining bytes zero, and a longer one is read
    // only at its start.
    std::memcpy(&result, value.data(), std::min(value.size(), sizeof result));
    return result;
}

}  // namespace

// The size is checked along with the type because parseAssignment encodes exactly four or eight
// bytes, and the effect is handed a bare pointer without a length.
bool settable(const Registration& registration)
{
    switch (registration.typeCode) {
    case kPropertyInt32:
    case kPropertyToggle: return registration.valueSize == sizeof(std::int32_t);
    case kPropertyReal: return registration.valueSize == sizeof(double);
    default: return false;
    }
}

std::string valueKinds(const Registration& registration)
{
    switch (registration.typeCode) {
    case kPropertyReal: return "a real" + range(registration);
    case kPropertyToggle: return registration.isToggle() ? registration.onLabel + " or " + registration.offLabel
                                                         : "an on/off switch without labels";
    case kPropertyInt32:
        if (registration.isChoice()) return alternatives(choiceLabels(registration));
        return "an integer" + range(registration);
    case kPropertyPinFormat: return "a pin format, set by --pins";
    default: return "a value of type " + std::to_string(registration.typeCode) + ", which --set does not take";
    }
}

std::string valueText(const Registration& registration, const std::vector<std::uint8_t>& value)
{
    if (registration.typeCode == kPropertyReal && value.size() >= sizeof(double)) {
        double number = 0.0;
        std::memcpy(&number, value.data(), sizeof number);
        return real(number);
    }
    const std::int32_t number = int32Of(value);
    // A number other than 0 or 1, or a switch without labels, falls through to the plain number at
    // the end, as does a choice whose value matches none of the registered ones.
    if (registration.typeCode == kPropertyToggle && registration.isToggle()) {
        if (number == 1) return registration.onLabel;
        if (number == 0) return registration.offLabel;
    }
    if (registration.isChoice()) {
        for (const auto& choice : registration.choices) {
            if (choice.value == number) return choice.label;
        }
    }
    return std::to_string(number);
}

PropertyAssignment parseAssignment(const ModuleProfile& profile, const std::string& text)
{
    const auto fail = [&text](const std::string& reason) -> ToolError {
        return ToolError(kExitUsage, "--set " + text + ": " + reason);
    };
    // The first equals sign splits the text, so any later one belongs to the value.
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        throw fail("expected NAME=VALUE, NAME a property's name or id (vorlanix-host info lists them)");
    }
    const std::string key = text.substr(0, equals);
    const std::string given = text.substr(equals + 1);
    const Registration* registration = profile.findAsTyped(key);
    if (registration == nullptr) {
        // The id is tried only after the name, so a property whose name is itself a number is
        // found by that name first.
        if (const auto id = integer(key)) registration = hosting::findById(profile.properties, *id);
    }
    if (registration == nullptr) {
        throw fail("the module has no property \"" + key + "\"; it offers " + profile.offered());
    }
    if (!settable(*registration)) {
        if (registration->typeCode == kPropertyPinFormat) throw fail("a pin format is set by --pins");
        throw fail(registration->name + " is registered as type " + std::to_string(registration->typeCode) +
                   " of " + std::to_string(registration->valueSize) + " bytes, which --set does not take");
    }
    PropertyAssignment assignment{registration->id, registration->name, {}, text};
    // Both bounds are inclusive, and a property without the pair of them accepts any value. For a
    // range of 0 to 4, a value of 5 is refused with "outside the range of NAME, 0 to 4".
    const auto withinRange = [&](double value) {
        if (!registration->minimum || !registration->maximum) return;
        if (value < *registration->minimum || value > *registration->maximum) {
            throw fail("outside the range of " + registration->name + "," + range(*registration).substr(5));
        }
    };
    switch (registration->typeCode) {
    case kPropertyReal: {
        // The form is checked beforehand because strtod alone would also take hexadecimal, "inf"
        // and "nan", and would quietly stop at trailing characters.
        if (!isDecimal(given)) throw fail("'" + given + "' is not a decimal number (0.5, -1, 2.5e-1)");
        const double value = std::strtod(given.c_str(), nullptr);
        // strtod returns infinity for a number too large for a double, such as 1e999, and without
        // a registered range nothing later would stop it.
        if (!std::isfinite(value)) throw fail("the value must be a finite number");
        withinRange(value);
        assignment.value = bytesOf(value);
        break;
    }
    // Labels match in any case. A switch without labels refuses every text, since there is no word
    // to compare with.
    case kPropertyToggle:
        if (registration->isToggle() && sameText(given, registration->onLabel)) {
            assignment.value = bytesOf(std::int32_t{1});
        } else if (registration->isToggle() && sameText(given, registration->offLabel)) {
            assignment.value = bytesOf(std::int32_t{0});
        } else {
            throw fail(registration->name + " is " + valueKinds(*registration));
        }
        break;
    // settable has already turned away the other types, so only integers and choices arrive here.
    default:  // kPropertyInt32
        if (registration->isChoice()) {
            const auto choice = std::find_if(registration->choices.begin(), registration->choices.end(),
                                             [&](const hosting::Choice& c) { return sameText(c.label, given); });
            if (choice == registration->choices.end()) throw fail("choose " + valueKinds(*registration));
            // A choice can be registered with a label but no value, and then there is nothing to
            // encode.
            if (!choice->value) throw fail("the choice " + choice->label + " carries no value");
            assignment.value = bytesOf(*choice->value);
        } else {
            const auto value = integer(given);
            if (!value) throw fail("'" + given + "' is not an integer");
            withinRange(*value);
            assignment.value = bytesOf(*value);
        }
        break;
    }
    return assignment;
}

std::string shellWord(const std::string& text)
{
    // An empty text is not plain: unquoted it would vanish from the command line, so it becomes a
    // pair of quotes.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_=.,+/:@%", c) != nullptr;
    });
    if (plain) return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace vorlanix::tool
