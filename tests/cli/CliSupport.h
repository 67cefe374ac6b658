// Running the built vorlanix-host as a user does, and the audio files the tests feed it and read back.
#pragma once

#include <sched.h>
#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlanix::cli {

namespace fs = std::filesystem;

const std::string& toolPath();    // the built vorlanix-host
const std::string& modulePath();  // the built module

struct RunOptions {
    std::map<std::string, std::string> environment;  // set in the child; VORLANIX_MODULE is unset otherwise
    std::optional<std::uint64_t> fileSizeLimit;      // RLIMIT_FSIZE of the child, with SIGXFSZ ignored
    fs::path workingDirectory;                       // empty: the test's
    bool closedStandardOutput = false;               // standard output a pipe that nobody reads, as after | head
    fs::path program;                                // empty: the built tool; else another copy of it
    // Run as an ordinary user whom file permissions stop: a child of root becomes nobody (its group, no
    // supplementary groups) before it starts the tool; another user's child stays that user.
    bool unprivileged = false;
};

// Why runTool cannot run the tool as a user whom permissions stop (root that cannot become nobody), or
// nothing where it can.
std::optional<std::string> whyNoUnprivilegedRun();

struct RunResult {
    int status = -1;  // exit status, or 128 + signal if the child was killed
    std::string out;
    std::string err;

    std::vector<std::string> errLines() const;
};

// Runs the tool with `arguments` and waits for it.
RunResult runTool(const std::vector<std::string>& arguments, const RunOptions& options = {});

// A render run twice: as asked, and through the plain path (VORLANIX_PLAIN_CONVERSIONS=1) with `plainOutput`
// in place of `fastOutput` among the arguments.
struct FastAndPlain {
    RunResult fast;
    RunResult plain;
};
FastAndPlain runFastAndPlain(std::vector<std::string> arguments, const fs::path& fastOutput,
                             const fs::path& plainOutput);

// Starts the tool without waiting; its standard output and error go to the given files.
pid_t startTool(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err);
int waitFor(pid_t child);  // exit status, or 128 + signal

// Runs `command` with bash (pipefail set) in `directory`, its output and error captured: for pipelines
// of the tool with sox and ffmpeg. The tool is $HOST there.
RunResult runShell(const std::string& command, const fs::path& directory);
std::string quoted(const std::string& text);  // for the shell

// Runs the tool with a terminal as its standard output and error; returns what the terminal showed.
RunResult runToolOnTerminal(const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment = {});

// A fresh directory for one test, removed with its contents at destruction.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    std::vector<std::string> names() const;  // the entries, sorted, hidden ones included
    void shareWithEveryone() const;          // every user may make and remove files in it (for unprivileged runs)

private:
    fs::path path_;
};

// Interleaved frames of an audio file, in one of libsndfile's transport types.
template <class T>
struct Audio {
    int channels = 0;
    int sampleRate = 0;
    int format = 0;
    std::vector<T> samples;

    std::int64_t frames() const { return channels == 0 ? 0 : static_cast<std::int64_t>(samples.size()) / channels; }
    T at(std::int64_t frame, int channel) const
    {
        return samples[static_cast<std::size_t>(frame * channels + channel)];
    }
};

template <class T>
void writeAudio(const fs::path& path, int format, int channels, const std::vector<T>& interleaved,
                int sampleRate = 48000);
template <class T>
Audio<T> readAudio(const fs::path& path);

// The test's own processors, limited to the first one while it lives; the tool started meanwhile inherits
// the limit, so that it renders on one thread.
class OneProcessor {
public:
    OneProcessor();
    ~OneProcessor();
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t all_;
};

// Whether `program` is found on PATH.
bool haveProgram(const char* program);

// Runs another program (sox, ffmpeg: found on PATH) with `arguments`, its standard output into
// `standardOutput` if given, and throws unless it succeeds.
void runProgram(const std::string& program, const std::vector<std::string>& arguments,
                const fs::path& standardOutput = {});

std::vector<std::uint8_t> fileBytes(const fs::path& path);
void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::uint64_t fileHash(const fs::path& path);  // FNV-1a over the contents
// A RIFF WAV file's PEAK chunk: its offset, or 0 where none comes before the data. The chunk holds the
// seconds since 1970 as the header was written: renders a second apart differ there alone.
std::size_t peakChunk(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytesWithoutPeakTimeStamp(const fs::path& path);  // that time stamp cleared

}  // namespace vorlanix::cli
