// vorlanix-host validate MODULE: checks any module of the host interface, each check in a child process
// of its own (the validator never loads the module, except under --in-process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlanix::tool {

struct ValidateRequest {
    std::string module;
    int level = 5;
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::string profile;           // an effect's profile whose checks join the generic ones ("gain")
    std::string format = "human";  // human or json, on standard output
    std::string junit;             // a JUnit XML file to write as well, if named
    bool werror = false;
    std::uint64_t seed = 1;
    std::optional<unsigned> jobs;  // default: the processors available
    double timeout = 20;           // seconds per check
    bool listChecks = false;
    bool inProcess = false;
    std::string runner;
};

// The exit status: 0 passed (warnings allowed unless werror), kExitValidation failed, kExitModule unusable.
int runValidate(const ValidateRequest& request);

}  // namespace vorlanix::tool
