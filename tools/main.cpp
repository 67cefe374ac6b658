// vorlanix-host: renders audio files through the Vorlanix effect module, loaded as a host loads it, and
// shows what the module registers and what the effect says to its host.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "host/PropertyId.h"
#include "tools/audio/Formats.h"
#include "tools/audio/Source.h"
#include "tools/app/Demo.h"
#include "tools/app/Info.h"
#include "tools/app/ModuleLocation.h"
#include "tools/app/ModuleVersion.h"
#include "tools/system/Processors.h"
#include "tools/app/Progress.h"
#include "tools/render/Render.h"
#include "tools/system/Interruption.h"
#include "tools/system/OutputFile.h"
#include "tools/system/StandardStreams.h"
#include "tools/render/Settings.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {
namespace {

constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0    success\n"
    "  1    unexpected internal failure\n"
    "  2    wrong command line (unknown option, bad --gain, a channel the input does not have, integer\n"
    "       pins for a file of real samples)\n"
    "  3    the module cannot be loaded, lacks an export or creates no effect\n"
    "  4    an input is unreadable (cannot be opened, not audio, a read error) or has more than 64 channels\n"
    "  5    an output cannot be written, or names an input\n"
    "  130  interrupted by SIGINT (143: SIGTERM, 129: SIGHUP); unfinished outputs are removed\n"
    "\n"
    "Files are written to a temporary file beside the target (a symbolic link followed to the file it\n"
    "names) and renamed into place only when the render has succeeded, keeping the replaced file's\n"
    "permissions. Devices, FIFOs and standard output are written straight through. The module is found\n"
    "by --module, else $VORLANIX_MODULE, else next to this program, else in " VORLANIX_INSTALLED_MODULE_DIRECTORY "\n"
    "from this program's directory (an installation).";

// The longest block a render takes: at most 64 outputs of 64-bit samples, in a few chunks of blocks, stay
// within a few hundred megabytes.
constexpr int kMaxBlock = 16384;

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

struct CommandLine {
    std::string module;
    bool trace = false;
    // render
    std::vector<std::string> inputs;
    std::string output;
    std::string directory;
    std::vector<std::string> gains;
    std::optional<int> couple;
    std::string pins = "native";
    std::string subtype;
    int jobs = 1;
    RenderSettings settings;
    // info
    InfoOptions info;
    // demo
    std::string demoOutput = kDemoOutput;
};

struct Job {
    std::string input;
    std::filesystem::path output;
    std::optional<RenderReport> report;
    std::optional<ToolError> error;
};

// How far a job has got, for the progress lines; written by its worker, read by the main thread.
struct JobProgress {
    enum State { Waiting, Running, Finished };
    std::atomic<int> state{Waiting};
    std::atomic<std::int64_t> frames{0};
    std::atomic<std::chrono::steady_clock::rep> started{0};  // steady clock, once running
    std::int64_t total = -1;                                // from the header; -1 when not known
};

std::vector<Job> planJobs(const CommandLine& line)
{
    if (line.output.empty() == line.directory.empty()) {
        throw ToolError(kExitUsage, "render needs exactly one of -o OUT (one input) and -d DIR");
    }
    if (!line.output.empty() && line.inputs.size() != 1) {
        throw ToolError(kExitUsage, "-o names one output; use -d DIR for " + std::to_string(line.inputs.size()) +
                                        " inputs");
    }
    if (!line.directory.empty() && std::count(line.inputs.begin(), line.inputs.end(), kStandardStream) > 0) {
        throw ToolError(kExitUsage, "standard input (-) has no name to write under in -d DIR; use -o OUT");
    }
    if (!line.directory.empty()) {
        std::error_code error;
        const auto status = std::filesystem::status(line.directory, error);
        if (status.type() == std::filesystem::file_type::not_found) {
            throw ToolError(kExitOutput, "output directory " + line.directory + " does not exist");
        }
        if (status.type() != std::filesystem::file_type::directory) {
            throw ToolError(kExitOutput, "-d " + line.directory +
                                             ": not a directory; -d names a directory for the outputs (-o OUT "
                                             "names one output file)");
        }
    }
    std::vector<Job> jobs;
    std::set<std::string> targets;
    for (const auto& input : line.inputs) {
        Job job;
        job.input = input;
        job.output = line.output.empty() ? std::filesystem::path(line.directory) /
                                               std::filesystem::path(input).filename()
                                         : std::filesystem::path(line.output);
        if (!targets.insert(std::filesystem::absolute(job.output).lexically_normal().string()).second) {
            throw ToolError(kExitUsage, "two inputs would be written to " + job.output.string());
        }
        refuseOutputNamingInput(job.output, line.inputs);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Refuses (usage) a gain outside the range the effect registers for its value.
void checkGainRange(const hosting::Module& module, const std::vector<GainSetting>& gains)
{
    if (gains.empty()) return;
    const auto range = registeredRange(module, kPropertyGainValue);
    if (!range) return;
    for (const auto& gain : gains) {
        if (gain.value < range->minimum || gain.value > range->maximum) {
            throw ToolError(kExitUsage, "--gain " + gain.text + ": outside the range of " + range->name + ", " +
                                            rangeNumber(range->minimum) + " to " + rangeNumber(range->maximum) +
                                            (gain.decibels ? " (dB)" : ""));
        }
    }
}

int runRender(CommandLine& line)
{
    RenderSettings& settings = line.settings;
    for (const auto& text : line.gains) settings.gains.push_back(parseGain(text));
    settings.couple = line.couple;
    if (settings.couple && *settings.couple < 0) throw ToolError(kExitUsage, "--couple takes a channel number");
    settings.pins = *parseEncoding(line.pins);
    if (!line.subtype.empty()) settings.subtype = parseSubtype(line.subtype);
    settings.trace = line.trace;

    std::vector<Job> jobs = planJobs(line);
    const auto module = loadModule(modulePath(line.module));
    checkGainRange(*module, settings.gains);
    std::ostream& out = messages(line.output);

    // Frames of each file for the progress lines, from the headers (standard input's are not known before
    // its end, nor are an unreadable file's). Only a regular file is opened for that: opening a FIFO (a
    // shell's process substitution) would take its header from the render.
    std::vector<JobProgress> progress(jobs.size());
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        std::error_code error;
        const std::string& input = jobs[index].input;
        if (input == kStandardStream || !std::filesystem::is_regular_file(input, error)) continue;
        if (const auto frames = framesOfFile(input)) progress[index].total = *frames;
    }

    interruption::install();
    std::atomic<std::size_t> next{0};
    std::size_t finished = 0;  // guarded by doneMutex
    std::mutex doneMutex;
    std::condition_variable done;
    const bool several = jobs.size() > 1;
    const std::size_t threadCount = std::min<std::size_t>(static_cast<std::size_t>(line.jobs), jobs.size());
    // Each render of several at once adds two threads of its own only while the processors have room.
    const bool parallelStages = threadCount * 2 <= processorsAvailable();
    const auto worker = [&] {
        for (std::size_t index = next++; index < jobs.size(); index = next++) {
            Job& job = jobs[index];
            JobProgress& state = progress[index];
            state.started = std::chrono::steady_clock::now().time_since_epoch().count();
            state.state = JobProgress::Running;
            const std::string prefix = several ? job.input + ": " : "";
            const std::string named = job.input == kStandardStream ? std::string("standard input") : job.input;
            try {
                interruption::throwIfRequested();
                FileSource source(job.input);
                const RenderContext context{*module, settings, tracer(settings.trace, prefix, out), warner(named + ": "),
                                            &state.frames, parallelStages};
                job.report = render(source, job.output, context);
            } catch (const ToolError& error) {
                job.error = error;
                if (error.exitCode() < 128) printError(error.what());
            } catch (const std::exception& error) {
                job.error = ToolError(kExitInternal, error.what());
                printError(job.input + ": " + error.what());
            }
            state.state = JobProgress::Finished;
            {
                const std::lock_guard<std::mutex> lock(doneMutex);
                ++finished;
            }
            done.notify_one();
        }
    };

    {
        Progress lines(jobs.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < threadCount; ++t) threads.emplace_back(worker);
        std::unique_lock<std::mutex> lock(doneMutex);
        while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished == jobs.size(); })) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<ProgressEntry> running;
            for (std::size_t index = 0; index < jobs.size(); ++index) {
                const JobProgress& state = progress[index];
                if (state.state != JobProgress::Running) continue;
                const std::chrono::steady_clock::time_point started(std::chrono::steady_clock::duration(state.started));
                const std::string& input = jobs[index].input;
                running.push_back({input == kStandardStream ? std::string("standard input")
                                                            : std::filesystem::path(input).filename().string(),
                                   state.frames.load(), state.total, now - started});
            }
            const std::size_t count = finished;
            lock.unlock();
            lines.update(running, count);
            lock.lock();
        }
        lock.unlock();
        for (auto& thread : threads) thread.join();
    }

    if (interruption::requested()) {
        printError(std::string("interrupted by SIG") + sigabbrev_np(interruption::signalNumber()) +
                   "; unfinished outputs were removed");
        return 128 + interruption::signalNumber();
    }
    int status = kExitSuccess;
    bool firstReport = true;
    for (const auto& job : jobs) {
        if (job.report) {
            if (!firstReport) out << '\n';
            printReport(out, *job.report);
            firstReport = false;
        } else if (status == kExitSuccess && job.error) {
            status = job.error->exitCode();
        }
    }
    out.flush();
    return status;
}

