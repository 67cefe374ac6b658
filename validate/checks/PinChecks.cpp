// Level 3: the default pin format (its four fields, the result per direction, one QuerySampleCount) and
// pin names bounded and terminated.
#include <algorithm>
#include <cstring>

#include "validate/Check.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

// Fills each record and buffer before the call, so a byte that differs afterwards was written by
// the module.
constexpr std::uint8_t kPoison = 0xA5;
constexpr std::size_t kNameBuffer = 4096;  // GetPinName is not told the size: a generous one
// Counts the terminating NUL: a name of 63 characters takes 64 bytes and passes, one of 64
// characters takes 65 and draws a warning.
constexpr std::size_t kNameWarning = 64;   // longer names do not fit the buffers many hosts give

// Tells whether a byte offset lies in one of the four fields the module may write. Ranges are half
// open, so the byte just after a field is outside it; padding and the record's other bytes count
// as outside too.
bool isFieldByte(std::size_t byte)
{
    const auto inField = [byte](std::size_t offset, std::size_t size) { return byte >= offset && byte < offset + size; };
    return inField(offsetof(PinFormat, typeFlags), 4) || inField(offsetof(PinFormat, auxFlag), 1) ||
           inField(offsetof(PinFormat, sampleCount), 4) || inField(offsetof(PinFormat, auxCount), 4);
}

// Calls the slot for two block lengths and four directions, two of them invalid, each time on a
// freshly filled record. A module may either leave the method at its default or implement it; once
// a call shows any effect, that call is judged by the full rules.
void defaultFormat(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    bool keepsDefault = true;
    // Two lengths expose a fixed answer: a module that always writes 512 passes the first round
    // and fails at 300.
    for (const std::int32_t block : {512, 300}) {
        instance->blockLength = block;
        for (const std::int32_t direction : {0, 1, 2, -1}) {
            GuardedBlock record(sizeof(PinFormat), GuardSide::After, "the GetDefaultPinFormat record");
            record.fill(kPoison);
            // Remembers where this call's messages begin, so that queries from earlier rounds are
            // not counted again.
            const std::size_t first = instance->messages.size();
            const std::string what = "GetDefaultPinFormat(0, " + std::to_string(direction) + ") with the host's block of " +
                                     std::to_string(block);
            const std::int32_t result = instance->call<std::int32_t>(what, kSlotGetDefaultPinFormat, std::int32_t{0},
                                                                     direction, record.as<PinFormat>());
            const bool untouched = std::all_of(record.data(), record.data() + sizeof(PinFormat),
                                               [](std::uint8_t b) { return b == kPoison; });
            const auto queries = std::count_if(instance->messages.begin() + static_cast<std::ptrdiff_t>(first),
                                               instance->messages.end(), [](const ReceivedMessage& m) {
                                                   return m.code == static_cast<std::int32_t>(HostMessage::QuerySampleCount);
                                               });
            const bool valid = direction == 0 || direction == 1;
            // Result 0 alone does not show the default, since it is also right for direction 0.
            // The record must be untouched and no message sent as well.
            if (untouched && result == 0 && queries == 0 && instance->messages.size() == first) continue;
            keepsDefault = false;
            // Directions 0 and 1 are answered with their own number, 2 and -1 with -1.
            const std::int32_t expected = valid ? direction : -1;
            if (result != expected) {
                session.fail(what + " returned " + std::to_string(result) + ", not " + std::to_string(expected));
            }
            for (std::size_t byte = 0; byte < sizeof(PinFormat); ++byte) {
                if (record.data()[byte] != kPoison && !isFieldByte(byte)) {
                    session.fail(what + " wrote byte " + std::to_string(byte) +
                                 " of the record, outside typeFlags, auxFlag, sampleCount and auxCount");
                    // One stray byte is enough; without the break a module that overwrites the
                    // whole record would give a failure per byte.
                    break;
                }
            }
            // For an invalid direction only the result and the stray bytes are judged, not the
            // query or the sample count.
            if (!valid) continue;
            if (queries != 1) {
                session.fail(what + " sent " + std::to_string(queries) + " QuerySampleCount messages, not one");
            }
            PinFormat format;
            // Copied out so that the fields are read from a properly aligned object. A sampleCount
            // the module left alone still holds the fill bytes and matches neither 512 nor 300.
            std::memcpy(&format, record.data(), sizeof format);
            if (format.sampleCount != block) {
                session.fail(what + " gave sampleCount " + std::to_string(format.sampleCount) +
                             ", not the host's answer " + std::to_string(block));
            }
        }
    }
    // Given only when all eight calls showed the default behaviour.
    if (keepsDefault) session.note("GetDefaultPinFormat keeps the default: returns 0 and writes nothing");
}

// Asks for names in both directions and judges what landed in the buffer, not the returned bool.
// An untouched buffer is accepted for every index, real or not.
void namesBounded(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    const PinLayout layout = session.layout(*instance);
    for (const std::int32_t direction : {0, 1}) {
        const int count = direction == 0 ? layout.inputs : layout.outputs;
        // Every pin, and indexes beyond them, which a module must survive as well.
        std::vector<std::int32_t> indexes;
        for (int pin = 0; pin < count; ++pin) indexes.push_back(pin);
        // count is the first index past the end. With two pins the list is 0, 1, 2, 63, 64, 1000,
        // -1 and the lowest 32-bit integer, written as a subtraction because 2147483648 does not
        // fit an int literal. Repeated indexes do no harm.
        for (const std::int32_t extra : {count, 63, 64, 1000, -1, -2147483647 - 1}) indexes.push_back(extra);
        for (const std::int32_t index : indexes) {
            const std::string pin = std::string(direction == 0 ? "input" : "output") + " pin " + std::to_string(index);
            GuardedBlock buffer(kNameBuffer, GuardSide::After, "the " + std::to_string(kNameBuffer) +
                                                                   "-byte name buffer of " + pin);
            buffer.fill(kPoison);
            const std::string what = "GetPinName(" + std::to_string(index) + ", " + std::to_string(direction) + ")";
            instance->call<bool>(what, kSlotGetPinName, index, direction, buffer.as<char>());
            const bool untouched = std::all_of(buffer.data(), buffer.data() + kNameBuffer,
                                               [](std::uint8_t b) { return b == kPoison; });
            if (untouched) continue;
            // The search is limited to the buffer, so an unterminated name is reported instead of
            // being read past its end. An empty name, a lone NUL, passes.
            const void* nul = std::memchr(buffer.data(), '\0', kNameBuffer);
            if (nul == nullptr) {
                session.fail("the name of " + pin + " has no NUL within " + std::to_string(kNameBuffer) + " bytes");
                continue;
            }
            const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - buffer.data());
            if (length + 1 > kNameWarning) {
                session.warn("the name of " + pin + " takes " + std::to_string(length + 1) + " bytes, more than " +
                             std::to_string(kNameWarning) + " that many hosts give");
            }
        }
    }
}

}  // namespace

void addPinChecks(std::vector<Check>& checks)
{
    checks.push_back({"pins.default-format", "",
                      "GetDefaultPinFormat writes only its four fields, returns 0 for inputs, 1 for outputs, -1 "
                      "otherwise, and asks QuerySampleCount once",
                      3, Severity::Error, defaultFormat});
    checks.push_back({"pins.names-bounded", "",
                      "GetPinName writes a terminated name (warning past 64 bytes) for every pin, and survives "
                      "indexes beyond them",
                      3, Severity::Error, namesBounded});
}

}  // namespace vorlanix::validate
