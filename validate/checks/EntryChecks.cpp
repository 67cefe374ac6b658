// Level 1: the three exports, the defaults record, the effect's name, creation and destruction, and the
// table of operations.
#include <algorithm>
#include <cstring>
#include <set>

#include "host/DefaultsRecord.h"
#include "validate/Check.h"
#include "validate/Session.h"

namespace vorlanix::validate {

namespace {

constexpr const char* kExports[] = {"LoadEffect", "UnLoadEffect", "ZQRAVKDefProps"};
// Buffers are filled with this before a call, and a byte counts as written once it holds something
// else. Being nonzero, it also ensures that a NUL found later was put there by the module.
constexpr std::uint8_t kPoison = 0xA5;
constexpr std::size_t kRecordProbe = 256;  // bytes of the defaults record watched for stray writes

// Works by elimination: each expected name found is taken out of the set, and whatever is left at
// the end is an extra export. Missing names are reported one by one, extras together in one
// failure.
void exportsOnlyThree(Session& session)
{
    const ModuleFile& file = session.file();
    // Without a readable table the list of names means nothing, and going on would report all
    // three exports as missing.
    if (!file.error.empty()) {
        session.fail("cannot read the module's export table: " + file.error);
        return;
    }
    std::set<std::string> names(file.exports.begin(), file.exports.end());
    for (const char* name : kExports) {
        if (names.erase(name) == 0) session.fail("the module does not export " + std::string(name));
    }
    if (file.format == FileFormat::Pe) {
        // A PE export table may also name the plain exports' decorated forms; only other names count.
        for (auto it = names.begin(); it != names.end();) {
            // Drops names that begin with an underscore or contain an @, such as _LoadEffect@4.
            // Here rfind with position 0 tests only the start of the name. erase already returns
            // the next element, so the loop header must not advance the iterator itself.
            it = it->rfind("_", 0) == 0 || it->find('@') != std::string::npos ? names.erase(it) : std::next(it);
        }
    }
    if (!names.empty()) {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
        session.fail(std::to_string(names.size()) + " export" + (names.size() == 1 ? "" : "s") +
                     " beyond the three: " + list);
    }
}

// Records the skip itself, so a caller only has to return when this gives false. It must run
// before any use of session.defaults, which is null when the export is absent.
bool requireDefaults(Session& session)
{
    if (session.defaults != nullptr) return true;
    session.skip("the module does not export ZQRAVKDefProps");
    return false;
}

// Two kinds of overrun are caught in different ways: writes past the end of a buffer hit its guard
// page, while writes to the wrong place inside the record show up as changed poison.
void defaultsBoundedWrites(Session& session)
{
    if (!requireDefaults(session)) return;
    // The name field of 12 bytes ends at a guard page; the record is watched over its first bytes, and
    // ends at a guard page of its own.
    GuardedBlock name(kModuleNameSize, GuardSide::After, "the 12-byte name field of ZQRAVKDefProps");
    GuardedBlock integer(sizeof(std::int32_t), GuardSide::After, "the integer of ZQRAVKDefProps");
    GuardedBlock record(kRecordProbe, GuardSide::After, "the defaults record");
    name.fill(kPoison);
    integer.fill(kPoison);
    record.fill(kPoison);
    session.operation("ZQRAVKDefProps(12-byte name field, integer, defaults record)");
    session.defaults(name.as<char>(), integer.as<std::int32_t>(), record.data());
    // The byte offsets the module may change. Bytes 8 to 15 lie between the two permitted areas
    // and count as stray, as does everything from 20 to 255.
    const std::set<std::size_t> mayWrite = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19};
    std::vector<std::size_t> stray;
    for (std::size_t byte = 0; byte < kRecordProbe; ++byte) {
        if (record.data()[byte] != kPoison && mayWrite.count(byte) == 0) stray.push_back(byte);
    }
    if (!stray.empty()) {
        std::string list;
        // The list stops at eight offsets while the count gives the full number: ten stray bytes
        // are reported as 10, with eight offsets and an ellipsis.
        for (std::size_t i = 0; i < stray.size() && i < 8; ++i) list += (i == 0 ? "" : ", ") + std::to_string(stray[i]);
        session.fail("ZQRAVKDefProps wrote " + std::to_string(stray.size()) +
                     " bytes of the defaults record outside bytes 0 to 7 and 16 to 19: at byte " + list +
                     (stray.size() > 8 ? ", ..." : ""));
    }
    const auto* text = name.as<char>();
    // The search is limited to the field, because a name without a NUL would lead an ordinary
    // string function into the guard page.
    if (std::memchr(text, '\0', kModuleNameSize) == nullptr) {
        session.fail("the name written into the 12-byte field has no NUL: " + quotedText(text, kModuleNameSize));
    } else {
        session.note("module name " + quotedText(text, kModuleNameSize) + ", integer " +
                     std::to_string(*integer.as<std::int32_t>()));
    }
}

// Calls the export twice, first with a null record and then with a real one, and compares the
// answers. Both sets of buffers start as zeros, so bytes the module leaves alone match and cannot
// cause a false difference.
void defaultsNullRecord(Session& session)
{
    if (!requireDefaults(session)) return;
    char name[kModuleNameSize] = {};
    std::int32_t integer = 0;
    session.operation("ZQRAVKDefProps(name, integer, null)");
    session.defaults(name, &integer, nullptr);
    // Surviving is the pass; and the answers do not depend on the record.
    char again[kModuleNameSize] = {};
    std::int32_t integerAgain = 0;
    std::uint8_t record[kRecordProbe] = {};
    session.operation("ZQRAVKDefProps(name, integer, defaults record)");
    session.defaults(again, &integerAgain, record);
    // All 12 bytes are compared, so a difference after the terminating NUL counts as well.
    if (std::memcmp(name, again, sizeof name) != 0 || integer != integerAgain) {
        session.fail("ZQRAVKDefProps gives another name or integer when the record is null");
    }
}

// There are three outcomes: a field still full of poison means GetName wrote nothing and is
// accepted, a written field without a NUL fails, and a terminated name is only noted.
void nameBounded(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    GuardedBlock field(kModuleNameSize, GuardSide::After, "the 12-byte GetName field");
    field.fill(kPoison);
    instance->call<void>("GetName(12-byte field)", kSlotGetName, field.as<char>());
    const auto* text = field.as<char>();
    // This has to be decided before the search for a NUL, since an untouched field has none either
    // and would be reported as an unterminated name.
    const bool untouched = std::all_of(field.data(), field.data() + kModuleNameSize,
                                       [](std::uint8_t byte) { return byte == kPoison; });
    if (untouched) {
        session.note("GetName writes nothing (the default)");
    } else if (std::memchr(text, '\0', kModuleNameSize) == nullptr) {
        session.fail("GetName filled its 12-byte field without a NUL: " + quotedText(text, kModuleNameSize));
    } else {
        session.note("effect name " + quotedText(text, kModuleNameSize));
    }
}

void lifecycleDistinctObjects(Session& session)
{
    // Both objects must be alive at once for the comparison to mean anything; after a destruction
    // the allocator could rightly hand out the same address again.
    auto first = session.create();
    auto second = session.create();
    if (!first || !second) return;
    if (first->raw() == second->raw()) {
        session.fail("two LoadEffect calls returned the same object " + hex(reinterpret_cast<std::uintptr_t>(first->raw())));
        static_cast<void>(second.release());  // one object: destroyed once
        return;
    }
    // Destroyed explicitly rather than by leaving the scope, so that the value UnLoadEffect
    // returns can be checked.
    const std::int32_t destroyed = second->destroy();
    if (destroyed != 1) session.fail("UnLoadEffect of an effect returned " + std::to_string(destroyed) + ", not 1");
    session.operation("UnLoadEffect(null)");
    const std::int32_t null = session.unloadEffect(nullptr);
    if (null != 1) session.fail("UnLoadEffect(null) returned " + std::to_string(null) + ", not 1");
    // The survivor still works after its sibling is gone (a roomy field: name.bounded judges the name).
    char name[64] = {};
    first->call<void>("GetName(12-byte field) after another instance was destroyed", kSlotGetName, name);
}

// Looks at the recorded messages twice, after creation and after destruction, and reports each
// message as a failure of its own.
void lifecycleSilent(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    for (const auto& message : instance->messages) {
        // The lookup can give null for a code it has no name for; the report then shows the number
        // alone.
        const char* name = hostMessageName(message.code);
        session.fail("LoadEffect sent message " + std::to_string(message.code) + (name ? std::string(" ") + name : "") +
                     ": creation sends none");
    }
    // Marks where the messages of destruction begin, so those sent during creation are not
    // reported a second time. The wrapper outlives the destroyed effect, which keeps its message
    // list readable.
    const std::size_t before = instance->messages.size();
    instance->destroy();
    for (std::size_t i = before; i < instance->messages.size(); ++i) {
        const auto& message = instance->messages[i];
        const char* name = hostMessageName(message.code);
        session.fail("UnLoadEffect sent message " + std::to_string(message.code) +
                     (name ? std::string(" ") + name : "") + ": destruction sends none");
    }
}

void tableInModule(Session& session)
{
    auto instance = session.create();
    if (!instance) return;
    // LoadEffect's address serves as the reference point: it was found in the module, so a slot in
    // the same image belongs to the module too.
    const void* anchor = reinterpret_cast<const void*>(session.loadEffect);
    for (int slot = 0; slot < kOperationCount; ++slot) {
        const void* address = hosting::slotAddress(instance->raw(), slot);
        // Null is handled first so that it gets its own message instead of being reported as an
        // address outside the module. The loop goes on after a failure, so one run names all the
        // bad slots.
        if (address == nullptr) {
            session.fail("slot " + std::to_string(slot) + " of the table is null");
        } else if (!sameImage(address, anchor)) {
            session.fail("slot " + std::to_string(slot) + " of the table points outside the module's code, at " +
                         hex(reinterpret_cast<std::uintptr_t>(address)) + " " + imageName(address));
        }
    }
}

}  // namespace

