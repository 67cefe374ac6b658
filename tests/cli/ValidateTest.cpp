// vorlanix-host validate, run as a user runs it: on deliberately broken modules (each must fail exactly
// the checks its row names: a missing one is a false negative, an extra one a false positive), on a
// correct module of another effect, on our own module, and through its reports and exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

constexpr int kExitValidation = 6;
constexpr int kExitModule = 3;
constexpr int kExitUsage = 2;

std::string testModule(const std::string& name) { return std::string(VORLANIX_TEST_MODULE_DIR) + "/" + name + ".so"; }

// The checks of a human report that did not pass, with their outcomes.
std::map<std::string, std::string> tripped(const std::string& report)
{
    // Lines "  OUTCOME  id" or "  OUTCOME  id: reason".
    static const std::set<std::string> outcomes = {"PASS", "WARN", "FAIL", "SKIP", "CRASH", "TIMEOUT"};
    std::map<std::string, std::string> result;
    std::istringstream in(report);
    for (std::string text; std::getline(in, text);) {
        if (text.rfind("  ", 0) != 0 || text.size() < 3 || text[2] == ' ') continue;
        std::istringstream fields(text);
        std::string outcome, id;
        fields >> outcome >> id;
        if (!id.empty() && id.back() == ':') id.pop_back();
        if (outcomes.count(outcome) && outcome != "PASS" && outcome != "SKIP") result[id] = outcome;
    }
    return result;
}

std::set<std::string> ids(const std::map<std::string, std::string>& outcomes)
{
    std::set<std::string> result;
    for (const auto& [id, outcome] : outcomes) result.insert(id);
    return result;
}

// Every check id the tool knows, from --list-checks.
std::set<std::string> allCheckIds()
{
    const RunResult list = runTool({"validate", "--list-checks"});
    std::set<std::string> result;
    std::istringstream in(list.out);
    for (std::string text; std::getline(in, text);) {
        if (!text.empty()) result.insert(text.substr(0, text.find(' ')));
    }
    return result;
}

