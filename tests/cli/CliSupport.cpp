/*
 * Starts programs in forked child processes and hands their exit status and text back as values,
 * next to helpers that write, read, compare and hash audio files. A captured run forks, points the
 * child's descriptors at log files in a scratch directory, applies the options and executes the
 * program. The parent then waits for the child and reads the logs before the scratch directory
 * goes. A run on a terminal reverses the last part: it reads until the child closes its side and
 * only then waits. Set-up that fails in a child ends it with a status of its own, while helpers
 * running in the test itself throw.
 */
#include "CliSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vorlanix::cli {

const std::string& toolPath()
{
    // Being static, the string outlives the call, so the reference handed out stays valid.
    static const std::string path = VORLANIX_HOST_PATH;
    return path;
}

const std::string& modulePath()
{
    static const std::string path = VORLANIX_MODULE_PATH;
    return path;
}

std::vector<std::string> RunResult::errLines() const
{
    // A last line without a newline still counts, and an empty line in the middle is kept:
    // "a\n\nb" gives "a", "" and "b". Empty text gives no lines.
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as empty, so a child that ended before creating its logs
    // shows up as no output.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The array only borrows the strings' storage, which is enough because a successful exec replaces
// the whole process. Returning from execv means it failed, and the child then ends with 127, the
// status a shell gives for a command it cannot find.
[[noreturn]] void execTool(const std::vector<std::string>& arguments, const std::string& program = toolPath())
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execv takes no count; the null pointer marks the end of the arguments.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

void redirect(const fs::path& path, int descriptor)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Only the child ends here. _exit skips the exit handlers and buffered output that the child
    // copied from the test process.
    if (file < 0) ::_exit(126);
    ::dup2(file, descriptor);
    ::close(file);
}

// In a forked child: standard output and error into the given files, standard input (unless the child
// keeps the test's) from /dev/null, and no module named by the environment.
void enterChild(const fs::path& out, const fs::path& err, bool nothingOnInput)
{
    redirect(out, STDOUT_FILENO);
    redirect(err, STDERR_FILENO);
    if (nothingOnInput) {
        // Reading gives end of file at once, so a program that asks for input cannot hang the
        // test.
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, STDIN_FILENO);
    }
    ::unsetenv("VORLANIX_MODULE");
}

// In a forked child of root: becomes nobody, with nobody's group and no supplementary groups (as
// `setpriv --reuid=nobody --regid=nogroup --clear-groups`); another user stays as it is. Gives whether the
// child now runs as a user whom file permissions stop.
bool dropPrivileges()
{
    if (::geteuid() != 0) return true;
    const passwd* nobody = ::getpwnam("nobody");
    // A nobody with user id 0 would still be root, so it counts as having no such user.
    if (nobody == nullptr || nobody->pw_uid == 0) return false;
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The chain stops at the first step that fails.
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0 &&
           ::geteuid() != 0;
}

RunResult collect(pid_t child, const fs::path& out, const fs::path& err)
{
    RunResult result;
    // Waiting comes first, so that the logs are complete when they are read.
    result.status = waitFor(child);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

}  // namespace

// The child's set-up steps end it with statuses of their own: 123 for privileges, 124 for the
// pipe, 125 for the directory, 126 for a log file and 127 for the exec. A test that sees one of
// these should look at the set-up before the tool.
RunResult runTool(const std::vector<std::string>& arguments, const RunOptions& options)
{
    // Must live until collect has read both files, since its destructor removes them.
    const ScratchDirectory logs;
    const fs::path out = logs / "stdout";
    const fs::path err = logs / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        // The logs are opened before privileges are dropped: the scratch directory is open to its
        // owner alone, so nobody could not create them.
        enterChild(out, err, true);
        // The read end is closed at once, so writing raises SIGPIPE or fails with EPIPE. This
        // replaces the log file as standard output, and the captured `out` is therefore empty.
        if (options.closedStandardOutput) {
            int ends[2];
            if (::pipe(ends) != 0) ::_exit(124);
            ::close(ends[0]);
            ::dup2(ends[1], STDOUT_FILENO);
            ::close(ends[1]);
        }
        // Comes after enterChild has removed VORLANIX_MODULE, so a test can still set that
        // variable here.
        for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
        // Both the limit and the ignored signal survive the exec. The limit holds for the log
        // files too, so it also cuts captured output that grows past it.
        if (options.fileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG, as on a full disk
            const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(125);
        // Comes last, so the steps above still run with the original rights. The program itself
        // must then be reachable and executable for nobody.
        if (options.unprivileged && !dropPrivileges()) ::_exit(123);
        execTool(arguments, options.program.empty() ? toolPath() : options.program.string());
    }
    return collect(child, out, err);
}

