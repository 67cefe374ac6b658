// Child processes, scratch directories and processor counts on POSIX.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "validate/Platform.h"

extern char** environ;

namespace vorlanix::validate {

ChildOutcome runChild(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
                      std::chrono::milliseconds limit)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A process group of its own, so that a timeout ends whatever the module started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    // The C library's fatal messages (a double free, say) go to standard error, where the driver reads
    // them, rather than to the terminal.
    std::vector<std::string> variables = {"LIBC_FATAL_STDERR_=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string(*variable).rfind("LIBC_FATAL_STDERR_=", 0) != 0) variables.emplace_back(*variable);
    }
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int error = posix_spawn(&child, argv[0].c_str(), &actions, &attributes, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + argv[0]);

    ChildOutcome outcome;
    int status = 0;
    auto pause = std::chrono::microseconds(200);
    while (true) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() - started > limit) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    // Whatever the child left running in its group goes with it.
    ::kill(-child, SIGKILL);
    outcome.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (WIFSIGNALED(status)) {
        outcome.signalled = true;
        outcome.status = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

std::string executableDirectory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return ".";
    return self.parent_path().string();
}

std::string makeScratchDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorlanix-validate.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make a scratch directory");
    }
    return pattern;
}

void removeScratchDirectory(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

}  // namespace vorlanix::validate

#include <dlfcn.h>

namespace vorlanix::validate {

bool sameImage(const void* address, const void* anchor)
{
    Dl_info a{}, b{};
    if (dladdr(address, &a) == 0 || dladdr(anchor, &b) == 0) return false;
    return a.dli_fbase == b.dli_fbase;
}

std::string imageName(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "(in no loaded image)";
    return std::string("(in ") + std::filesystem::path(info.dli_fname).filename().string() + ")";
}

std::string localPath(const std::string& path) { return path; }

}  // namespace vorlanix::validate
