/*
 * Runs the effect live between JACK ports and carries out commands until quit, a signal or a
 * server stop. runLive checks the request, loads the module, opens the optional OSC socket and
 * starts the engine, then sits in one poll loop over a wake-up pipe, the OSC socket and standard
 * input. Command lines from both sources go through perform on that one thread, so commands never
 * overlap. Signals and the engine's wake callback only write a byte to the pipe; the loop then
 * tests the flags itself. The engine must end before the pipe it wakes, and the trace printer
 * before the engine it drains.
 */
#include "tools/app/LiveCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "host/PropertyId.h"
#include "hosting/TraceFormatter.h"
#include "tools/app/Info.h"
#include "tools/app/ModuleLocation.h"
#include "tools/app/Progress.h"
#include "tools/live/OscControl.h"
#include "tools/render/Settings.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

using live::Command;
using live::CommandError;
using live::LiveEngine;

// The write end of the pipe that wakes the command loop: a signal, or the server stopping.
std::atomic<int> wakeDescriptor{-1};
// The signal that asked for the end, 0 until one arrives. Nothing here sets it back, so a signal
// during start-up still ends the loop at its first test.
std::atomic<int> signalReceived{0};

// Called from a signal handler and handed to the engine as its callback, so it is limited to an
// atomic load and write(), with no lock or allocation. The result of write is ignored: if the pipe
// is full, a byte is already waiting and the loop will wake anyway.
void wake()
{
    const int descriptor = wakeDescriptor.load();
    if (descriptor >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(descriptor, &byte, 1);
    }
}

void onSignal(int number)
{
    // The number is stored before the byte is written, so the loop finds it set once the pipe has
    // woken it.
    signalReceived.store(number);
    wake();
}

// The pipe and the handlers, for as long as the command runs; a second signal ends the program at once.
class Wakeup {
public:
    Wakeup()
    {
        // Both ends are non-blocking: clear() relies on read failing once the pipe is empty, and a
        // write from a handler must not wait on a full pipe.
        if (::pipe2(descriptors_, O_CLOEXEC | O_NONBLOCK) != 0) throw ToolError(kExitInternal, "no pipe for the command loop");
        // Set before the handlers are installed, so that the first signal already finds a
        // descriptor to write to.
        wakeDescriptor.store(descriptors_[1]);
        struct sigaction action {};
        action.sa_handler = onSignal;
        // SA_RESETHAND puts the default action back on the first delivery, which is why a second
        // signal of the same kind kills the process. SA_RESTART resumes interrupted reads, but
        // poll still returns with EINTR.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, &previous_[index(number)]);
    }
    ~Wakeup()
    {
        // Handlers go back first, then the descriptor is withdrawn, and only then are the ends
        // closed. In another order a late signal could write to a closed descriptor, or to one
        // whose number has been reused.
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &previous_[index(number)], nullptr);
        wakeDescriptor.store(-1);
        ::close(descriptors_[0]);
        ::close(descriptors_[1]);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int readEnd() const { return descriptors_[0]; }
    void clear() const
    {
        // Takes out however many bytes have piled up, since several wake-ups count as one. A byte
        // left behind would make the next poll return at once.
        char bytes[64];
        while (::read(descriptors_[0], bytes, sizeof bytes) > 0) {
        }
    }

private:
    // The slot in previous_ for each handled signal: SIGINT 0, SIGTERM 1, SIGHUP 2. A further
    // signal would need its own slot and a larger array, as it would otherwise share SIGHUP's.
    static int index(int number) { return number == SIGINT ? 0 : number == SIGTERM ? 1 : 2; }
    int descriptors_[2] = {-1, -1};
    struct sigaction previous_[3] {};
};

// One line at a time on standard output and error, under the terminal's one lock.
void answer(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(consoleMutex());
    // std::endl flushes, so an answer reaches a program reading through a pipe at once instead of
    // staying in the buffer.
    std::cout << line << std::endl;
}

void note(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(consoleMutex());
    std::cerr << line << std::endl;
}