std::optional<std::string> whyNoUnprivilegedRun()
{
    // The attempt is made in a throwaway child because giving up root cannot be undone in the test
    // process. The static keeps the answer, so the attempt is made once.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(dropPrivileges() ? 0 : 1);
        if (waitFor(child) == 0) return std::nullopt;
        return std::string("this test runs as root, which cannot become the user nobody here, and permissions do "
                           "not stop root");
    }();
    return reason;
}

// Takes the lowest processor the thread is already allowed, not simply number 0, which may be
// outside its set: from {2, 3, 5} it keeps 2. The limit applies to the calling thread and to what
// it starts from then on.
OneProcessor::OneProcessor()
{
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) throw std::runtime_error("sched_getaffinity failed");
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all_)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity failed");
}

// Puts back the set saved at construction, so nested objects must end in reverse order.
OneProcessor::~OneProcessor() { sched_setaffinity(0, sizeof all_, &all_); }

bool haveProgram(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

FastAndPlain runFastAndPlain(std::vector<std::string> arguments, const fs::path& fastOutput,
                             const fs::path& plainOutput)
{
    FastAndPlain runs;
    runs.fast = runTool(arguments);
    // Only an argument equal to the whole path is replaced, so the output must be an argument of
    // its own, spelled as fastOutput.string() gives it. Otherwise both runs would write to the
    // same file.
    for (std::string& argument : arguments) {
        if (argument == fastOutput.string()) argument = plainOutput.string();
    }
    RunOptions plainly;
    plainly.environment.emplace("VORLANIX_PLAIN_CONVERSIONS", std::string(1, '1'));
    runs.plain = runTool(arguments, plainly);
    return runs;
}

// Returns as soon as the fork is done, so the two files may not exist yet. The caller should pass
// the id to waitFor, which also frees the ended child's process entry.
pid_t startTool(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err)
{
    const pid_t child = ::fork();
    if (child == 0) {
        enterChild(out, err, false);
        execTool(arguments);
    }
    return child;
}

std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') result += "'\\''";
        else result += c;
    }
    return result + "'";
}

// Without pipefail, bash would report only the last command's status, and a failing tool earlier
// in the pipeline would go unnoticed. Bash parses the command, so paths in it need quoted().
RunResult runShell(const std::string& command, const fs::path& directory)
{
    const ScratchDirectory logs;
    const fs::path out = logs / "stdout";
    const fs::path err = logs / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        enterChild(out, err, true);
        ::setenv("HOST", toolPath().c_str(), 1);
        if (::chdir(directory.c_str()) != 0) ::_exit(125);
        ::execl("/bin/bash", "bash", "-o", "pipefail", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return collect(child, out, err);
}

// Both output streams share the one terminal, so `out` holds them mixed and `err` stays empty. In
// its default settings the terminal also turns each "\n" into "\r\n".
RunResult runToolOnTerminal(const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment)
{
    int terminal = -1;
    winsize size{};
    size.ws_col = 200;  // wide enough for every progress line in full
    size.ws_row = 50;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
        ::unsetenv("VORLANIX_MODULE");
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        execTool(arguments);
    }
    RunResult result;
    char buffer[4096];
    // Reads before waiting: a terminal buffers only a little, and a child blocked on a full buffer
    // would never end.
    for (;;) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got > 0) {
            result.out.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(terminal);
    result.status = waitFor(child);
    return result;
}

// Gives -1 if the child cannot be waited for, for instance because it was already collected. Death
// by SIGINT (2) gives 130, the same as a child that exits with 130 itself.
int waitFor(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal that interrupts the wait does not end the child, so the call is repeated.
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

ScratchDirectory::ScratchDirectory()
{
    // mkdtemp writes the chosen name over the X's, so the string must be modifiable. The directory
    // is created for its owner alone.
    std::string pattern = (fs::temp_directory_path() / "vorlanix-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    // The overload with an error code reports failure there instead of throwing, which a
    // destructor must not do.
    std::error_code error;
    fs::remove_all(path_, error);
}

void ScratchDirectory::shareWithEveryone() const
{
    // chmod ignores the umask, so the mode is exactly 0777.
    if (::chmod(path_.c_str(), 0777) != 0) throw std::runtime_error("chmod failed");
}

std::vector<std::string> ScratchDirectory::names() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order; sorting lets tests compare the result with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// These overloads let the templates below pick the libsndfile call by sample type. Counts are in
// frames, one sample per channel, not in single samples.
sf_count_t writeFrames(SNDFILE* file, const double* data, sf_count_t frames)
{
    return sf_writef_double(file, data, frames);
}
sf_count_t writeFrames(SNDFILE* file, const float* data, sf_count_t frames)
{
    return sf_writef_float(file, data, frames);
}
sf_count_t writeFrames(SNDFILE* file, const int* data, sf_count_t frames)
{
    return sf_writef_int(file, data, frames);
}
sf_count_t writeFrames(SNDFILE* file, const short* data, sf_count_t frames)
{
    return sf_writef_short(file, data, frames);
}
sf_count_t readFrames(SNDFILE* file, double* data, sf_count_t frames)
{
    return sf_readf_double(file, data, frames);
}
sf_count_t readFrames(SNDFILE* file, float* data, sf_count_t frames)
{
    return sf_readf_float(file, data, frames);
}
sf_count_t readFrames(SNDFILE* file, int* data, sf_count_t frames)
{
    return sf_readf_int(file, data, frames);
}
sf_count_t readFrames(SNDFILE* file, short* data, sf_count_t frames)
{
    return sf_readf_short(file, data, frames);
}

}  // namespace

template <class T>
void writeAudio(const fs::path& path, int format, int channels, const std::vector<T>& interleaved, int sampleRate)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle after a failed open; with a null one, sf_strerror describes that last
    // failure.
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    // Samples that do not fill a last frame are left out: 7 samples in 2 channels give 3 frames.
    const auto frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    const sf_count_t written = writeFrames(file, interleaved.data(), frames);
    // Closed before the count is checked, so that the throw leaves no open handle.
    sf_close(file);
    if (written != frames) throw std::runtime_error("short write to " + path.string());
}

