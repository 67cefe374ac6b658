/*
 * Turns a validation request into one result per selected check. Selection and the search for a
 * runner come first, then a probe process shows whether the module loads at all; after that a pool
 * of threads starts a runner process for each check and waits for it. The processes answer through
 * report files, whose lines are parsed into findings, and these are settled into an outcome
 * together with the way the process ended. A second entry runs the checks in the calling process
 * and parses the same lines from memory.
 */
#include "validate/Driver.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "validate/ModuleFile.h"
#include "validate/Platform.h"
#include "validate/Session.h"

namespace vorlanix::validate {

namespace fs = std::filesystem;

const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Pass: return "PASS";
    case Outcome::Warn: return "WARN";
    case Outcome::Fail: return "FAIL";
    case Outcome::Skip: return "SKIP";
    case Outcome::Crash: return "CRASH";
    case Outcome::Timeout: return "TIMEOUT";
    }
    return "FAIL";
}

// An unknown id or profile throws here, before validate() has started a process. The pointers
// returned lead into the list that allChecks() holds, and the results keep them, so that list must
// stay unchanged while results are in use.
std::vector<const Check*> selectChecks(const ValidationRequest& request)
{
    for (const auto* list : {&request.only, &request.exclude}) {
        for (const std::string& id : *list) {
            if (findCheck(id) == nullptr) throw std::invalid_argument("no check named '" + id + "' (see --list-checks)");
        }
    }
    const std::vector<std::string> profiles = knownProfiles();
    if (!request.profile.empty() && std::find(profiles.begin(), profiles.end(), request.profile) == profiles.end()) {
        std::string known;
        for (const std::string& name : profiles) known += (known.empty() ? "" : ", ") + name;
        throw std::invalid_argument("no profile named '" + request.profile + "' (known: " + known + ")");
    }
    std::vector<const Check*> selected;
    for (const Check& check : allChecks()) {
        const bool named = std::find(request.only.begin(), request.only.end(), check.id) != request.only.end();
        const bool otherProfile = !check.profile.empty() && check.profile != request.profile;
        // With `only` filled, neither level nor profile is looked at. Otherwise a level 6 check is
        // left out of a level 5 run, and so is a check of a profile that was not asked for.
        if (!request.only.empty() ? !named : check.level > request.level || otherProfile) {
            continue;
        }
        // Exclusion comes last and so wins: an id in both lists is not run.
        if (std::find(request.exclude.begin(), request.exclude.end(), check.id) != request.exclude.end()) continue;
        selected.push_back(&check);
    }
    return selected;
}