// The messages the effect sends: printed as traces by their own thread, so that the audio thread only
// copies them into the ring.
class TracePrinter {
public:
    TracePrinter(live::LiveHost& host, bool trace) : host_(host), trace_(trace), thread_([this] { run(); }) {}
    ~TracePrinter()
    {
        // The order matters: the thread is joined before the last drain, so the two never take
        // messages at the same time, and what arrived during the final sleep is still printed.
        stop_.store(true);
        thread_.join();
        drain();
    }
    TracePrinter(const TracePrinter&) = delete;
    TracePrinter& operator=(const TracePrinter&) = delete;

private:
    void run()
    {
        while (!stop_.load()) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void drain()
    {
        // Messages are taken out even when tracing is off; they are then dropped, which keeps the
        // ring from filling up.
        host_.drain([this](const hosting::Message& message, std::int32_t answered) {
            if (trace_) note("trace: " + hosting::formatMessage(message, answered));
        });
    }

    live::LiveHost& host_;
    bool trace_;
    std::atomic<bool> stop_{false};
    // Declared last because members are initialised in this order: run() starts at once and reads
    // host_, trace_ and stop_.
    std::thread thread_;
};

// What one command does, and its one line of answer (empty for a blank line or a comment).
struct Outcome {
    std::string answer;
    bool quit = false;
};

// Turns a line into an action and an answer without printing, so that standard input and OSC can
// each deliver the answer their own way. Parse errors, a refused change and a failed
// reconfiguration come back as "error: " text and leave the loop running.
Outcome perform(LiveEngine& engine, const std::string& line, const live::CommandLimits& limits)
{
    Command command;
    try {
        command = live::parseCommand(line, limits);
    } catch (const CommandError& error) {
        return {std::string("error: ") + error.what()};
    }
    switch (command.kind) {
    case Command::Nothing: return {};
    case Command::Quit: return {"ok quit", true};
    case Command::Help: return {live::commandSummary()};
    case Command::Status: return {"status: " + live::statusLine(engine.status())};
    case Command::Apply: {
        // A change is handed over to the audio thread rather than applied here. When send refuses
        // it, the change is not kept for later; the user has to repeat the command.
        if (!engine.send(command.change)) {
            return {"error: " + command.description + ": too many changes waiting for the audio thread; try again"};
        }
        std::string reply = "ok " + command.description;
        if (command.change.kind == live::Change::Mute && command.change.on && engine.pins() != live::LivePins::Native) {
            reply += " (the effect silences native pins only: the float32 outputs carry the gained signal)";
        }
        return {reply};
    }
    case Command::Repeat:
    case Command::Pins: {
        // Each of the two commands changes one setting and passes the engine's current value for
        // the other, so "repeat" keeps the pins and "pins" keeps the repetitions.
        const int repetitions = command.kind == Command::Repeat ? command.repetitions : engine.repetitions();
        const live::LivePins pins = command.kind == Command::Pins ? command.pins : engine.pins();
        try {
            engine.reconfigure(repetitions, pins);
        } catch (const std::exception& error) {
            return {"error: " + command.description + ": " + error.what()};
        }
        // The counts are read back from the engine after the change: 2 channels with 3 repetitions
        // are reported as 6 outputs.
        return {"ok " + command.description + ": " + std::to_string(engine.channels() * engine.repetitions()) +
                " outputs, " + live::pinsName(engine.pins()) + " pins"};
    }
    }
    return {};
}

// A line from standard input, answered on standard output; false for quit.
bool performLine(LiveEngine& engine, const std::string& line, const live::CommandLimits& limits)
{
    const Outcome outcome = perform(engine, line, limits);
    if (!outcome.answer.empty()) answer(outcome.answer);
    return !outcome.quit;
}

// Builds the limits the parser checks commands against. When the fresh effect registers no range
// for the gain property, the minimum and maximum keep the defaults of CommandLimits.
live::CommandLimits limitsFor(const hosting::Module& module, int channels)
{
    live::CommandLimits limits;
    limits.channels = channels;
    limits.parseGain = [](const std::string& text) {
        try {
            // The gain goes through the same parser as the --gain option, which expects
            // CHANNEL=VALUE; channel 0 is a placeholder, and only value and decibels are used.
            const GainSetting gain = parseGain("0=" + text);
            return live::GainValue{gain.value, gain.decibels};
        } catch (const ToolError& error) {
            // The reason without the option's own words ("--gain 0=VALUE: ").
            const std::string message = error.what();
            // Cuts after the first ": ", so "--gain 0=VALUE: reason" becomes "reason"; a message
            // without one is passed on whole. It is rethrown as CommandError, the type perform
            // catches around parsing.
            const auto colon = message.find(": ");
            throw CommandError(colon == std::string::npos ? message : message.substr(colon + 2));
        }
    };
    if (const auto range = registeredRange(module, kPropertyGainValue)) {
        limits.gainMinimum = range->minimum;
        limits.gainMaximum = range->maximum;
    }
    return limits;
}

}  // namespace