// A generous time limit, which a busy machine (the sanitizer builds) stays within; two checks at a time, since
// the suite itself runs many tests at once.
RunResult validate(const std::string& module, std::vector<std::string> options = {}, const char* timeout = "60")
{
    std::vector<std::string> arguments = {"validate", module, "--timeout", timeout, "--jobs", "2"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runTool(arguments);
}

struct BrokenModule {
    const char* name;                   // tests/modules/broken_<name>: other_effect with one fault
    std::set<std::string> trips;        // the checks that must not pass, and no other
    const char* outcome = nullptr;      // where given: the outcome of the first of them
    const char* reason = nullptr;       // where given: a text its reason must hold
    const char* profile = nullptr;      // where given: the run takes this --profile too
};

std::ostream& operator<<(std::ostream& out, const BrokenModule& module) { return out << module.name; }

const BrokenModule kBrokenModules[] = {
    // Level 1: the exports, the defaults record, the name, creation and destruction, the table.
    {"extra_export", {"exports.only-three"}, "FAIL", "1 export beyond the three: OtherEffectVersion"},
    {"defaults_overrun", {"defaults.bounded-writes"}, "FAIL", "at byte 20, 21, 22, 23"},
    {"defaults_null", {"defaults.null-record"}, "CRASH", ", in ZQRAVKDefProps(name, integer, null)"},
    {"name_too_long", {"name.bounded"}, "CRASH", "the guard page after the 12-byte GetName field, +0 bytes"},
    {"shared_object",
     {"lifecycle.distinct-objects", "matrix.full-product", "process.layouts", "realtime.threads-equal-serial",
      "state.deterministic", "state.independent-instances", "state.restore"}, "FAIL",
     "returned the same object"},
    {"message_on_create", {"lifecycle.silent"}, "FAIL", "LoadEffect sent message 129 HostNoticeA"},
    // Slot 13, the C library's abs, answers with the effect's address, not the default's 0.
    {"table_outside", {"slots.reserved-harmless", "table.in-module"}, nullptr,
     "slot 13 of the table points outside the module's code"},
    // Level 3: messages, registration records, pins, the default slots.
    {"swapped_slots", {"slots.notices"}, "FAIL", "NotifyHostA (slot 6) sent 1 messages, the first HostNoticeB"},
    {"message_from_process", {"messages.none-from-process"}, "FAIL", "PropertyChanged (29) from Process("},
    {"change_with_pointer", {"messages.parameters"}, "FAIL", "PropertyChanged (29) from SetProperty(property 10"},
    {"undefined_message", {"messages.known-codes"}, "FAIL", "undefined message code 77"},
    // Its thread outlives the effect, and unloading the module pulls the code from under it.
    {"late_message", {"lifecycle.load-cycles", "messages.during-calls", "realtime.module-state"}, "CRASH",
     "HostNoticeA (129) came"},
    {"unbalanced_pin_update", {"messages.pin-update-balanced"}, "FAIL", "1 BeginPinUpdate unmatched"},
    {"unterminated_name", {"registration.names"}, "FAIL", "property 10: no NUL within its 280 bytes"},
    {"stale_name", {"registration.names"}, "FAIL", "byte 9 after the NUL (at 8)"},
    // A host sizes values by what was registered, so a wrong size or id also breaks reading and writing.
    {"bad_value_size",
     {"registration.records", "properties.get-size", "properties.value-read-only", "records.not-kept", "state.restore"},
     nullptr, "value size 4 for type code 7"},
    {"duplicate_id",
     {"registration.unique-ids", "properties.get-size", "properties.value-read-only", "records.not-kept",
      "state.restore"},
     nullptr, "property 10 \"Invert\" takes the id of"},
    {"default_format_overwrite", {"pins.default-format"}, "FAIL", "wrote byte 0 of the record"},
    {"two_sample_queries", {"pins.default-format"}, "FAIL", "sent 2 QuerySampleCount messages, not one"},
    {"long_pin_name", {"pins.names-bounded"}, "WARN", "takes 101 bytes, more than 64"},
    {"unterminated_pin_name", {"pins.names-bounded"}, "FAIL", "has no NUL within 4096 bytes"},
    // A host that calls back from inside a message calls Reserved23 too.
    {"reserved_crash", {"slots.reserved-harmless", "state.reentrant"}, "CRASH", "in Reserved23 (slot 23)"},
    {"reserved_result", {"slots.reserved-harmless"}, "WARN",
     "Reserved16 (slot 16) with 2 x 0 returned 0, not the default 1"},
    {"rate_division", {"slots.poisoned-arguments"}, "CRASH", "in SetSampleRate(0, 1)"},
    {"hang", {"pins.names-bounded"}, "TIMEOUT", "no answer within 1.00 s, in GetPinName(2, 0)"},
    // Level 5: properties, the process matrix, state, host records, what the module leaves around it.
    {"get_overrun", {"properties.get-size"}, "CRASH",
     "the guard page after the 4-byte value of property 11 'Invert', +0 bytes"},
    {"short_get", {"properties.get-size"}, "FAIL",
     "GetProperty of property 12 'Flip Mode' left 2 of its 4 bytes unwritten, the first byte 2"},
    {"level_drift", {"properties.round-trip", "state.restore"}, "FAIL",
     "property 10 'Level' read 100, written back, reads 400"},
    {"no_clamping",
     {"fuzz.long", "fuzz.sequences", "properties.out-of-range"}, "CRASH", "in Process("},
    {"write_through_value", {"properties.value-read-only"}, "CRASH",
     "read-only the value given to SetProperty of property 10 'Level', byte 0"},
    {"keeps_applied_format", {"records.not-kept"}, "CRASH",
     "the record given to ApplyPinFormat, kept past its call, byte 16, in PrepareProcessing"},
    {"write_past_block",
     {"fuzz.long", "fuzz.sequences", "lifecycle.allocation-failure", "matrix.full-product", "process.layouts",
      "process.bounded-access", "realtime.module-state", "realtime.no-lock", "realtime.threads-equal-serial",
      "timing.budget"}, "CRASH", "the guard page after output pin 0, +0 bytes"},
    {"read_past_pin_array",
     {"breaches.longer-blocks", "breaches.null-arrays", "fuzz.long", "fuzz.sequences", "matrix.full-product",
      "process.layouts", "process.bounded-access", "realtime.module-state", "realtime.no-lock", "realtime.threads-equal-serial",
      "timing.budget"}, "CRASH", "the guard page after the input pin array, +0 bytes"},
    {"unwritten_last_sample", {"matrix.full-product", "process.layouts", "process.writes-every-sample"}, "FAIL",
     "sample 0 of output pin 0 (block 1, 1 native samples) is never written"},
    // A layout past eight channels only: the default one and the level's other checks are right.
    {"wide_layout_unwritten", {"matrix.full-product", "process.layouts"}, "FAIL",
     "Process(property 13 'Num Channels' 16, block length 64, 16 inputs, 16 outputs of 1 native samples) left output "
     "pin 15, sample 0 as the output held it before"},
    {"accumulates_output", {"matrix.full-product", "process.layouts", "process.writes-every-sample"}, "FAIL", "depends on what the output held before"},
    {"uninitialised_output", {"matrix.full-product", "process.layouts", "process.writes-every-sample"}, "FAIL", "1 int32 samples) depends on what the output"},
    {"write_into_input", {"process.inputs-untouched"}, "FAIL", "Process wrote input pin 0, sample 0, out of place"},
    {"record_write", {"process.records-unchanged"}, "FAIL", "Process changed the record of output pin 0, byte 12"},
    {"in_place", {"process.in-place"}, "FAIL", "differs from apart (native pins with property 12 'Flip Mode' choice 1"},
    {"state_in_static", {"state.independent-instances"}, "FAIL", "once another instance has been made"},
    // Instances that differ differ everywhere two instances are compared.
    {"not_deterministic",
     {"matrix.full-product", "process.layouts", "process.in-place", "process.writes-every-sample",
      "realtime.threads-equal-serial", "state.deterministic", "state.independent-instances", "state.restore"},
     nullptr, "two fresh instances given the same block 1 differ at output pin 0, sample 0"},
    // The same in every instance of one process, so that only a second process shows it.
    {"per_process_output", {"state.deterministic-processes"}, "FAIL",
     "two runner processes given the same seeded drive differ at block 1 of a fresh instance, output pin 0"},
    {"reentrant_double_free", {"state.reentrant"}, "CRASH", "SetProperty(property 13 'Num Channels', 16)"},
    // Its StepValue reads the work buffers that preparation released while it asks the host for the format.
    {"reentrant_step", {"state.reentrant"}, "CRASH",
     "in StepValue(property 10 'Level', 1, 2) from inside GetDefaultFormat (8) of PrepareProcessing"},
    {"ftz_left_set", {"environment.float-control"}, "FAIL", "PrepareProcessing left"},
    {"print_on_load", {"environment.silent"}, "FAIL", "wrote 20 bytes to standard output: Other effect loaded"},
    // Level 7: the allocator.
    // An allocation on a thread of its own asks the system for an arena.
    {"allocates_in_process", {"realtime.no-allocation", "realtime.no-system-calls"}, "FAIL",
     "Process(2 inputs, 2 outputs of 64 native samples) called the allocator 2 times"},
    {"system_call_in_process", {"realtime.no-system-calls"}, "FAIL", "system calls: getppid ("},
    {"leaks_on_destroy", {"lifecycle.load-cycles", "lifecycle.no-leaks"}, "FAIL", "left 16 blocks allocated"},
    {"leaks_on_load", {"lifecycle.load-cycles"}, "FAIL", "unloading it left 8 blocks allocated"},
    {"lock_in_process", {"realtime.no-lock"}, "FAIL", "Process called pthread_mutex_lock"},
    {"static_counter", {"realtime.module-state"}, "FAIL", "changed 1 bytes of the module's writable memory"},
    {"shared_scratch", {"realtime.module-state", "realtime.threads-equal-serial"}, "FAIL", "instances share state"},
    {"unchecked_allocation", {"lifecycle.allocation-failure"}, "CRASH",
     "SIGSEGV on address 0x0 (a null pointer), in PrepareProcessing (allocation 2 of 2 failing)"},
    {"stale_channels", {"fuzz.long", "fuzz.sequences"}, "CRASH", "[step "},
    // Levels 9 and 10: host breaches, timing, the full product.
    {"unprepared_process", {"breaches.unprepared", "lifecycle.allocation-failure"}, "CRASH", "before PrepareProcessing"},
    {"null_arrays", {"breaches.null-arrays"}, "CRASH", "in Process(null, null)"},
    {"longer_block", {"breaches.longer-blocks"}, "CRASH", "prepared for 512"},
    {"slow_at_high_rate", {"timing.budget"}, "WARN", "at 192000 Hz takes"},
    // The gain profile: the gain effect itself with decibels taken as a ratio of powers, which every generic
    // check passes.
    {"tenth_decibels", {"gain.arithmetic"}, "FAIL",
     "with decibel gains +6 and -12.5 dB, native output pin 0, sample 0 is 3.98", "gain"},
};

// The checks that a sanitizer build skips: the counted allocator is left out, and the sanitizer's runtime makes
// system calls of its own.
const std::set<std::string> kAllocatorChecks = {"realtime.no-allocation", "lifecycle.no-leaks", "lifecycle.load-cycles",
                                                "realtime.no-system-calls", "realtime.no-lock",
                                                "lifecycle.allocation-failure"};

// Checks that no broken module trips, each with the reason.
const std::map<std::string, std::string> kExempt = {
#if !defined(__i386__)
    // The 32-bit tree proves it, through its runner, on broken_misaligned_stack (tests/modules).
    {"abi.stack-alignment", "only a 32-bit x86 runner calls with the stack off its 16-byte alignment"},
#endif
};

class BrokenModules : public ::testing::TestWithParam<BrokenModule> {};

TEST_P(BrokenModules, FailExactlyTheChecksOfTheirFault)
{
    const BrokenModule& module = GetParam();
#if defined(VORLANIX_SANITIZED)
    for (const std::string& id : module.trips) {
        if (kAllocatorChecks.count(id)) GTEST_SKIP() << id << " skips in a sanitizer build";
    }
#endif
#if defined(VORLANIX_THREAD_SANITIZED)
    // The C library's allocator and AddressSanitizer's notice the double free; ThreadSanitizer's does not.
    if (std::string(module.name) == "reentrant_double_free") GTEST_SKIP() << "no allocator here notices a double free";
    // The late message comes from a thread of the module's that races with the host's own calls: the runner,
    // built with ThreadSanitizer too, reports the race and stops in every check that prepares the effect.
    if (std::string(module.name) == "late_message") GTEST_SKIP() << "ThreadSanitizer stops the runner at the module's race";
    // Four instances counting into the one static race, which ThreadSanitizer reports in the thread check too.
    // Instances that share one scratch buffer race on it in the same check.
    for (const char* racing : {"static_counter", "shared_scratch"}) {
        if (std::string(module.name) == racing) GTEST_SKIP() << "ThreadSanitizer reports the module's race";
    }
#endif
    const std::string path = testModule(std::string("broken_") + module.name);
    const std::string& first = *module.trips.begin();
    // A hang is waited for only as long as the check it hangs in needs; everything else gets the usual time.
    const bool hangs = module.outcome != nullptr && std::string(module.outcome) == "TIMEOUT";
    std::vector<std::string> options = {"--level", "10", "--werror"};
    if (module.profile != nullptr) options.insert(options.end(), {"--profile", module.profile});
    if (hangs) options.insert(options.end(), {"--exclude", first});
    RunResult result = validate(path, options);
    if (hangs) {
        const RunResult hung = validate(path, {"--only", first}, "1");
        result.out += hung.out;
        result.status = hung.status;
    }
    const auto outcomes = tripped(result.out);
    EXPECT_EQ(ids(outcomes), module.trips) << result.out << result.err;
    if (module.outcome != nullptr) {
        EXPECT_EQ(outcomes.count(first) ? outcomes.at(first) : "", module.outcome);
    }
    if (module.reason != nullptr) {
        EXPECT_NE(result.out.find(module.reason), std::string::npos) << result.out;
    }
    EXPECT_EQ(result.status, kExitValidation) << result.err;  // under --werror, a warning fails too
    EXPECT_NE(result.out.find("reproduce: vorlanix-host validate " + testModule(std::string("broken_") + module.name) +
                              " --only " + first),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Validate, BrokenModules, ::testing::ValuesIn(kBrokenModules),
                         [](const ::testing::TestParamInfo<BrokenModule>& row) { return std::string(row.param.name); });

TEST(ValidateTest, EveryCheckHasABrokenModuleThatTripsItOrAnExemption)
{
    std::set<std::string> covered;
    for (const BrokenModule& module : kBrokenModules) covered.insert(module.trips.begin(), module.trips.end());
    for (const auto& [id, reason] : kExempt) covered.insert(id);
    const std::set<std::string> all = allCheckIds();
    ASSERT_FALSE(all.empty());
    for (const std::string& id : all) EXPECT_TRUE(covered.count(id)) << id << " is tripped by no broken module";
    for (const std::string& id : covered) EXPECT_TRUE(all.count(id)) << id << " is no check of the tool";
}

TEST(ValidateTest, AnotherCorrectEffectPassesEveryCheck)
{
    const RunResult result = validate(testModule("other_effect"), {"--level", "10", "--werror"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(tripped(result.out), (std::map<std::string, std::string>{})) << result.out;
    EXPECT_NE(result.out.find("inferred: pins: 2 inputs, 2 outputs (from the defaults record's first two words)"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
}

TEST(ValidateTest, OurModulePassesAtTheDefaultLevelAndTheHighest)
{
    for (const char* level : {"5", "10"}) {
        const RunResult result = validate(modulePath(), {"--level", level, "--werror"});
        EXPECT_EQ(result.status, 0) << "level " << level << '\n' << result.out << result.err;
        EXPECT_EQ(tripped(result.out), (std::map<std::string, std::string>{})) << result.out;
        EXPECT_NE(result.out.find("\nvalidate: "), std::string::npos);
    }
}

TEST(ValidateTest, TheGainProfileRunsOnlyWhenNamedAndOurModulePassesIt)
{
    const RunResult plain = validate(modulePath());
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.out.find("gain.arithmetic"), std::string::npos) << plain.out;
    const RunResult profiled = validate(modulePath(), {"--profile", "gain", "--werror"});
    EXPECT_EQ(profiled.status, 0) << profiled.out << profiled.err;
    EXPECT_EQ(tripped(profiled.out), (std::map<std::string, std::string>{})) << profiled.out;
    EXPECT_NE(profiled.out.find("  PASS    gain.arithmetic\n"), std::string::npos) << profiled.out;
    // A module of another effect is no gain effect: the profile says so, and the generic checks still pass.
    const RunResult other = validate(testModule("other_effect"), {"--profile", "gain"});
    EXPECT_EQ(other.status, kExitValidation);
    EXPECT_EQ(ids(tripped(other.out)), std::set<std::string>{"gain.arithmetic"}) << other.out;
    EXPECT_NE(other.out.find("does not register the gain effect's bypass (property 0 of 4 bytes)"), std::string::npos)
        << other.out;
    const RunResult list = runTool({"validate", "--list-checks"});
    EXPECT_NE(list.out.find("gain.arithmetic                    level 5  error   (profile gain, only with --profile gain) "),
              std::string::npos)
        << list.out;
}

TEST(ValidateTest, TheClosingLineCountsPassedFailedAndSkipped)
{
    const RunResult result = validate(testModule("broken_extra_export"), {"--level", "1"});
    const std::size_t level1 = [] {
        const RunResult list = runTool({"validate", "--list-checks"});
        std::size_t count = 0;
        std::istringstream in(list.out);
        for (std::string text; std::getline(in, text);) count += text.find(" level 1 ") != std::string::npos;
        return count;
    }();
    EXPECT_NE(result.out.find("validate: " + std::to_string(level1 - 1) + " passed, 1 failed, 0 skipped\n"),
              std::string::npos)
        << result.out;
}

TEST(ValidateTest, WarningsFailOnlyUnderWerror)
{
    const std::string module = testModule("broken_long_pin_name");
    EXPECT_EQ(validate(module, {"--only", "pins.names-bounded"}).status, 0);
    const RunResult strict = validate(module, {"--only", "pins.names-bounded", "--werror"});
    EXPECT_EQ(strict.status, kExitValidation);
    EXPECT_NE(strict.out.find("validate: 0 passed, 1 failed, 0 skipped"), std::string::npos) << strict.out;
}

TEST(ValidateTest, OnlyAndExcludeChooseTheChecks)
{
    const std::string module = testModule("broken_extra_export");
    const RunResult only = validate(module, {"--only", "exports.only-three", "--only", "name.bounded"});
    EXPECT_NE(only.out.find("validate: 1 passed, 1 failed, 0 skipped"), std::string::npos) << only.out;
    const RunResult excluded = validate(module, {"--exclude", "exports.only-three"});
    EXPECT_EQ(excluded.status, 0) << excluded.out;
    EXPECT_EQ(excluded.out.find("exports.only-three"), std::string::npos);
}

TEST(ValidateTest, JsonAndJUnitReportsCarryEveryCheck)
{
    ScratchDirectory dir;
    const std::string module = testModule("broken_name_too_long");
    const RunResult result =
        validate(module, {"--level", "1", "--format", "json", "--junit", (dir / "report.xml").string()});
    EXPECT_EQ(result.status, kExitValidation);
    EXPECT_NE(result.out.find("\"schemaVersion\": 1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("{\"id\": \"name.bounded\", \"area\": \"name\", \"level\": 1, \"severity\": \"error\""),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\"outcome\": \"CRASH\""), std::string::npos);
    EXPECT_NE(result.out.find("\"summary\": {\"passed\": 6, \"failed\": 1, \"skipped\": 0, \"warnings\": 0}"),
              std::string::npos)
        << result.out;
    if (haveProgram("python3")) {
        const RunResult parsed = runShell("$HOST validate " + quoted(module) +
                                              " --level 1 --format json | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                                              "print(len(d[\"checks\"]), d[\"summary\"][\"failed\"])'",
                                          dir.path());
        EXPECT_EQ(parsed.out, "7 1\n") << parsed.err;
    }
    const auto xml = fileBytes(dir / "report.xml");
    const std::string junit(xml.begin(), xml.end());
    EXPECT_NE(junit.find("<testsuite name=\"vorlanix-validate\" tests=\"7\" failures=\"0\" errors=\"1\" skipped=\"0\""),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find("<testcase classname=\"name\" name=\"name.bounded\""), std::string::npos);
    EXPECT_NE(junit.find("<error type=\"CRASH\""), std::string::npos);
}

TEST(ValidateTest, AModuleThatCannotBeCheckedIsUnusable)
{
    ScratchDirectory dir;
    writeBytes(dir / "not-a-module.so", {'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"validate", (dir / "not-a-module.so").string()}, "module unusable: " + (dir / "not-a-module.so").string() +
                                                               ": neither an ELF nor a PE file"},
        {{"validate", (dir / "missing.so").string()},
         "module unusable: " + (dir / "missing.so").string() + ": cannot be opened (No such file or directory)"},
        {{"validate", modulePath(), "--runner", (dir / "no-runner").string()},
         "module unusable: no runner at " + (dir / "no-runner").string()},
#if !defined(VORLANIX_UNDEFINED_SANITIZED)
        {{"validate", testModule("broken_crash_on_load")},
         "module unusable: loading the module crashed: SIGSEGV on address 0x0 (a null pointer), in loading the module"},
#endif
    };
    for (const Case& c : cases) {
        const RunResult result = runTool(c.arguments);
        EXPECT_EQ(result.status, kExitModule) << result.err;
        EXPECT_EQ(result.errLines(), std::vector<std::string>{"error: " + c.message});
    }
#if defined(VORLANIX_UNDEFINED_SANITIZED)
    // The module is built with the undefined-behaviour sanitizer too, which stops the runner at the null
    // read before the fault handler sees a fault: the reason quotes what the sanitizer said.
    const RunResult crashed = runTool({"validate", testModule("broken_crash_on_load")});
    EXPECT_EQ(crashed.status, kExitModule) << crashed.err;
    ASSERT_EQ(crashed.errLines().size(), 1u) << crashed.err;
    EXPECT_EQ(crashed.errLines()[0].rfind("error: module unusable: the runner could not load the module (exit status 1): ", 0), 0u)
        << crashed.err;
    EXPECT_NE(crashed.errLines()[0].find("null pointer"), std::string::npos) << crashed.err;
#endif
}

TEST(ValidateTest, WrongCommandLinesAreRefused)
{
    const std::vector<std::vector<std::string>> cases = {
        {"validate", modulePath(), "--only", "no.such-check"},
        {"validate", modulePath(), "--level", "11"},
        {"validate", modulePath(), "--in-process"},
        {"validate", modulePath(), "--format", "xml"},
        {"validate", modulePath(), "--profile", "loudness"},
        {"validate"},
    };
    for (const auto& arguments : cases) {
        const RunResult result = runTool(arguments);
        EXPECT_EQ(result.status, kExitUsage) << arguments.back() << ": " << result.err;
        EXPECT_EQ(result.errLines().size(), 1u) << result.err;
    }
}

TEST(ValidateTest, InProcessRunsOneCheckInTheToolItself)
{
    const RunResult passing = runTool({"validate", testModule("other_effect"), "--in-process", "--only", "pins.default-format"});
    EXPECT_EQ(passing.status, 0) << passing.out << passing.err;
    EXPECT_NE(passing.out.find("validate: 1 passed, 0 failed, 0 skipped"), std::string::npos) << passing.out;
    const RunResult failing =
        runTool({"validate", testModule("broken_two_sample_queries"), "--in-process", "--only", "pins.default-format"});
    EXPECT_EQ(failing.status, kExitValidation);
    EXPECT_NE(failing.out.find("sent 2 QuerySampleCount messages"), std::string::npos) << failing.out;
}

}  // namespace
}  // namespace vorlanix::cli