int runDemo(const CommandLine& line)
{
    const auto module = loadModule(modulePath(line.module));
    interruption::install();
    const RenderSettings settings = [&] {
        RenderSettings s = demoSettings();
        s.trace = line.trace;
        return s;
    }();
    auto source = demoSignal();
    std::ostream& out = messages(line.demoOutput);
    out << demoDescription() << "\n\n";
    const RenderContext context{*module, settings, tracer(line.trace, "", out), warner(""), nullptr};
    const RenderReport report = render(*source, line.demoOutput, context);
    printReport(out, report);
    out << "\nwrote " << outputName(line.demoOutput) << '\n';
    return kExitSuccess;
}

int runInfo(const CommandLine& line)
{
    const auto module = loadModule(modulePath(line.module));
    printInfo(std::cout, *module, line.info, tracer(line.trace, "", std::cout), warner(""));
    return kExitSuccess;
}

// --version: this program's version, compiled in from the project version, and the version that the module it
// loads carries in its version note (the module's three exports report no version).
struct VersionRequest {};

int runVersion(const CommandLine& line)
{
    std::cout << "vorlanix-host " VORLANIX_VERSION "\n" << std::flush;
    const auto module = loadModule(modulePath(line.module));
    const auto version = loadedModuleVersion(reinterpret_cast<const void*>(module->loadEffect));
    if (version) {
        std::cout << "module " << *version << " (" << module->path() << ")\n";
    } else {
        std::cout << "module of unknown version (" << module->path() << " carries no version note)\n";
    }
    return kExitSuccess;
}