int runLive(const LiveRequest& request)
{
    const live::LiveSetup& setup = request.setup;
    // Integer division, so a partial repetition does not count: with 64 outputs at most, 6
    // channels allow 10 repetitions, which use 60. setup.channels must be at least 1 here, as it
    // is the divisor.
    const int most = kMaxChannels / setup.channels;
    if (setup.repetitions < 1 || setup.repetitions > most) {
        throw ToolError(kExitUsage, "--repeat " + std::to_string(setup.repetitions) + ": " +
                                        std::to_string(setup.channels) + " channels take 1 to " +
                                        std::to_string(most) + " repetitions (at most 64 outputs)");
    }
    // Only a surplus of port names is refused; naming fewer ports than there are channels is
    // accepted.
    const auto tooMany = [](const std::vector<std::string>& ports, int count, const char* option, const char* what) {
        if (static_cast<int>(ports.size()) > count) {
            throw ToolError(kExitUsage, std::string(option) + " names " + std::to_string(ports.size()) + " ports for " +
                                            std::to_string(count) + " " + what);
        }
    };
    tooMany(setup.connectIn, setup.channels, "--connect-in", "inputs");
    tooMany(setup.connectOut, setup.channels * setup.repetitions, "--connect-out", "outputs");

    const auto module = loadModule(modulePath(request.module));
    const live::CommandLimits limits = limitsFor(*module, setup.channels);

    std::unique_ptr<live::OscControl> osc;
    try {
        // Opened before the engine, so a port that cannot be used ends the command before the
        // engine starts. Without --osc the pointer stays null and the loop polls descriptor -1
        // instead.
        if (request.oscPort) osc = std::make_unique<live::OscControl>(*request.oscPort);
    } catch (const CommandError& error) {
        throw ToolError(kExitUsage, error.what());
    }
    // Declared before the engine, so that on every way out, exceptions included, the engine is
    // destroyed while the pipe its callback writes to is still open.
    Wakeup wakeup;
    std::unique_ptr<LiveEngine> engine;
    try {
        // Each kind of start-up failure gets its own exit status: the server, the request or the
        // module. Other exceptions pass through unchanged.
        engine = std::make_unique<LiveEngine>(*module, setup, wake);
    } catch (const live::ServerError& error) {
        throw ToolError(kExitServer, error.what());
    } catch (const CommandError& error) {
        throw ToolError(kExitUsage, error.what());
    } catch (const hosting::ModuleError& error) {
        throw ToolError(kExitModule, error.what());
    }
    std::string layout = std::to_string(setup.channels) + (setup.channels == 1 ? " input, " : " inputs, ") +
                         std::to_string(setup.channels * engine->repetitions()) + " outputs";
    const live::LiveStatus initial = engine->status();
    note("live: client " + engine->clientName() + ", " + layout + ", " + live::pinsName(engine->pins()) + " pins, " +
         std::to_string(initial.frames) + " frames at " + std::to_string(initial.sampleRate) +
         " Hz; commands on standard input" +
         (osc ? " and over OSC at osc.udp://127.0.0.1:" + std::to_string(osc->port()) + "/vorlanix/" : std::string()) +
         " (help lists them)");

    bool quit = false;
    {
        // Lives in its own scope so that its thread is joined, and the remaining messages printed,
        // before the engine is reset below.
        TracePrinter printer(engine->host(), request.trace);
        std::string pending;
        bool inputOpen = true;
        while (!quit && signalReceived.load() == 0 && !engine->serverStopped()) {
            // poll ignores entries with a negative descriptor and leaves their revents at 0, so a
            // missing OSC socket or a closed input needs no separate case.
            pollfd watched[3] = {{wakeup.readEnd(), POLLIN, 0},
                                 {osc ? osc->descriptor() : -1, POLLIN, 0},
                                 {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
            // The timeout makes the loop test its conditions at least once a second, even without
            // a wake-up. EINTR is no failure: revents are still 0, so the pass falls through to
            // the loop test, which sees the signal.
            if (::poll(watched, 3, 1000) < 0 && errno != EINTR) break;
            // Emptied before the loop condition is tested again: a wake-up that comes later leaves
            // a new byte, and the next poll returns at once.
            wakeup.clear();
            if ((watched[1].revents & POLLIN) != 0) {
                // Takes every packet already waiting, until receive has none or a command quits. A
                // malformed packet is answered with its error and does not stop the rest.
                while (!quit) {
                    const auto received = osc->receive();
                    if (!received) break;
                    if (!received->error.empty()) {
                        osc->reply(*received, "error: " + received->error);
                        continue;
                    }
                    const Outcome outcome = perform(*engine, received->line, limits);
                    if (!outcome.answer.empty()) osc->reply(*received, outcome.answer);
                    quit = outcome.quit;
                }
            }
            // A closed pipe can report POLLHUP without POLLIN. It must reach the read below, which
            // then returns 0 and marks the input closed; otherwise poll would keep returning at
            // once.
            if (quit || !inputOpen || (watched[2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char bytes[4096];
            const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (count <= 0) {
                if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                inputOpen = false;  // no more commands: play on until a signal or the server ends it
                // A last line without a newline still counts: "quit" followed by the end of input
                // ends the run.
                if (!pending.empty()) quit = !performLine(*engine, pending, limits);
                pending.clear();
                continue;
            }
            pending.append(bytes, static_cast<std::size_t>(count));
            // A read can hold several lines or part of one. From "help\nsta", "help" is performed
            // and "sta" waits in pending for the next read. After quit, the remaining lines are
            // not performed.
            for (std::size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                quit = !performLine(*engine, line, limits);
            }
        }
    }

    if (engine->serverStopped()) {
        // The reason is copied out before the reset, since the engine that supplies it is gone
        // afterwards.
        const std::string reason = engine->stopReason();
        engine.reset();
        throw ToolError(kExitServer, "the JACK server stopped" + (reason.empty() ? std::string() : " (" + reason + ")"));
    }
    // Read while the engine still exists, for the closing summary.
    live::LiveStatus final = engine->status();
    final.peaks = final.runPeaks;  // the whole run's
    note("live: " + live::statusLine(final));
    engine.reset();
    return kExitSuccess;
}

}  // namespace vorlanix::tool