// Appends to the caller's list and leaves existing entries alone. Each entry ties an identifier
// and the rule in words to a function above, at level 1 and with error severity. A new function in
// this group does not run as a check until it has an entry here, and the wording should change
// along with the function's rule.
void addEntryChecks(std::vector<Check>& checks)
{
    checks.push_back({"exports.only-three", "", "the module exports exactly LoadEffect, UnLoadEffect and ZQRAVKDefProps",
                      1, Severity::Error, exportsOnlyThree});
    checks.push_back({"defaults.bounded-writes", "",
                      "ZQRAVKDefProps writes the defaults record only at bytes 0 to 7 and 16 to 19, and a terminated "
                      "name within its 12-byte field",
                      1, Severity::Error, defaultsBoundedWrites});
    checks.push_back({"defaults.null-record", "", "ZQRAVKDefProps survives a null defaults record and answers the same",
                      1, Severity::Error, defaultsNullRecord});
    checks.push_back({"name.bounded", "", "GetName writes a terminated name within its 12-byte field", 1,
                      Severity::Error, nameBounded});
    checks.push_back({"lifecycle.distinct-objects", "",
                      "every LoadEffect makes a distinct object; UnLoadEffect returns 1, also for null", 1,
                      Severity::Error, lifecycleDistinctObjects});
    checks.push_back({"lifecycle.silent", "", "creation and destruction send no message", 1, Severity::Error,
                      lifecycleSilent});
    checks.push_back({"table.in-module", "", "the object's table holds 26 operations inside the module's code", 1,
                      Severity::Error, tableInModule});
}

}  // namespace vorlanix::validate