template <class T>
Audio<T> readAudio(const fs::path& path)
{
    // libsndfile expects the format field to be zero when it opens a file that describes itself.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    Audio<T> audio;
    audio.channels = info.channels;
    audio.sampleRate = info.samplerate;
    audio.format = info.format;
    audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = readFrames(file, audio.samples.data(), info.frames);
    sf_close(file);
    // Without this check a file cut short would pass as one that ends in zeros.
    if (got != info.frames) throw std::runtime_error("short read from " + path.string());
    return audio;
}

// The templates are defined in this source file, so other tests can link only against the types
// listed here. A new type needs its lines here and its own writeFrames and readFrames.
template void writeAudio<double>(const fs::path&, int, int, const std::vector<double>&, int);
template void writeAudio<float>(const fs::path&, int, int, const std::vector<float>&, int);
template void writeAudio<int>(const fs::path&, int, int, const std::vector<int>&, int);
template void writeAudio<short>(const fs::path&, int, int, const std::vector<short>&, int);
template Audio<double> readAudio<double>(const fs::path&);
template Audio<float> readAudio<float>(const fs::path&);
template Audio<int> readAudio<int>(const fs::path&);
template Audio<short> readAudio<short>(const fs::path&);

// A file that cannot be opened gives no bytes, just as an empty one does.
std::vector<std::uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Chunks start after the 12 bytes of "RIFF", size and "WAVE", so 0 can never be a real offset.
// Each has a 4-byte name, a 4-byte little-endian size and a body padded to an even length: from
// 12, a body of 16 bytes leads to 36, and one of 17 to 38.
std::size_t peakChunk(const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16) |
                                   (std::uint32_t{bytes[at + 7]} << 24);
        if (std::memcmp(&bytes[at], "PEAK", 4) == 0) return at;
        if (std::memcmp(&bytes[at], "data", 4) == 0) return 0;
        at += 8 + size + (size & 1);
    }
    return 0;
}

std::vector<std::uint8_t> bytesWithoutPeakTimeStamp(const fs::path& path)
{
    std::vector<std::uint8_t> bytes = fileBytes(path);
    const std::size_t chunk = peakChunk(bytes);
    // The time stamp follows the chunk's name, size and version, 4 bytes each. For a chunk at 36,
    // bytes 48 to 51 are cleared; a chunk cut off before that is left alone.
    if (chunk != 0 && chunk + 16 <= bytes.size()) {
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(chunk + 12),
                  bytes.begin() + static_cast<std::ptrdiff_t>(chunk + 16), 0);
    }
    return bytes;
}

std::uint64_t fileHash(const fs::path& path)
{
    // The start value and the factor are those of 64-bit FNV, and the product wraps modulo 2^64 as
    // intended. No bytes give the start value.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t byte : fileBytes(path)) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Unlike runTool, this leaves the environment as it is. Without a file for it, standard output
// stays the test's own.
void runProgram(const std::string& program, const std::vector<std::string>& arguments, const fs::path& standardOutput)
{
    const ScratchDirectory logs;
    const fs::path err = logs / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        if (!standardOutput.empty()) redirect(standardOutput, STDOUT_FILENO);
        redirect(err, STDERR_FILENO);
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, STDIN_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    const int status = waitFor(child);
    // The message takes in the program's error text while the log still exists; a program that was
    // not found shows up as status 127.
    if (status != 0) {
        throw std::runtime_error(program + " failed with status " + std::to_string(status) + ": " + readFile(err));
    }
}

}  // namespace vorlanix::cli
