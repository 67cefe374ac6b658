// Level 5: what a module leaves around it: nothing on standard output or error.
#include "validate/Check.h"
#include "validate/checks/Exercise.h"

namespace vorlanix::validate {

namespace {

// The life runs here; the driver judges what the process wrote (the runner itself writes nothing there).
void silent(Session& session) { exercise(session); }

}  // namespace

void addEnvironmentChecks(std::vector<Check>& checks)
{
    Check check{"environment.silent", "",
                "the module writes nothing to standard output or error, from loading to unloading", 5,
                Severity::Error, silent};
    check.silentProcess = true;
    checks.push_back(check);
}

}  // namespace vorlanix::validate
