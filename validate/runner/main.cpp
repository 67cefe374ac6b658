// vorlanix-validate-runner: the child process of the validator. It loads the module, runs the checks it
// is named (or only looks at the module, with --probe) and writes what it finds, line by line, to the
// report file; a fault or a hang of the module ends this process, never the validator.
//
//   vorlanix-validate-runner --module PATH --report FILE [--level N] [--seed N] (--probe | --check ID ...)
//
// Built for Windows too, where it runs under Wine and takes the driver's Linux paths as drive Z:'s.
#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "validate/Check.h"
#include "validate/Platform.h"
#include "validate/Protocol.h"
#include "validate/Session.h"

namespace {

using namespace vorlanix::validate;

#if !defined(O_CLOEXEC)
#define O_CLOEXEC 0  // Windows: handles are not inherited unless asked for
#endif
#if !defined(O_BINARY)
#define O_BINARY 0  // POSIX: every file is binary
#endif
#if defined(_WIN32)
constexpr int kStandardError = 2;
#else
constexpr int kStandardError = STDERR_FILENO;
#endif

// Lines straight to the report file, one write each, so that a crash loses no line already written.
class FileSink final : public LineSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    void line(const std::string& text) override
    {
        const std::string whole = text + '\n';
        std::size_t done = 0;
        while (done < whole.size()) {
            const auto written = ::write(fd_, whole.data() + done, static_cast<unsigned>(whole.size() - done));
            if (written <= 0) return;
            done += static_cast<std::size_t>(written);
        }
    }

private:
    int fd_;
};

int usage(const char* problem)
{
    const std::string text = std::string("vorlanix-validate-runner: ") + problem +
                             "\nusage: vorlanix-validate-runner --module PATH --report FILE [--level N] [--seed N] "
                             "(--probe | --check ID ...)\n";
    [[maybe_unused]] const auto written = ::write(kStandardError, text.data(), static_cast<unsigned>(text.size()));
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string module, report;
    SessionOptions options;
    bool probe = false;
    std::vector<std::string> checks;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--module" && hasValue) {
            module = argv[++i];
        } else if (argument == "--report" && hasValue) {
            report = argv[++i];
        } else if (argument == "--level" && hasValue) {
            options.level = std::atoi(argv[++i]);
        } else if (argument == "--seed" && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--check" && hasValue) {
            checks.push_back(argv[++i]);
        } else if (argument == "--probe") {
            probe = true;
        } else {
            return usage(("unknown argument " + argument).c_str());
        }
    }
    if (module.empty() || report.empty() || (!probe && checks.empty())) return usage("missing arguments");
    const int fd = ::open(localPath(report).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_BINARY, 0600);
    if (fd < 0) return usage("cannot write the report file");
    FileSink sink(fd);
    sink.line(std::string(kProtocolMagic) + " " + std::to_string(kProtocolVersion));
    installFaultHandler(fd);

    setLastOperation("loading the module");
    Session session(localPath(module), sink, options);
    if (probe) {
        if (!session.loaded()) {
            sink.line(joinLine({"unusable", "cannot load module '" + module + "': " + session.loadError()}));
        } else if (session.loadEffect == nullptr || session.unloadEffect == nullptr || session.defaults == nullptr) {
            const char* missing = session.loadEffect == nullptr ? "LoadEffect"
                                  : session.unloadEffect == nullptr ? "UnLoadEffect"
                                                                    : "ZQRAVKDefProps";
            sink.line(joinLine({"unusable", "module '" + module + "' does not export " + missing}));
        } else {
            sink.line(joinLine({"usable", describe(session.file())}));
        }
        return 0;
    }
    if (!session.loaded()) {
        sink.line(joinLine({"finding", "fail", "cannot load the module: " + session.loadError()}));
        return 1;
    }
    for (const std::string& id : checks) {
        const Check* check = findCheck(id);
        if (check == nullptr) return usage(("no check " + id).c_str());
        sink.line(joinLine({"check", id}));
        try {
            check->run(session);
        } catch (const std::exception& error) {
            sink.line(joinLine({"finding", "fail", std::string("the check stopped: ") + error.what()}));
        }
        sink.line(joinLine({"done", id}));
    }
    // Straight out: the module's own destructors are not part of any check that did not ask for them.
    std::fflush(nullptr);
    std::_Exit(0);
}
