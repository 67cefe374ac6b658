/*
 * Turns a parsed validation request into a run of the validator, writes its results and reduces
 * them to an exit status. Unusable arguments are refused before any check runs, and an unusable
 * module before any report is written. The report on standard output comes first, then the
 * optional JUnit file, both from the same result.
 */
#include "tools/app/ValidateCommand.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "tools/system/Processors.h"
#include "tools/system/ToolError.h"
#include "validate/Driver.h"
#include "validate/Reports.h"

namespace vorlanix::tool {

int runValidate(const ValidateRequest& request)
{
    if (request.listChecks) {
        validate::writeCheckList(std::cout);
        return kExitSuccess;
    }
    if (request.module.empty()) throw ToolError(kExitUsage, "validate needs a MODULE (or --list-checks)");
    if (request.inProcess && request.only.size() != 1) {
        throw ToolError(kExitUsage, "--in-process runs one check: name it with --only ID");
    }
    validate::ValidationRequest run;
    run.module = request.module;
    run.level = request.level;
    run.only = request.only;
    run.exclude = request.exclude;
    run.profile = request.profile;
    run.seed = request.seed;
    run.jobs = request.jobs.value_or(processorsAvailable());
    // The cast drops fractions of a millisecond: 0.5 seconds gives 500.
    run.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout * 1000));
    run.runner = request.runner;
    validate::ValidationResult result;
    try {
        // Called here only for its exception, which turns a bad selection of checks into a usage
        // error.
        validate::selectChecks(run);
    } catch (const std::invalid_argument& error) {
        throw ToolError(kExitUsage, error.what());
    }
    result = request.inProcess ? validate::validateInProcess(run) : validate::validate(run);
    if (!result.usable) throw ToolError(kExitModule, "module unusable: " + result.unusableReason);

    if (request.format == "json") {
        validate::writeJson(std::cout, run, result, request.werror);
    } else {
        validate::writeHuman(std::cout, run, result, request.werror);
    }
    std::cout.flush();
    if (!request.junit.empty()) {
        std::ofstream junit(request.junit, std::ios::binary | std::ios::trunc);
        validate::writeJUnit(junit, run, result, request.werror);
        junit.flush();
        // File streams record failures instead of throwing, so one test after the flush covers
        // opening and writing.
        if (!junit) throw ToolError(kExitOutput, "cannot write " + request.junit);
    }
    return validate::summarize(result, request.werror).failed > 0 ? kExitValidation : kExitSuccess;
}

}  // namespace vorlanix::tool
