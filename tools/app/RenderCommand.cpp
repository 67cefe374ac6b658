// `render`: the jobs planned from the request, run on worker threads with progress lines, then reported.
#include "tools/app/RenderCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "host/PropertyId.h"
#include "tools/app/Console.h"
#include "tools/app/Info.h"
#include "tools/app/ModuleLocation.h"
#include "tools/app/Progress.h"
#include "tools/audio/Formats.h"
#include "tools/audio/OutputFormat.h"
#include "tools/audio/Source.h"
#include "tools/render/LoudnessReport.h"
#include "tools/render/Measure.h"
#include "tools/render/Render.h"
#include "tools/system/Interruption.h"
#include "tools/system/OutputFile.h"
#include "tools/system/Processors.h"
#include "tools/system/StandardOutput.h"
#include "tools/system/StandardStreams.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

// One input's whole passage through the command: planJobs fills the paths, planNormalizing the
// measurement, decision and gains, and a worker the report or the error. The vector of jobs keeps
// its size once planned, so pointers into a job stay valid until the reports are printed.
struct Job {
    std::string input;
    std::filesystem::path output;
    std::optional<RenderReport> report;
    std::optional<ToolError> error;
    // With --normalize: the input as the measuring pass found it, and the gains that reach the target.
    std::optional<SourceLoudness> measured;
    std::optional<RenderReport::Normalizing> normalizing;
    std::vector<GainSetting> gains;
};

// How far a job has got, for the progress lines; written by its worker, read by the main thread.
struct JobProgress {
    enum State { Waiting, Running, Finished };
    // Atomic members make the struct neither copyable nor movable, so the vector holding it is
    // created at its full length and never grown.
    std::atomic<int> state{Waiting};
    std::atomic<std::int64_t> frames{0};
    std::atomic<std::chrono::steady_clock::rep> started{0};  // steady clock, once running
    std::int64_t total = -1;                                // from the header; -1 when not known
};

