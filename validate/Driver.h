// The validator's driver: picks the runner for the module's processor, runs every selected check in a
// runner process of its own with a time limit, several at once, and turns what each process wrote, how
// it ended and how long it took into one outcome per check. The driver never loads the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "validate/Check.h"
#include "validate/Protocol.h"

namespace vorlanix::validate {

enum class Outcome { Pass, Warn, Fail, Skip, Crash, Timeout };

const char* outcomeName(Outcome outcome);  // "PASS", "WARN", ...

struct Finding {
    std::string kind;  // fail, warn, note, skip
    std::string text;
};

struct CheckResult {
    const Check* check = nullptr;
    Outcome outcome = Outcome::Pass;
    std::vector<Finding> findings;
    std::string reason;         // one line: the first failing finding, the crash, the timeout
    std::string lastOperation;  // the last operation the runner named
    std::chrono::milliseconds elapsed{0};
};

struct ValidationRequest {
    std::string module;
    int level = 5;
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::string profile;  // the profile whose checks join the generic ones ("gain"); empty: none
    std::uint64_t seed = 1;
    unsigned jobs = 1;
    std::chrono::milliseconds timeout{20000};  // per check
    std::string runner;                        // empty: found by the module's processor
};

struct ValidationResult {
    bool usable = true;
    std::string unusableReason;
    std::string moduleDescription;  // "ELF x86-64"
    std::string runner;
    std::vector<std::string> inferred;
    std::vector<CheckResult> results;  // in the order of allChecks()
    std::chrono::milliseconds elapsed{0};
};

// The checks a request selects, in order. Throws std::invalid_argument naming an unknown id or profile.
std::vector<const Check*> selectChecks(const ValidationRequest& request);

// The runner for a module file, beside this program (or `named`); empty with `reason` set when none fits.
std::vector<std::string> runnerCommand(const std::string& module, const std::string& named, std::string& reason,
                                       std::string& description);

ValidationResult validate(const ValidationRequest& request);

// Reads one check's protocol lines (from a report file or from memory) into a result; `ended` says
// whether its process ended normally.
void interpretLines(const std::vector<std::string>& lines, CheckResult& result, std::vector<std::string>& inferred);

// Runs one check in this process (the --in-process mode for a debugger): the module is loaded here.
ValidationResult validateInProcess(const ValidationRequest& request);

// The command line that reproduces a check's finding.
std::string reproduceLine(const ValidationRequest& request, const CheckResult& result);

}  // namespace vorlanix::validate