namespace {

// The runner this build makes runs modules of its own processor.
Machine nativeMachine()
{
#if defined(__x86_64__)
    return Machine::X86_64;
#elif defined(__i386__)
    return Machine::I686;
#elif defined(__aarch64__)
    return Machine::AArch64;
#else
    return Machine::Unknown;
#endif
}

// A file that cannot be opened gives no lines, so a process that wrote no report looks like one
// that reported nothing.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Reads at most `limit` bytes, however much the module printed. gcount() cuts the text to what was
// there: a 30-byte file under a limit of 200 gives 30 bytes, a missing file an empty text.
std::string readText(const std::string& path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// An error counts as size 0, which the silent-process test in validate() takes as nothing written.
std::uintmax_t fileSize(const std::string& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

std::string firstLine(const std::string& text)
{
    // An empty line also holds nothing but '=', so leading blank lines are skipped like the rule.
    // The recursion ends because the text handed on is shorter by at least a line break.
    std::string line = text.substr(0, text.find('\n'));
    // A sanitizer's report opens with a rule of '=' and names its error on the next line.
    if (line.find_first_not_of('=') == std::string::npos && text.find('\n') != std::string::npos) {
        return firstLine(text.substr(text.find('\n') + 1));
    }
    if (line.size() > 100) line = line.substr(0, 97) + "...";
    return line;
}

std::string signalName(int signal)
{
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace

// The runner's own path is the last word returned: validate() appends arguments after it and shows
// back() as the runner. An empty list means failure, with `reason` set. `description` is filled
// once the file is read, so it is there even if no runner is found.
std::vector<std::string> runnerCommand(const std::string& module, const std::string& named, std::string& reason,
                                       std::string& description)
{
    const ModuleFile file = readModuleFile(module);
    if (!file.error.empty()) {
        reason = module + ": " + file.error;
        return {};
    }
    description = describe(file);
    // A Windows runner runs under Wine, whose own diagnostics would otherwise mix with what the module
    // prints (unless the user asks for them).
    const auto underWine = [](const std::string& runner) -> std::vector<std::string> {
        // env finds wine on the PATH and can set the variable for this one process, leaving the
        // driver's environment alone. A WINEDEBUG the user has set is inherited as it is.
        if (std::getenv("WINEDEBUG") != nullptr) return {"/usr/bin/env", "wine", runner};
        return {"/usr/bin/env", "WINEDEBUG=-all", "wine", runner};
    };
    if (!named.empty()) {
        if (!fs::exists(named)) {
            reason = "no runner at " + named;
            return {};
        }
        if (file.format == FileFormat::Pe) return underWine(named);
        return {named};
    }
    std::string name;
    if (file.format == FileFormat::Pe) {
        name = file.machine == Machine::I686 ? "vorlanix-validate-runner-win32.exe" : "vorlanix-validate-runner-win64.exe";
    } else if (file.machine == nativeMachine()) {
        name = "vorlanix-validate-runner";
    } else {
        name = "vorlanix-validate-runner-" + file.machineName;
    }
    const std::string directory = executableDirectory();
    // Looks beside this program first, then in a sibling directory; normalizing turns
    // /build/host/../validate/x into /build/validate/x. The error_code overload makes a candidate
    // that cannot be examined a plain no instead of an exception.
    for (const fs::path& candidate :
         {fs::path(directory) / name, fs::path(directory) / "../validate" / name}) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            if (file.format == FileFormat::Pe) return underWine(candidate.lexically_normal().string());
            return {candidate.lexically_normal().string()};
        }
    }
    reason = "no runner for " + description + " modules (" + name + " is not beside this program; name one with --runner)";
    return {};
}

// Adds to `result` rather than replacing it. Findings pile up in order, while a later op line
// overwrites the earlier one, so lastOperation ends as what was under way when the lines stopped.
// Lines with too few fields or an unknown keyword are passed over. The keyword is read before any
// size test, so splitLine() must give at least one field.
void interpretLines(const std::vector<std::string>& lines, CheckResult& result, std::vector<std::string>& inferred)
{
    for (const std::string& line : lines) {
        const auto fields = splitLine(line);
        const std::string& keyword = fields[0];
        if (keyword == "op" && fields.size() > 1) {
            result.lastOperation = fields[1];
        } else if (keyword == "infer" && fields.size() > 1) {
            if (std::find(inferred.begin(), inferred.end(), fields[1]) == inferred.end()) inferred.push_back(fields[1]);
        } else if (keyword == "finding" && fields.size() > 2) {
            result.findings.push_back({fields[1], fields[2]});
        } else if (keyword == "crash" && fields.size() > 1) {
            // Set before validate() looks at the exit status, so that the crash line's text is
            // kept over the plainer signal name.
            result.outcome = Outcome::Crash;
            result.reason = fields[1];
        }
    }
}

namespace {

// The outcome of a check from its findings, once its process ended normally.
void settle(CheckResult& result)
{
    // A crash or timeout already has its reason and outranks the findings that came before it.
    if (result.outcome == Outcome::Crash || result.outcome == Outcome::Timeout) return;
    bool failed = false, warned = false, skipped = false, other = false;
    std::string failReason, warnReason, skipReason;
    for (const Finding& finding : result.findings) {
        if (finding.kind == "fail") {
            if (!failed) failReason = finding.text;
            failed = true;
        } else if (finding.kind == "warn") {
            if (!warned) warnReason = finding.text;
            warned = true;
        } else if (finding.kind == "skip") {
            if (!skipped) skipReason = finding.text;
            skipped = true;
        } else {
            other = true;
        }
    }
    // Under Error a failure gives Fail and under Warning it gives Warn; under Note a failure alone
    // leaves the check at Pass, with the failure's text as its reason.
    const Severity severity = result.check->severity;
    if (failed && severity == Severity::Error) {
        result.outcome = Outcome::Fail;
        result.reason = failReason;
    } else if ((failed && severity == Severity::Warning) || warned) {
        result.outcome = Outcome::Warn;
        result.reason = failed ? failReason : warnReason;
    } else if (skipped && !other && !failed) {
        // A skip counts when nothing else was found. Next to a note from another part of the
        // check, it falls through to Pass.
        result.outcome = Outcome::Skip;
        result.reason = skipReason;
    } else {
        result.outcome = Outcome::Pass;
        result.reason = failed ? failReason : "";
        for (const Finding& finding : result.findings) {
            if (result.reason.empty() && finding.kind == "note") result.reason = finding.text;
        }
    }
    // Counts failures and warnings beyond the one quoted: one fail and two warns give " (and 2
    // more)".
    const std::size_t more =
        static_cast<std::size_t>(std::count_if(result.findings.begin(), result.findings.end(), [&](const Finding& f) {
            return f.kind == "fail" || f.kind == "warn";
        }));
    if (more > 1) result.reason += " (and " + std::to_string(more - 1) + " more)";
}

// The digests of a report's lines, by label, in order.
std::vector<std::pair<std::string, std::string>> digests(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const std::string& line : lines) {
        const auto fields = splitLine(line);
        if (fields[0] == "digest" && fields.size() > 2) result.emplace_back(fields[1], fields[2]);
    }
    return result;
}

// Where the digests of two processes' runs of one check first differ; empty when they agree.
std::string processDifference(const std::vector<std::string>& first, const std::vector<std::string>& second)
{
    const auto a = digests(first), b = digests(second);
    // Runs to the longer list, so that a process that stopped early is noticed: with one digest
    // against two, index 1 is past the end of the first list and the second's label is reported.
    // Labels are compared before values, since values under different labels cannot be compared.
    // Two empty lists agree.
    for (std::size_t index = 0; index < std::max(a.size(), b.size()); ++index) {
        if (index >= a.size() || index >= b.size() || a[index].first != b[index].first) {
            return "two runner processes given the same seeded drive took different courses at " +
                   (index < a.size() ? a[index].first : b[index].first);
        }
        if (a[index].second != b[index].second) {
            return "two runner processes given the same seeded drive differ at " + a[index].first + " (digest " +
                   a[index].second + " and " + b[index].second + ")";
        }
    }
    return "";
}

// Ties the scratch directory to the scope of validate(), so it is removed on the early returns
// too. Reports and captured output must be read before that function returns.
struct Scratch {
    std::string path = makeScratchDirectory();
    ~Scratch() { removeScratchDirectory(path); }
};

std::vector<std::string> runnerArguments(const std::vector<std::string>& runner, const ValidationRequest& request,
                                         const std::string& report)
{
    std::vector<std::string> argv = runner;
    argv.insert(argv.end(), {"--module", request.module, "--report", report, "--level", std::to_string(request.level),
                             "--seed", std::to_string(request.seed)});
    return argv;
}

}  // namespace

ValidationResult validate(const ValidationRequest& request)
{
    const auto started = std::chrono::steady_clock::now();
    ValidationResult result;
    const std::vector<const Check*> checks = selectChecks(request);
    std::string reason;
    const std::vector<std::string> runner = runnerCommand(request.module, request.runner, reason, result.moduleDescription);
    if (runner.empty()) {
        result.usable = false;
        result.unusableReason = reason;
        return result;
    }
    result.runner = runner.back();
    Scratch scratch;

    // The probe: does the module load, with its three exports? Its output is ignored: printing is a
    // check's finding, not a reason to give up.
    {
        const std::string report = scratch.path + "/probe.report";
        auto argv = runnerArguments(runner, request, report);
        argv.push_back("--probe");
        // Runs under the same time limit as one check. A module that cannot load ends the run here
        // with one explanation, instead of failing again under each check.
        const ChildOutcome probe = runChild(argv, scratch.path + "/probe.out", scratch.path + "/probe.err", request.timeout);
        std::string verdict, crashed;
        for (const std::string& line : readLines(report)) {
            const auto fields = splitLine(line);
            if ((fields[0] == "usable" || fields[0] == "unusable") && fields.size() > 1) {
                verdict = fields[0];
                reason = fields[1];
            } else if (fields[0] == "crash" && fields.size() > 1) {
                crashed = fields[1];  // what the fault handler saw
            }
        }
        // Without the verdict "usable" the module is given up, even if the process ended normally.
        // The explanation is chosen from the most to the least specific: the runner's own words,
        // the crash line, the time limit, the signal, and last the exit status.
        if (verdict != "usable") {
            result.usable = false;
            result.unusableReason = verdict == "unusable" ? reason
                                    : !crashed.empty() ? "loading the module crashed: " + crashed
                                    : probe.timedOut  ? "loading the module did not finish within the time limit"
                                    : probe.signalled ? "loading the module ended the runner with " + signalName(probe.status)
                                                      : "the runner could not load the module (exit status " +
                                                            std::to_string(probe.status) + ")";
            // What stopped it, where the runner or a library it loaded said so (a sanitizer's report, the
            // dynamic loader's complaint): its first line.
            if (verdict.empty() && crashed.empty() && !probe.timedOut) {
                for (const std::string& line : readLines(scratch.path + "/probe.err")) {
                    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                    result.unusableReason += ": " + line.substr(0, 300);
                    break;
                }
            }
            return result;
        }
    }

    // Sized before the threads start: workers write to their own elements without a lock, and
    // growing the vector later could move elements under them.
    result.results.resize(checks.size());
    std::vector<std::vector<std::string>> inferred(checks.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // next++ gives an index to a single worker. With 3 checks and 2 workers, 0, 1 and 2 are
        // handed out, and the workers stop on 3 and 4.
        for (std::size_t index = next++; index < checks.size(); index = next++) {
            CheckResult& check = result.results[index];
            check.check = checks[index];
            const std::string base = scratch.path + "/" + std::to_string(index);
            auto argv = runnerArguments(runner, request, base + ".report");
            argv.insert(argv.end(), {"--check", check.check->id});
            const ChildOutcome child = runChild(argv, base + ".out", base + ".err", request.timeout);
            check.elapsed = child.elapsed;
            const auto lines = readLines(base + ".report");
            interpretLines(lines, check, inferred[index]);
            // The closing line tells a finished check from a process that ended half way with
            // status 0, as when something calls exit(0).
            const bool done = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("done", 0) == 0; });
            if (child.timedOut) {
                // A timeout replaces even a crash that the report recorded. 20000 ms prints as
                // "20.0", the first four characters of "20.000000".
                check.outcome = Outcome::Timeout;
                check.reason = "no answer within " + std::to_string(request.timeout.count() / 1000.0).substr(0, 4) +
                               " s, in " + (check.lastOperation.empty() ? "loading the module" : check.lastOperation);
            } else if (check.outcome != Outcome::Crash && (!done || child.signalled || child.status != 0)) {
                // Reached when the report holds no crash and yet the closing line is missing, a
                // signal ended the process or its status is not 0. An empty lastOperation means
                // that no operation was named yet, which is put down to loading.
                check.outcome = Outcome::Crash;
                // A sanitizer or the C library may have said why on standard error.
                const std::string said = firstLine(readText(base + ".err", 800));
                check.reason = (child.signalled ? signalName(child.status)
                                                : "the runner exited with status " + std::to_string(child.status)) +
                               (said.empty() ? "" : " (" + said + ")") + ", in " +
                               (check.lastOperation.empty() ? "loading the module" : check.lastOperation);
            }
            if (check.outcome == Outcome::Crash && check.reason.find(" (standard error") == std::string::npos &&
                check.reason.find("the runner exited") == std::string::npos) {
                // What the C library or a sanitizer said as the process ended (a double free, say).
                const std::string said = firstLine(readText(base + ".err", 800));
                if (!said.empty()) check.reason += " (standard error: " + said + ")";
            }
            if (check.check->acrossProcesses && check.outcome != Outcome::Crash && check.outcome != Outcome::Timeout) {
                // The same check again in a second process, whose digests must equal the first's.
                auto again = runnerArguments(runner, request, base + ".second.report");
                again.insert(again.end(), {"--check", check.check->id});
                const ChildOutcome second = runChild(again, base + ".second.out", base + ".second.err", request.timeout);
                const auto secondLines = readLines(base + ".second.report");
                const bool secondDone = !second.timedOut && !second.signalled && second.status == 0 &&
                                        std::any_of(secondLines.begin(), secondLines.end(),
                                                    [](const std::string& l) { return l.rfind("done", 0) == 0; });
                const std::string difference = secondDone ? processDifference(lines, secondLines)
                                                          : "the second runner process did not finish the drive that "
                                                            "the first finished";
                // Added before settle(), so that the check's severity applies to it as to other
                // failures.
                if (!difference.empty()) check.findings.push_back({"fail", difference});
            }
            settle(check);
            // Output is measured as files once the process is over. This comes after settle() and
            // sets Fail outright, whatever the severity; a reason that settle() gave is kept.
            if (check.check->silentProcess && check.outcome != Outcome::Crash && check.outcome != Outcome::Timeout) {
                for (const auto& [stream, file] : {std::pair{"standard output", base + ".out"}, {"standard error", base + ".err"}}) {
                    const std::uintmax_t bytes = fileSize(file);
                    if (bytes == 0) continue;
                    check.findings.push_back({"fail", "the module wrote " + std::to_string(bytes) + " bytes to " + stream +
                                                          ": " + firstLine(readText(file, 200))});
                    check.outcome = Outcome::Fail;
                    if (check.reason.empty()) check.reason = check.findings.back().text;
                }
            }
        }
    };
    // No more threads than checks, and at least one: 8 jobs for 3 checks give 3, and 0 jobs give
    // 1. With no checks the single worker finds nothing to take and ends.
    const unsigned threads = std::max(1u, std::min<unsigned>(request.jobs, static_cast<unsigned>(checks.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    // After the joins no worker touches the results, so the merge below needs no lock. Walking the
    // lists in check order makes the merged order independent of which process finished first.
    for (auto& thread : pool) thread.join();
    for (const auto& list : inferred) {
        for (const auto& text : list) {
            if (std::find(result.inferred.begin(), result.inferred.end(), text) == result.inferred.end()) {
                result.inferred.push_back(text);
            }
        }
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return result;
}

namespace {

class MemorySink final : public LineSink {
public:
    void line(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

}  // namespace

// The checks share one session and run one after another without a time limit, so a crash or a
// hang takes this process with it. Output to the standard streams is not examined, so
// silentProcess has no effect here.
ValidationResult validateInProcess(const ValidationRequest& request)
{
    ValidationResult result;
    const std::vector<const Check*> checks = selectChecks(request);
    const ModuleFile file = readModuleFile(request.module);
    result.moduleDescription = file.error.empty() ? describe(file) : file.error;
    result.runner = "this process";
    MemorySink sink;
    Session session(request.module, sink, {request.level, request.seed});
    if (!session.loaded()) {
        result.usable = false;
        result.unusableReason = "cannot load module '" + request.module + "': " + session.loadError();
        return result;
    }
    for (const Check* check : checks) {
        // Without this, interpretLines() would read the earlier checks' lines again and count
        // their findings for this check.
        sink.lines.clear();
        CheckResult one;
        one.check = check;
        const auto started = std::chrono::steady_clock::now();
        check->run(session);
        one.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        interpretLines(sink.lines, one, result.inferred);
        // A note, not a failure: it becomes the reason shown if the check passes with nothing else
        // to say.
        if (check->acrossProcesses) one.findings.push_back({"note", "run in this process alone: no second one to compare"});
        settle(one);
        result.results.push_back(one);
    }
    return result;
}

std::string reproduceLine(const ValidationRequest& request, const CheckResult& result)
{
    // Level and profile are not needed to select the check, as selectChecks() takes one named by
    // --only whatever they are. Seed 1 is the request's default and is left out.
    std::string line = "vorlanix-host validate " + request.module + " --only " + result.check->id;
    if (request.seed != 1) line += " --seed " + std::to_string(request.seed);
    return line + " (add --in-process to run it under a debugger)";
}

}  // namespace vorlanix::validate
