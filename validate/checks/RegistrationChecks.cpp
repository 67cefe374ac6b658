// Level 3: the property records that RegisterProperties sends, to the byte: names terminated with zeros
// after them, type codes and value sizes that agree, complete companion records, unique ids.
#include <cmath>
#include <cstring>
#include <map>

#include "host/ListInfo.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"
#include "validate/Check.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

// Three checks examine what a module sends while registering its properties. Each calls
// registerOnce, which creates an instance, has it register and returns a copy of the received
// messages; registrations() then picks out the property records and pairs each descriptor with its
// message and a label for reports. The checks work on those copied bytes, and addresses inside the
// records are only compared with null or printed, never followed. The messages must outlive the
// list made from them, because its entries point back into that vector.
struct Registration {
    PropertyDescriptor descriptor{};
    // Borrowed, not owned: it points at an element of the vector given to registrations(), and
    // dangles once that vector is destroyed or reallocated.
    const ReceivedMessage* message = nullptr;
    std::string label;  // "property 4 'Num Channels'", or the record's index when the name is unreadable
};

// Keeps the order of arrival. The callers hold the messages in a named local, since passing a
// temporary would leave the message pointers dangling.
std::vector<Registration> registrations(const std::vector<ReceivedMessage>& messages)
{
    std::vector<Registration> result;
    for (const ReceivedMessage& message : messages) {
        // The size test protects the memcpy below, which reads a whole PropertyDescriptor; a
        // shorter record yields no entry.
        if (message.code != static_cast<std::int32_t>(HostMessage::RegisterProperty) ||
            message.record.size() < sizeof(PropertyDescriptor)) {
            continue;
        }
        Registration registration;
        // Copied out instead of cast in place, because a byte buffer need not be aligned for the
        // struct.
        std::memcpy(&registration.descriptor, message.record.data(), sizeof registration.descriptor);
        registration.message = &message;
        const auto& d = registration.descriptor;
        // The field's size goes along because the name may lack its NUL.
        registration.label = "property " + std::to_string(d.propertyId) + " " + quotedText(d.name, sizeof d.name);
        result.push_back(registration);
    }
    return result;
}

// Where a text field of `size` bytes fails: no NUL, or a nonzero byte after it (when zeros are required).
std::string textFault(const char* field, std::size_t size, bool zerosAfter)
{
    // memchr stops at the field's size, where strlen would run on past a name without a
    // terminator.
    const void* nul = std::memchr(field, '\0', size);
    if (nul == nullptr) return "no NUL within its " + std::to_string(size) + " bytes";
    if (!zerosAfter) return {};
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nul) - field);
    // Starts just after the NUL and reports the first nonzero byte only. With "Gain" the NUL is at
    // 4, so a leftover 'x' at 5 is reported as byte 5.
    for (std::size_t byte = end + 1; byte < size; ++byte) {
        if (field[byte] != '\0') {
            return "byte " + std::to_string(byte) + " after the NUL (at " + std::to_string(end) + ") holds " +
                   hex(static_cast<unsigned char>(field[byte])) + ", not 0 (a stale name?)";
        }
    }
    // An empty string means no fault, which callers test with empty().
    return {};
}

// Without an instance the result is empty, and the callers' loops then have nothing to visit.
std::vector<ReceivedMessage> registerOnce(Session& session)
{
    auto instance = session.create();
    if (!instance) return {};
    session.registerProperties(*instance);
    // Returned by value, so the messages remain usable after the local instance handle is gone.
    return instance->messages;
}

void names(Session& session)
{
    const auto messages = registerOnce(session);
    const auto list = registrations(messages);
    // A module without properties is allowed, so this is a note and not a failure.
    if (list.empty()) session.note("the module registers no property");
    for (const Registration& r : list) {
        if (const std::string fault = textFault(r.descriptor.name, kPropertyTextSize, true); !fault.empty()) {
            // Tested before emptiness, so each name gives at most one failure: one that starts
            // with NUL but has nonzero bytes later is reported for those bytes, not as empty.
            session.fail("the name of property " + std::to_string(r.descriptor.propertyId) + ": " + fault);
        } else if (r.descriptor.name[0] == '\0') {
            session.fail("property " + std::to_string(r.descriptor.propertyId) + " has an empty name");
        }
    }
}