std::vector<Job> planJobs(const RenderRequest& request)
{
    // Equal emptiness means that both were given or neither was, so one comparison refuses both
    // cases.
    if (request.output.empty() == request.directory.empty()) {
        throw ToolError(kExitUsage, "render needs exactly one of -o OUT (one input) and -d DIR");
    }
    if (!request.output.empty() && request.inputs.size() != 1) {
        throw ToolError(kExitUsage, "-o names one output; use -d DIR for " + std::to_string(request.inputs.size()) +
                                        " inputs");
    }
    if (!request.directory.empty() && std::count(request.inputs.begin(), request.inputs.end(), kStandardStream) > 0) {
        throw ToolError(kExitUsage, "standard input (-) has no name to write under in -d DIR; use -o OUT");
    }
    if (!request.directory.empty()) {
        std::error_code error;
        // The overload taking an error code reports a failure through the returned type instead of
        // throwing. It follows symbolic links, so a link to a directory is accepted.
        const auto status = std::filesystem::status(request.directory, error);
        if (status.type() == std::filesystem::file_type::not_found) {
            throw ToolError(kExitOutput, "output directory " + request.directory + " does not exist");
        }
        if (status.type() != std::filesystem::file_type::directory) {
            throw ToolError(kExitOutput, "-d " + request.directory +
                                             ": not a directory; -d names a directory for the outputs (-o OUT "
                                             "names one output file)");
        }
    }
    // The type carries its leading dot, as the substr(1) in the message and replace_extension
    // show. With type ".flac" and output "a.wav", the message proposes "a.flac".
    const std::string& type = request.settings.type;
    if (!type.empty() && !request.output.empty() && request.output != kStandardStream) {
        const std::string extension = std::filesystem::path(request.output).extension().string();
        if (!extension.empty() && !sameFormat(extension, type)) {
            throw ToolError(kExitUsage, "-t " + type.substr(1) + " names another format than the output's extension " +
                                            extension + "; an extension means its format: drop -t or name the "
                                            "output " + std::filesystem::path(request.output).stem().string() + type);
        }
    }
    std::vector<Job> jobs;
    std::set<std::string> targets;
    for (const auto& input : request.inputs) {
        Job job;
        job.input = input;
        // With -d out, the input "in/a.wav" goes to "out/a.wav": only the file name is kept, so
        // inputs from different directories can meet on one target, which the set below detects.
        job.output = request.output.empty() ? std::filesystem::path(request.directory) /
                                               std::filesystem::path(input).filename()
                                         : std::filesystem::path(request.output);
        // In a directory, an output of another format than its input's takes that format's extension.
        if (request.output.empty() && !type.empty()) job.output.replace_extension(type);
        // Compared after the extension is replaced, so "a.wav" and "a.aif" collide under type
        // ".flac". The absolute, normalised form makes "out/x.wav" and "out/./x.wav" equal, and
        // being purely lexical it works for targets that do not exist yet.
        if (!targets.insert(std::filesystem::absolute(job.output).lexically_normal().string()).second) {
            throw ToolError(kExitUsage, "two inputs would be written to " + job.output.string());
        }
        // Checked against all inputs and not just the job's own, since one job's output could
        // otherwise replace a file that another job has still to read.
        refuseOutputNamingInput(job.output, request.inputs);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Refuses (usage) a gain outside the range the effect registers for its value.
void checkGainRange(const ModuleProfile& profile, const std::vector<GainSetting>& gains)
{
    const auto* range = profile.find(property::kGainValue);
    // Without a registered range, or with either bound missing, nothing is checked here. Both
    // bounds themselves are allowed.
    if (range == nullptr || !range->minimum || !range->maximum) return;
    for (const auto& gain : gains) {
        if (gain.value < *range->minimum || gain.value > *range->maximum) {
            throw ToolError(kExitUsage, "--gain " + gain.text + ": outside the range of " + range->name + ", " +
                                            rangeNumber(*range->minimum) + " to " + rangeNumber(*range->maximum) +
                                            (gain.decibels ? " (dB)" : ""));
        }
    }
}

// A gain of `decibels` on every channel, under the user's --gain settings, each of which it multiplies.
std::vector<GainSetting> withNormalizingGain(const std::vector<GainSetting>& gains, double decibels)
{
    char text[48];
    // This text stands in for what a user would have typed, so that checkGainRange can name the
    // gain in its message; snprintf cuts it to the buffer rather than overrunning it.
    std::snprintf(text, sizeof text, "all=%+.2fdB (the normalising gain)", decibels);
    std::vector<GainSetting> combined{GainSetting{GainSetting::kAllChannels, decibels, true, text}};
    for (GainSetting gain : gains) {
        // Decibels add where factors multiply. With a normalising gain of -6.02 dB, a user's +3 dB
        // becomes -3.02 dB, and a factor of 2.0 becomes about 1.0, as 10^(-6.02/20) is about 0.5.
        if (gain.decibels) gain.value += decibels;
        else gain.value *= std::pow(10.0, decibels / 20.0);
        gain.text += " after the normalising gain";
        combined.push_back(gain);
    }
    return combined;
}

// Whether an output's samples clip at full scale (integers, and the lossy codecs' encoders).
bool clipsAtFullScale(const RenderSettings& settings, const Job& job)
{
    // Opened only for its header: the output's format depends on the input's format, channels and
    // rate. Two channels with three repetitions, for example, ask for a format that takes six.
    FileSource source(job.input);
    const StreamInfo& info = source.info();
    const int repetitions = settings.repetitions.value_or(1);
    const int format = outputFormat(job.output, settings.type, info.format, settings.subtype, info.channels * repetitions,
                                    info.sampleRate, repetitions == 1)
                           .format;
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
}

// What `measure` gives of `input`, measured on a thread of its own while this one draws the progress lines
// (on a terminal), as the render's are drawn; its error, if any, thrown here. `index`: the files measured
// before this one.
template <class Measure>
SourceLoudness measuredWithProgress(const std::string& input, Progress& lines, std::size_t index, Measure measure)
{
    std::atomic<std::int64_t> frames{0};
    const std::int64_t total = framesOfFile(input).value_or(-1);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<SourceLoudness> measured;
    std::exception_ptr error;
    std::thread measuring([&] {
        try {
            measured = measure(frames);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is kept here
            // and thrown again by the caller's thread after the join.
            error = std::current_exception();
        }
        // The flag changes under the mutex so that the waiting thread cannot test it, miss the
        // notification and then sleep through its whole interval.
        const std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_one();
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string name = std::filesystem::path(input).filename().string();
    std::unique_lock<std::mutex> lock(mutex);
    // The lines are drawn once before the first wait, so even a short file shows up. The mutex is
    // released while drawing, so that a slow terminal does not hold up the measuring thread's last
    // step.
    do {
        lock.unlock();
        lines.update({{name, frames.load(), total, std::chrono::steady_clock::now() - started}}, index);
        // Redraws about every 100 ms, but wakes at once when the measuring ends.
        lock.lock();
    } while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; }));
    lock.unlock();
    // The thread writes to this function's locals by reference, so it must have ended before any
    // of them is read for the result or destroyed.
    measuring.join();
    if (error) std::rethrow_exception(error);
    return std::move(*measured);
}

// --normalize: each input measured, then the gain for each (or, with --album, one for all from their joint
// loudness) that reaches the target without passing the ceiling.
void planNormalizing(const RenderRequest& request, const RenderSettings& settings, const ModuleProfile& profile,
                     std::vector<Job>& jobs)
{
    // The caller must have checked that a target is set. The refusals below come before the
    // measuring, which reads every input to its end.
    const NormalizeTarget& target = *request.normalize;
    if (settings.bypass || settings.mute) {
        throw ToolError(kExitUsage, std::string("--normalize sets a gain, which --") + (settings.bypass ? "bypass" : "mute") +
                                        " would undo");
    }
    for (const Job& job : jobs) {
        if (job.input == kStandardStream) {
            throw ToolError(kExitUsage, "--normalize reads each input twice (measuring, then rendering); standard "
                                        "input cannot be read twice: save it to a file first");
        }
    }
    const bool threaded = processorsAvailable() >= 2;
    const bool each = settings.loudness == LoudnessScope::Outputs;
    Progress lines(jobs.size(), "measuring");
    // Files are measured one after another, so the index is also the number already done, as the
    // progress lines need it.
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        Job& job = jobs[index];
        job.measured = measuredWithProgress(job.input, lines, index, [&](std::atomic<std::int64_t>& frames) {
            FileSource source(job.input);
            return measureSource(source, each, threaded, &frames);
        });
    }
    std::optional<LoudnessResult> joint;
    // An album of one file needs no joint loudness: it takes the path of a single file, and its
    // report does not call the gain a joint one.
    if (request.album && jobs.size() > 1) {
        std::vector<const LoudnessTap*> taps;
        // The taps remain owned by the jobs' measurements, which is why these are kept until every
        // file has been measured.
        for (const Job& job : jobs) taps.push_back(job.measured->tap.get());
        joint = LoudnessTap::joint(taps);
    }
    // One gain serves the whole album, so a single output that clips decides for all: with two
    // float outputs and one of 16 bits, the joint decision is made as for clipping.
    bool clips = false;
    for (const Job& job : jobs) clips = clips || clipsAtFullScale(settings, job);
    for (Job& job : jobs) {
        const LoudnessResult& measured = joint ? *joint : job.measured->loudness.programme;
        const std::string name = joint ? std::string("the album") : job.input;
        const NormalizeDecision decision =
            decideGain(target, measured, joint ? clips : clipsAtFullScale(settings, job), name);
        job.normalizing = RenderReport::Normalizing{target, decision, joint.has_value()};
        job.gains = withNormalizingGain(settings.gains, decision.gainDb);
        // Checked again although the user's own gains have passed: adding the normalising gain can
        // carry a value that was inside the range past its end.
        checkGainRange(profile, job.gains);
    }
}

}  // namespace

