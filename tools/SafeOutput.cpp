#include "tools/SafeOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

#include "tools/ToolError.h"

namespace vorlanix::tool {

namespace interruption {

namespace {
std::atomic<int> arrived{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into this atomic");

extern "C" void onSignal(int number)
{
    arrived.store(number);
}
}  // namespace

void install()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;  // the render loop notices the flag; a second signal ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool requested()
{
    return arrived.load() != 0;
}

int signalNumber()
{
    return arrived.load();
}

void throwIfRequested()
{
    if (requested()) {
        throw ToolError(128 + signalNumber(), std::string("interrupted by SIG") + sigabbrev_np(signalNumber()) + "; no output was written");
    }
}

}  // namespace interruption

namespace {

std::string systemReason(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

mode_t creationMode()
{
    // The mode a plain new file gets under the process's umask; the temporary file starts as 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

TemporaryOutput::TemporaryOutput(std::filesystem::path target) : target_(std::move(target))
{
    std::filesystem::path directory = target_.parent_path();
    if (directory.empty()) directory = ".";
    std::string leaf(1, '.');
    leaf.append(target_.filename().string()).append(".part-XXXXXX");
    const std::string pattern = (directory / leaf).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    descriptor_ = ::mkstemp(name.data());
    if (descriptor_ < 0) {
        throw ToolError(kExitOutput, "cannot write " + target_.string() + ": " + systemReason(errno));
    }
    temporary_ = name.data();
    static const mode_t mode = creationMode();
    ::fchmod(descriptor_, mode);
}

TemporaryOutput::~TemporaryOutput()
{
    if (!committed_) discard();
}

void TemporaryOutput::discard() noexcept
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void TemporaryOutput::commit()
{
    const auto fail = [this](int error) {
        throw ToolError(kExitOutput, "cannot write " + target_.string() + ": " + systemReason(error));
    };
    // No fsync: the data reaches the disk when the system writes it back, as for any ordinary tool's output.
    // A render that fails or is interrupted never renames, so the target never holds a partial file.
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) fail(errno);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
    committed_ = true;
}

void refuseOutputNamingInput(const std::filesystem::path& target, const std::vector<std::string>& inputs)
{
    std::error_code error;
    if (!std::filesystem::exists(target, error)) return;
    for (const auto& input : inputs) {
        if (std::filesystem::equivalent(target, input, error)) {
            throw ToolError(kExitOutput, "output " + target.string() + " is the input " + input +
                                             "; choose another output name");
        }
    }
}

}  // namespace vorlanix::tool