// Goes from the general to the particular: descriptor bytes, type code, value size, companion
// kind, then the companion's own fields. Faults that leave later steps readable are reported and
// passed; those that make them meaningless end the property with continue.
void records(Session& session)
{
    const auto messages = registerOnce(session);
    for (const Registration& r : registrations(messages)) {
        const PropertyDescriptor& d = r.descriptor;
        const ReceivedMessage& message = *r.message;
        auto fault = [&](const std::string& text) { session.fail(r.label + ": " + text); };
        if (d.enabled > 1) fault("enabled byte (280) holds " + std::to_string(d.enabled) + ", not 0 or 1");
        for (int byte = 0; byte < 3; ++byte) {
            if (d.unused[byte] != 0) fault("byte " + std::to_string(281 + byte) + " is not 0");
        }
        // An unknown type code also gets 4 here, but the test below leaves the loop body before
        // that size is used.
        const std::int32_t expectedSize = d.typeCode == kPropertyReal         ? 8
                                          : d.typeCode == kPropertyPinFormat ? static_cast<std::int32_t>(sizeof(PinFormat))
                                                                              : 4;
        if (d.typeCode != kPropertyInt32 && d.typeCode != kPropertyReal && d.typeCode != kPropertyToggle &&
            d.typeCode != kPropertyPinFormat) {
            fault("type code " + std::to_string(d.typeCode) + " is none of 4, 7, 9 and 10");
            continue;
        }
        // No continue here: a wrong size does not hinder reading the companion, so one run can
        // show both faults.
        if (d.valueSize != expectedSize) {
            fault("value size " + std::to_string(d.valueSize) + " for type code " + std::to_string(d.typeCode) +
                  ", which takes " + std::to_string(expectedSize));
        }
        // The length test keeps index 0 from being read in an empty companion; such a record gets
        // kind 0.
        const std::int32_t kind = message.companion.size() >= 4 ? static_cast<std::int32_t>(message.companion[0]) : 0;
        const bool wantsNone = d.typeCode == kPropertyPinFormat;
        // Pin-format properties stand alone, so a companion is the fault here, while the types
        // that follow must have one.
        if (wantsNone) {
            if (d.extra != nullptr) fault("a pin-format property with a companion record");
            continue;
        }
        if (d.extra == nullptr) {
            fault("type code " + std::to_string(d.typeCode) + " without its companion record");
            continue;
        }
        // A 32-bit integer may have a range or a choice list, a real only a range, a toggle only
        // its labels. The kind also decides which struct the bytes are read as below, so a
        // mismatch must stop here.
        const bool kindFits = (d.typeCode == kPropertyInt32 && (kind == kCompanionRange || kind == kCompanionList)) ||
                              (d.typeCode == kPropertyReal && kind == kCompanionRange) ||
                              (d.typeCode == kPropertyToggle && kind == kCompanionToggle);
        if (!kindFits) {
            fault("companion kind " + std::to_string(kind) + " for type code " + std::to_string(d.typeCode));
            continue;
        }
        std::int32_t recordSize = 0;
        std::memcpy(&recordSize, message.companion.data() + 4, 4);
        if (kind == kCompanionRange) {
            RangeInfo range;
            std::memcpy(&range, message.companion.data(), sizeof range);
            if (recordSize != 32) fault("range record size " + std::to_string(recordSize) + ", not 32");
            if (range.rangeFlag != 1) fault("range flag " + std::to_string(range.rangeFlag) + ", not 1");
            // The seven padding bytes sit between the flag at byte 8 and the upper bound at 16, so
            // index 0 is reported as byte 9 and index 6 as byte 15.
            for (int byte = 0; byte < 7; ++byte) {
                if (range.unused[byte] != 0) fault("range record byte " + std::to_string(9 + byte) + " is not 0");
            }
            // Finiteness is tested explicitly because a NaN bound would make the comparison false
            // and slip through. Equal bounds pass: 0 to 0 is accepted as a range of one value.
            if (!std::isfinite(range.minimum) || !std::isfinite(range.maximum) || range.maximum < range.minimum) {
                fault("range " + std::to_string(range.minimum) + " to " + std::to_string(range.maximum) +
                      " (upper bound first, at byte 16) is no range");
            }
        } else if (kind == kCompanionList) {
            ListInfo list;
            std::memcpy(&list, message.companion.data(), sizeof list);
            if (recordSize != static_cast<std::int32_t>(sizeof(ListInfo))) {
                fault("list record size " + std::to_string(recordSize) + ", not " + std::to_string(sizeof(ListInfo)));
            }
            // Ends this property, as there are no entries to look at.
            if (list.itemCount <= 0 || list.items == nullptr) {
                fault("a choice list of " + std::to_string(list.itemCount) + " items at " +
                      hex(reinterpret_cast<std::uintptr_t>(list.items)));
                continue;
            }
            // Bounded by the announced count and also by the bytes received: with 5 items
            // announced and bytes for 3 whole entries, choices 0 to 2 are examined and the copy
            // never reads past the buffer.
            for (std::int32_t item = 0; item < list.itemCount && message.items.size() >= sizeof(ListItem) * (item + 1u);
                 ++item) {
                ListItem entry;
                std::memcpy(&entry, message.items.data() + sizeof(ListItem) * static_cast<std::size_t>(item), sizeof entry);
                // Choice labels need only a terminator; bytes after it are not required to be
                // zero, unlike property names and toggle labels.
                if (const std::string text = textFault(entry.label, kPropertyTextSize, false); !text.empty()) {
                    fault("the label of choice " + std::to_string(item) + ": " + text);
                }
                if (entry.valueAddress == nullptr) fault("choice " + std::to_string(item) + " has a null value address");
            }
        } else {
            // Only the toggle kind can arrive here, since kindFits has let through nothing but
            // range, list and toggle.
            ToggleInfo toggle;
            std::memcpy(&toggle, message.companion.data(), sizeof toggle);
            if (recordSize != 572) fault("toggle record size " + std::to_string(recordSize) + ", not 572");
            if (const std::string text = textFault(toggle.onLabel, kPropertyTextSize, true); !text.empty()) {
                fault("the on label: " + text);
            }
            if (const std::string text = textFault(toggle.offLabel, kPropertyTextSize, true); !text.empty()) {
                fault("the off label: " + text);
            }
            // Read from the raw record by offset: these are the last four of its 572 bytes.
            std::uint8_t tail[4];
            std::memcpy(tail, message.companion.data() + 568, 4);
            if (tail[0] != 0 || tail[1] != 0 || tail[2] != 0 || tail[3] != 0) fault("toggle bytes 568 to 571 are not 0");
        }
    }
}

void uniqueIds(Session& session)
{
    const auto messages = registerOnce(session);
    std::map<std::int32_t, std::string> seen;
    for (const Registration& r : registrations(messages)) {
        // emplace leaves an existing entry alone, so the first holder of an id stays on record.
        // Three properties with id 7 give two failures, both naming the first.
        const auto [found, added] = seen.emplace(r.descriptor.propertyId, r.label);
        if (!added) session.fail(r.label + " takes the id of " + found->second);
    }
}

}  // namespace

// Appends to the caller's list in the order names, records, ids; the functions stay private to
// this file and are reached through these entries.
void addRegistrationChecks(std::vector<Check>& checks)
{
    checks.push_back({"registration.names", "",
                      "every registered name is NUL-terminated within 280 bytes, with zeros after the NUL", 3,
                      Severity::Error, names});
    checks.push_back({"registration.records", "",
                      "every descriptor's type code, value size and companion record agree, and each companion "
                      "record is complete to the byte",
                      3, Severity::Error, records});
    checks.push_back({"registration.unique-ids", "", "no two registered properties share an id", 3, Severity::Error,
                      uniqueIds});
}

}  // namespace vorlanix::validate