// Mistakes in the paths are found before the module is loaded, and settings are checked before any
// input is measured or rendered. Errors thrown up to the start of the workers stop the whole
// command; later ones belong to a single job and let the others go on.
int runRender(const RenderRequest& request)
{
    std::vector<Job> jobs = planJobs(request);
    const auto module = loadModule(modulePath(request.module));
    const ModuleProfile profile = learnModule(*module, request.settings.block);
    RenderSettings settings = request.settings;
    // Without --pins the module's default format decides, and native pins are used where its flags
    // name no known encoding.
    if (!request.pinsGiven) settings.pins = encodingOf(profile.defaultFormat.typeFlags).value_or(PinEncoding::Native);
    for (const auto& text : request.assignments) settings.assignments.push_back(parseAssignment(profile, text));
    checkSettings(settings, profile);
    checkGainRange(profile, settings.gains);
    std::ostream& out = messages(request.output);
    if (request.album && !request.normalize) throw ToolError(kExitUsage, "--album goes with --normalize");
    if (request.normalize) planNormalizing(request, settings, profile, jobs);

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

    // In place before the first worker starts, since each job asks for a pending interruption
    // before it opens its input.
    interruption::install();
    std::atomic<std::size_t> next{0};
    std::size_t finished = 0;  // guarded by doneMutex
    std::mutex doneMutex;
    std::condition_variable done;
    const bool several = jobs.size() > 1;
    // More threads than files would find nothing to do: eight requested for three inputs gives
    // three.
    const std::size_t threadCount = std::min<std::size_t>(static_cast<std::size_t>(request.jobs), jobs.size());
    // Each render of several at once adds two threads of its own only while the processors have room.
    const bool parallelStages = threadCount * 2 <= processorsAvailable();
    const auto worker = [&] {
        // The atomic increment gives each index to one worker only. With three jobs and two
        // threads, 0, 1 and 2 are rendered, and the values 3 and 4 end the two loops.
        for (std::size_t index = next++; index < jobs.size(); index = next++) {
            Job& job = jobs[index];
            JobProgress& state = progress[index];
            // Stored before the state, so that the main thread, once it sees Running, also finds a
            // valid start time.
            state.started = std::chrono::steady_clock::now().time_since_epoch().count();
            state.state = JobProgress::Running;
            const std::string prefix = several ? job.input + ": " : "";
            const std::string named = job.input == kStandardStream ? std::string("standard input") : job.input;
            try {
                interruption::throwIfRequested();
                FileSource source(job.input);
                // A copy for each job, because normalising changes the gains and perhaps the
                // loudness scope, while the shared settings are read by several threads at once.
                RenderSettings jobSettings = settings;
                RenderContext context{*module, jobSettings, tracer(settings.trace, prefix, out), warner(named + ": "),
                                      &state.frames, parallelStages, &profile};
                if (job.normalizing) {
                    jobSettings.gains = job.gains;
                    if (jobSettings.loudness == LoudnessScope::Off) jobSettings.loudness = LoudnessScope::Programme;
                    context.inputMeasured = &job.measured->loudness;
                }
                job.report = render(source, job.output, context);
                if (job.normalizing) job.report->normalize = job.normalizing;
            } catch (const ToolError& error) {
                job.error = error;
                // Codes from 128 up are the range of an interruption's exit status. They are
                // recorded without a message here, since the interruption is told once, after all
                // workers have ended.
                if (error.exitCode() < 128) printError(error.what());
            } catch (const std::exception& error) {
                // Any other standard exception is confined to its job and counts as an internal
                // error, so the remaining files are still rendered.
                job.error = ToolError(kExitInternal, error.what());
                printError(job.input + ": " + error.what());
            }
            state.state = JobProgress::Finished;
            {
                const std::lock_guard<std::mutex> lock(doneMutex);
                // Failed jobs count as well; otherwise the main thread would wait for them without
                // end.
                ++finished;
            }
            done.notify_one();
        }
    };

    {
        // This scope ends the progress display and joins the workers before any report is written.
        // After the joins, the jobs' reports and errors can be read without a lock.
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
            // Copied while the lock is held, because drawing happens without it and workers may
            // finish jobs meanwhile.
            const std::size_t count = finished;
            lock.unlock();
            lines.update(running, count);
            lock.lock();
        }
        lock.unlock();
        for (auto& thread : threads) thread.join();
    }

    // An interruption outweighs the jobs' results: no report is printed, even for files that were
    // completed. SIGINT, signal 2, gives the status 130.
    if (interruption::requested()) {
        printError(std::string("interrupted by SIG") + sigabbrev_np(interruption::signalNumber()) +
                   "; unfinished outputs were removed");
        return 128 + interruption::signalNumber();
    }
    int status = kExitSuccess;
    bool firstReport = true;
    std::vector<const RenderReport*> reports;
    // Goes through the jobs in the order of the inputs, so the status is that of the first failed
    // input on the command line, not of the one that failed earliest.
    for (const auto& job : jobs) {
        if (job.report) {
            reports.push_back(&*job.report);
            if (request.json) continue;
            if (!firstReport) out << '\n';
            printReport(out, *job.report);
            firstReport = false;
        } else if (status == kExitSuccess && job.error) {
            status = job.error->exitCode();
        }
    }
    // JSON is written once for all reports together, whereas the text reports are printed in the
    // loop, with a blank line between them.
    if (request.json && !reports.empty()) printReportsJson(out, reports);
    for (const auto& job : jobs) {
        if (job.report && job.report->normalize && job.report->normalize->decision.targetOutOfReach) {
            const auto& n = *job.report->normalize;
            warner(job.input + ": ")(describeDecision(n.target, n.decision));
        }
    }
    out.flush();
    // Checked after the flush, since buffered text may fail only then. A render's own failure
    // keeps its status; the lost report decides it only when every render succeeded.
    if (!out) {
        // As GNU tools fail on a full device or a closed pipe: the outputs are written, the report is lost.
        const int error = &out == &std::cout ? standardOutput::error() : 0;
        printError(std::string("cannot write the report to ") +
                   (&out == &std::cout ? "standard output" : "standard error") +
                   (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
        return status == kExitSuccess ? kExitOutput : status;
    }
    return status;
}

}  // namespace vorlanix::tool
