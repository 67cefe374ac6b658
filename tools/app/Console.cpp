// The terminal's lines: errors, warnings and traces under the progress lines' lock, and where reports go.
#include "tools/app/Console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "tools/app/Progress.h"
#include "tools/system/StandardStreams.h"

namespace vorlanix::tool {

void printError(const std::string& message)
{
    const std::lock_guard<std::mutex> lock(consoleMutex());
    Progress::eraseLine();
    std::cout.flush();
    std::cerr << "error: " << message << std::endl;
}

std::function<void(const std::string&)> warner(const std::string& prefix)
{
    return [prefix](const std::string& message) {
        const std::lock_guard<std::mutex> lock(consoleMutex());
        Progress::eraseLine();
        std::cout.flush();
        std::cerr << "warning: " << prefix << message << std::endl;
    };
}

std::function<void(const std::string&)> tracer(bool enabled, const std::string& prefix, std::ostream& out)
{
    if (!enabled) return {};
    return [prefix, &out](const std::string& line) {
        const std::lock_guard<std::mutex> lock(consoleMutex());
        Progress::eraseLine();
        out << "trace: " << prefix << line << '\n';
    };
}

// Where reports and traces go: standard error when standard output carries the audio ("-", /dev/stdout).
std::ostream& messages(const std::string& output)
{
    if (output == kStandardStream) return std::cerr;
    struct stat named {}, standard {};
    if (!output.empty() && ::stat(output.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &standard) == 0 &&
        named.st_dev == standard.st_dev && named.st_ino == standard.st_ino) {
        return std::cerr;
    }
    return std::cout;
}

}  // namespace vorlanix::tool
