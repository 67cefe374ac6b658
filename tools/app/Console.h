// The terminal, under one lock with the progress lines: errors, warnings and traces, each a line of its own
// that takes the place of the progress lines while it is written; and where reports go.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace vorlanix::tool {

// "error: MESSAGE" on standard error. [any thread]
void printError(const std::string& message);

// What prints "warning: PREFIXMESSAGE" on standard error. [any thread]
std::function<void(const std::string&)> warner(const std::string& prefix);

// What prints "trace: PREFIXLINE" to `out`, or nothing when not `enabled`. [any thread]
std::function<void(const std::string&)> tracer(bool enabled, const std::string& prefix, std::ostream& out);

// Where reports and traces go: standard error when standard output carries the audio ("-", /dev/stdout).
std::ostream& messages(const std::string& output);

}  // namespace vorlanix::tool
