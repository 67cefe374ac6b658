// Level 5: every registered property as a host reads and writes it: GetProperty writes exactly its size, what is read can be written back unchanged, values out of range never crash the module, and
// SetProperty never writes through the caller's value.
#include <cstring>

#include "validate/Check.h"
#include "validate/checks/Drive.h"

namespace vorlanix::validate {

namespace {

// Four checks share one pattern: drive() supplies an instance with its registered properties, and
// each check walks them, reading and writing values through the GetProperty and SetProperty slots
// directly or through readProperty and writeProperty. Without an instance a check returns early
// and adds no verdict of its own. One instance serves a whole check, so a value set for one
// property is still there when the next is tried; the checks that change values therefore end each
// property by writing its earlier value back. Broken rules go to fail, while behaviour an effect
// may choose goes to warn or note.
constexpr std::uint8_t kPoison = 0xA5;
// The bitwise complement of kPoison, so no single byte value can match both fills.
constexpr std::uint8_t kOtherPoison = 0x5A;

void getSize(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    for (const RegisteredProperty& property : driven.properties) {
        // Sizes outside 1 to 4096 are passed over here, before the size becomes an unsigned buffer
        // length.
        if (property.valueSize <= 0 || property.valueSize > 4096) continue;
        const auto size = static_cast<std::size_t>(property.valueSize);
        // Against guard pages on both sides, then in a roomy poisoned buffer that shows any byte past the value.
        for (const GuardSide side : {GuardSide::After, GuardSide::Before}) {
            GuardedBlock value(size, side, "the " + std::to_string(size) + "-byte value of " + property.label());
            driven.instance->call<std::int32_t>("GetProperty(" + property.label() + ") into " + std::to_string(size) +
                                                    " bytes",
                                                kSlotGetProperty, property.id, static_cast<void*>(value.data()));
        }
        // The 256 spare bytes catch an overrun without a fault: for a 4-byte value the buffer has
        // 260 bytes, and bytes 4 to 259 must still hold 0xA5 after the call.
        std::vector<std::uint8_t> roomy(size + 256, kPoison);
        const std::int32_t handled = driven.instance->call<std::int32_t>(
            "GetProperty(" + property.label() + ")", kSlotGetProperty, property.id, static_cast<void*>(roomy.data()));
        // Only a warning, and the loop goes on: even a call that reports the property as not
        // handled must not write past the value.
        if (handled != 1) session.warn("GetProperty of registered " + property.label() + " returned " +
                                       std::to_string(handled) + ", not 1 (handled)");
        for (std::size_t byte = size; byte < roomy.size(); ++byte) {
            if (roomy[byte] != kPoison) {
                session.fail("GetProperty of " + property.label() + " wrote byte " + std::to_string(byte) +
                             " of the value, past its registered size of " + std::to_string(size));
                // One failure per property is enough; the first stray byte shows where the overrun
                // starts.
                break;
            }
        }
        // A property the module did not handle owes no value, so its bytes are not checked for
        // completeness.
        if (handled != 1) continue;
        // And every byte of it: read again into the other poison, a byte that holds each poison in turn is
        // one the module left as the host's buffer had it.
        std::vector<std::uint8_t> other(size, kOtherPoison);
        driven.instance->call<std::int32_t>("GetProperty(" + property.label() + ") into 0x5A bytes", kSlotGetProperty,
                                            property.id, static_cast<void*>(other.data()));
        std::size_t unwritten = 0, firstUnwritten = 0;
        for (std::size_t byte = 0; byte < size; ++byte) {
            // Both comparisons are needed. A value that really contains 0xA5 reads 0xA5 in both
            // buffers, so it fails the second test and counts as written; only an untouched byte
            // shows 0xA5 here and 0x5A there.
            if (roomy[byte] == kPoison && other[byte] == kOtherPoison) {
                // The count is tested before it is raised, so the position is stored for the first
                // unwritten byte alone.
                if (unwritten++ == 0) firstUnwritten = byte;
            }
        }
        if (unwritten > 0) {
            session.fail("GetProperty of " + property.label() + " left " + std::to_string(unwritten) + " of its " +
                         std::to_string(size) + " bytes unwritten, the first byte " + std::to_string(firstUnwritten) +
                         ": the host reads what its buffer held");
        }
    }
}

void roundTrip(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    Instance& instance = *driven.instance;
    for (const RegisteredProperty& property : driven.properties) {
        if (property.valueSize <= 0 || property.valueSize > 4096) continue;
        // What is read, written back, reads the same: a host restores state this way.
        const auto before = readProperty(instance, property);
        // The value comes from the module itself, so it has no excuse to alter it; that is why a
        // difference below is a failure, unlike one after a value chosen by the check.
        writeProperty(instance, property, before, "as read: " + valueText(property, before));
        const auto after = readProperty(instance, property);
        if (after != before) {
            session.fail(property.label() + " read " + valueText(property, before) + ", written back, reads " +
                         valueText(property, after));
        }
        // Values a host may choose: a different read-back is the effect's rule (held to an effective
        // range), worth a note only.
        for (const Setting& setting : inRangeSettings(property)) {
            writeProperty(instance, property, setting.value, setting.text);
            const auto read = readProperty(instance, property);
            if (read != setting.value) {
                session.note(property.label() + " set to " + setting.text + " reads back " + valueText(property, read));
            }
        }
        // Puts the property back before the next one is tried, so that one property's test
        // settings do not influence another's results.
        writeProperty(instance, property, before, "as first read: " + valueText(property, before));
    }
}

void outOfRange(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    Instance& instance = *driven.instance;
    for (const RegisteredProperty& property : driven.properties) {
        const auto original = readProperty(instance, property);
        for (const Setting& setting : outOfRangeSettings(property)) {
            // Each value is given twice, with quiet 0 and then 1, so both forms of the call meet
            // it; the read below sees the state after the second.
            for (const std::int32_t quiet : {0, 1}) writeProperty(instance, property, setting.value, setting.text, quiet);
            const auto read = readProperty(instance, property);
            // Only a plain value with a registered range can be compared with bounds as a number;
            // others are still written and processed.
            if (property.hasRange && plainValue(property)) {
                double value = 0;
                // An 8-byte value is read as a double, and otherwise the first 4 bytes as a 32-bit
                // integer, which a double holds exactly. memcpy avoids any demand on the alignment
                // of the bytes.
                if (property.valueSize == 8) {
                    std::memcpy(&value, read.data(), 8);
                } else {
                    std::int32_t integer;
                    std::memcpy(&integer, read.data(), 4);
                    value = integer;
                }
                // Written as a negated "inside" test so that NaN counts as outside: with a range
                // of 0 to 1, NaN >= 0 is false and the note is made, where "value < minimum ||
                // value > maximum" would miss it.
                if (!(value >= property.minimum && value <= property.maximum)) {
                    session.note(property.label() + " set to " + setting.text + " reads back " +
                                 valueText(property, read) + ", outside its registered range");
                }
            }
            // The effect still processes, on the layout it announced.
            prepare(instance, 256);
            // The shape is asked for anew after every setting, since the value just written may
            // have changed what the instance announces.
            const PinSetShape shape = shapeFor(session, instance, 256, kTypeNative);
            runBlock(instance, shape, session.options().seed);
            // Closes the preparation made above, so the next setting starts with its own prepare
            // instead of one still open.
            instance.call<void>("EndProcessing", kSlotEndProcessing);
        }
        writeProperty(instance, property, original, "as first read: " + valueText(property, original));
    }
}

void valueReadOnly(Session& session)
{
    Driven driven = drive(session);
    if (!driven.instance) return;
    Instance& instance = *driven.instance;
    for (const RegisteredProperty& property : driven.properties) {
        if (property.valueSize <= 0 || property.valueSize > 4096) continue;
        std::vector<Setting> settings = inRangeSettings(property);
        const auto now = readProperty(instance, property);
        // The current value gives the check something to write even if inRangeSettings offers
        // nothing. Being last in the list, it also returns the property to where it started.
        settings.push_back({&property, now, "as read: " + valueText(property, now)});
        for (const Setting& setting : settings) {
            // The block is exactly as long as the value and guarded behind, so a read past the
            // value's end is caught as well as a write into it.
            GuardedBlock value(setting.value.size(), GuardSide::After, "the value given to SetProperty of " + property.label());
            std::memcpy(value.data(), setting.value.data(), setting.value.size());
            // Must follow the memcpy, which needs the page writable. From here on a store by the
            // module faults even if it writes the same bytes back, which comparing contents
            // afterwards would not show.
            value.readOnly();
            for (const std::int32_t quiet : {0, 1}) {
                // The slot takes a plain void pointer, so the types do not stop a write; the page
                // protection does.
                instance.call<void>("SetProperty(" + property.label() + ", " + setting.text + ", quiet " +
                                        std::to_string(quiet) + ") from a read-only page",
                                    kSlotSetProperty, property.id, static_cast<void*>(value.data()), quiet);
            }
        }
    }
}

}  // namespace

// The one function here with external linkage; the checks above are reached only through the
// pointers it appends. Entries already in the caller's list stay as they are.
void addPropertyChecks(std::vector<Check>& checks)
{
    checks.push_back({"properties.get-size", "",
                      "GetProperty of every registered property it handles writes exactly its registered size", 5,
                      Severity::Error, getSize});
    checks.push_back({"properties.round-trip", "",
                      "every property read and written back reads the same (values a host may choose that read back "
                      "otherwise are noted)",
                      5, Severity::Error, roundTrip});
    checks.push_back({"properties.out-of-range", "",
                      "values past every bound, NaN, infinities and extreme integers never crash the module, which "
                      "then still processes",
                      5, Severity::Error, outOfRange});
    checks.push_back({"properties.value-read-only", "",
                      "SetProperty never writes through the caller's value (given on a read-only page)", 5,
                      Severity::Error, valueReadOnly});
}

}  // namespace vorlanix::validate