int run(int argc, char** argv)
{
    CommandLine line;
    CLI::App app{"vorlanix-host: renders audio files through the Vorlanix multichannel gain effect,\n"
                 "loaded as a host loads it.",
                 "vorlanix-host"};
    app.footer(kExitCodes);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--module", line.module, "the effect module to load (default: $VORLANIX_MODULE, else "
                                            "vorlanix.so next to this program, else the installed one)")
        ->type_name("PATH");
    app.add_flag("--trace", line.trace, "print every message the effect sends to the host, as it sends it");
    // After --module, whose value is then already stored when this runs.
    app.add_flag_callback("--version", [] { throw VersionRequest{}; },
                          "print the version of this program and of the module it loads, and exit");

    CLI::App* demo = app.add_subcommand("demo", "render a synthesised 4-channel test signal with an example "
                                                "setting and write it as a WAV file");
    demo->add_option("OUT", line.demoOutput, "the WAV file to write (-: standard output)")->capture_default_str();

    CLI::App* render = app.add_subcommand("render", "render audio files through the effect");
    render->add_option("IN", line.inputs, "input audio files (any format libsndfile reads; -: standard input)")
        ->required();
    render->add_option("-o,--output", line.output,
                       "the output file, for one input (format from its extension: .wav .flac .ogg .opus .mp3 ...; "
                       "none: the input's; -: standard output, in a format that streams: WAV, AU, FLAC, Ogg Vorbis, "
                       "Opus or MP3; the report then goes to standard error)")
        ->type_name("OUT");
    render->add_flag("-n,--no-clobber", line.settings.noClobber, "refuse to replace an output that exists");
    render->add_option("-d,--directory", line.directory, "write each output under its input's name into DIR")
        ->type_name("DIR");
    render->add_option("--gain", line.gains,
                       "one CH=VALUE per --gain (repeat the option for more): CH a channel number (0, 1, ...) "
                       "or 'all'; VALUE a decimal factor (0.5, -1 inverts) or decibels (-6dB), within the range "
                       "the effect registers")
        ->type_name("CH=VALUE")
        ->allow_extra_args(false);
    render->add_option("--couple", line.couple, "couple every channel to the gain of channel CH")->type_name("CH");
    render->add_flag("--bypass", line.settings.bypass, "bypass the gains (unity gain)");
    render->add_flag("--mute", line.settings.mute, "mute the outputs (the effect mutes native pins only)");
    render->add_option("--repeat", line.settings.repetitions,
                       "send every channel to R outputs (the effect allows at most 64 outputs)")
        ->type_name("R")
        ->capture_default_str();
    render->add_option("--block", line.settings.block,
                       "block length: the host's answer for the default format (1 to " + std::to_string(kMaxBlock) +
                           ")")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxBlock))
        ->capture_default_str();
    render->add_option("--pins", line.pins,
                       "sample encoding of the pins; integer encodings carry the file's integer samples "
                       "unscaled (refused for files of real samples)")
        ->check(CLI::IsMember(encodingNames()))
        ->capture_default_str();
    render->add_option("--subtype", line.subtype,
                       "sample format of the output (default: the input's, else one the output's format holds: "
                       "its codec, or the input's width; 16-bit for lossy inputs)")
        ->check(CLI::IsMember(subtypeNames()));
    render->add_flag("--dither", line.settings.dither,
                     "add triangular (TPDF) dither of one step of the output's width where reals become "
                     "integers (fixed seed: the same render every time)");
    render->add_option("--jobs", line.jobs, "render N files at once, one effect instance per file")
        ->type_name("N")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();

    render->footer(
        "Samples: native, float32 and float64 pins carry libsndfile's normalised reals (1.0 = full scale). Into an\n"
        "integer output they are scaled by 2^(bits-1), clipped at full scale and rounded to nearest, ties to even,\n"
        "alike in every container (--dither adds TPDF dither first); clipped samples are counted in a warning.\n"
        "Integer pins carry the file's integers unscaled at the pin's width (int32: 32-bit, int16: 16-bit, int8:\n"
        "the top 8 bits), so the effect's truncation and wrap-around reach the output, which is written at the\n"
        "same width; they are refused for an input or output of real samples (float, double, lossy codecs).\n"
        "A file cut short is rendered as far as it goes, with a warning of the frames its header promised.\n"
        "Channels are numbered from 0, as the effect's pins are: output k carries channel k % C, repetition k / C.\n"
        "A WAV output of more than 4 GiB is written as RF64 (one read from a pipe, whose length is not known\n"
        "beforehand, as RF64 that becomes WAV if it fits); an AIFF or AU output past 4 GiB is refused.\n\n" +
        std::string(kExitCodes));

    CLI::App* info = app.add_subcommand("info", "show the module's name and defaults, the registered "
                                                "properties, the pin names and the default pin format");
    info->add_option("--channels", line.info.channels, "channel count of the layout shown")->capture_default_str();
    info->add_option("--repeat", line.info.repetitions, "repetitions of the layout shown")->capture_default_str();
    info->add_option("--block", line.info.block,
                     "the host's answer for the default format (1 to " + std::to_string(kMaxBlock) + ")")
        ->check(CLI::Range(1, kMaxBlock))
        ->capture_default_str();

    bool versionRequested = false;
    try {
        app.parse(argc, argv);
    } catch (const VersionRequest&) {
        versionRequested = true;
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        for (char& c : message) {
            if (c == '\n') c = ' ';
        }
        printError(message + " (see --help)");
        return kExitUsage;
    }

    try {
        if (versionRequested) return runVersion(line);
        if (demo->parsed()) return runDemo(line);
        if (render->parsed()) return runRender(line);
        return runInfo(line);
    } catch (const ToolError& error) {
        printError(error.what());
        return error.exitCode();
    } catch (const std::exception& error) {
        printError(error.what());
        return kExitInternal;
    }
}

}  // namespace
}  // namespace vorlanix::tool

int main(int argc, char** argv)
{
    // A closed standard output (| head) must not end a render halfway and leave its temporary file:
    // writes to it fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    return vorlanix::tool::run(argc, argv);
}
