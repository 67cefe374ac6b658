// The tool's exit statuses, and the error that carries one up to main with its one-line message.
#pragma once

#include <stdexcept>
#include <string>

namespace vorlanix::tool {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitInternal = 1,     // an unexpected failure inside the tool
    kExitUsage = 2,        // the command line is wrong
    kExitModule = 3,       // the module cannot be loaded, lacks an export or creates no effect
    kExitInput = 4,        // an input file is unreadable, truncated, damaged, not audio or has too many channels
    kExitOutput = 5,       // an output cannot be written, or names an input
    kExitValidation = 6,   // validate: the module failed a check (a warning too, under --werror)
    kExitServer = 7,       // live: no JACK server is running, it refuses the client, or it stops
    kExitInterrupted = 130 // SIGINT during a render; 128 + the signal's number: SIGTERM 143, SIGHUP 129
};

class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

}  // namespace vorlanix::tool
