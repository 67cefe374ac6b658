// The effect in real time: a JACK client whose ports are the effect's pins, the effect run on every
// period, changes that reach the audio thread through a lock-free queue, and reconfigurations made off the
// audio thread while it outputs silence.
//
// The audio thread reads one immutable layout per period (ports, pin records, the buffers of native pins),
// found through an atomic pointer. A reconfiguration publishes a silent copy of the layout, waits only until
// the period that may still use the old one has ended (never for a period to begin), calls the effect and
// JACK (both may allocate), then publishes the new layout and retires the silent one. So Process never runs
// while the effect is being reconfigured, and the audio thread never waits.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/PinFormat.h"
#include "host/PropertyId.h"
#include "hosting/Module.h"
#include "tools/live/Commands.h"
#include "tools/live/LiveHost.h"
#include "tools/live/SpscQueue.h"

namespace vorlanix::live {

// A failure to reach or use the server, with its one-line message.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LiveSetup {
    int channels = 2;
    int repetitions = 1;
    std::string name = "vorlanix";        // the client's name; JACK makes it unique if it is taken
    std::vector<std::string> connectIn;   // input port i from connectIn[i]
    std::vector<std::string> connectOut;  // output port k to connectOut[k]
    LivePins pins = LivePins::Float32;
};

struct LiveStatus {
    std::vector<std::string> outputs;  // the output ports' short names
    std::vector<float> peaks;          // per output: the largest magnitude since the last status
    std::vector<float> runPeaks;       // per output: the largest magnitude since the start
    float load = 0.0f;                 // the server's DSP load, percent
    std::uint64_t xruns = 0;
    std::uint64_t periods = 0;         // periods the effect ran
    std::uint64_t silentPeriods = 0;   // periods of silence during reconfigurations
    double effectShare = 0.0;          // mean time of Process over the period's duration
    double effectShareMost = 0.0;      // the longest Process over the period's duration
    std::uint32_t frames = 0;          // the period
    std::uint32_t sampleRate = 0;
    std::uint64_t droppedMessages = 0; // host messages that found the trace ring full
};

// One status line: "peak Gain[0] -6.0 dBFS, ...; load 1.2 %; xruns 0; ...".
std::string statusLine(const LiveStatus& status);

class LiveEngine {
public:
    // Opens the client (never starting a server), sets the effect up, registers and connects the ports and
    // activates. `onShutdown` is called on a thread of JACK's when the server stops or drops the client.
    // Throws ServerError, hosting::ModuleError, or CommandError for a setup the effect does not take.
    LiveEngine(const hosting::Module& module, const LiveSetup& setup, std::function<void()> onShutdown);
    ~LiveEngine();  // deactivates (disconnecting every port) and closes the client, then unloads the effect
    LiveEngine(const LiveEngine&) = delete;
    LiveEngine& operator=(const LiveEngine&) = delete;

    // [main-thread] Queues a change for the start of the next period; false if the queue is full.
    bool send(const Change& change) { return changes_.push(change); }

    // [main-thread] Rebuilds for R repetitions (output ports added or removed) or another pin encoding.
    void reconfigure(int repetitions, LivePins pins);

    // [main-thread] The levels, load and counters, and the peaks since the last call restarted.
    LiveStatus status();

    bool serverStopped() const { return stopped_.load(); }
    std::string stopReason() const;

    std::string clientName() const;
    int channels() const { return channels_; }
    int repetitions() const;  // [any thread]
    LivePins pins() const;    // [any thread]
    std::vector<std::string> outputNames() const;
    jack_client_t* client() const { return client_; }
    LiveHost& host() { return *host_; }

    // [audio-thread] One period; JACK's process callback.
    int cycle(jack_nframes_t frames);

private:
    struct Layout;

    std::unique_ptr<Layout> makeLayout(bool processing) const;
    void publish(std::unique_ptr<Layout> layout);  // makes it current and waits until the old one is unused
    void rebuild(int repetitions, LivePins pins, std::uint32_t frames);  // with reconfigureMutex_ held
    void registerOutputs(int count);
    void applyPinFormat(std::uint32_t frames);
    void apply(const Change& change);  // [audio-thread]
    void silence(const Layout& layout, jack_nframes_t frames);  // [audio-thread]
    static int onBufferSize(jack_nframes_t frames, void* self);
    static int onXrun(void* self);
    static void onShutdown(jack_status_t code, const char* reason, void* self);

    jack_client_t* client_ = nullptr;
    std::unique_ptr<LiveHost> host_;
    std::function<void()> shutdownNotice_;
    int channels_ = 0;
    int repetitions_ = 0;
    LivePins pins_ = LivePins::Float32;
    std::uint32_t frames_ = 0;
    std::uint32_t sampleRate_ = 0;
    int coupledChannel_ = -1;  // [audio-thread] the channel every channel is coupled to, or -1
    std::vector<jack_port_t*> inputs_, outputs_;  // registered ports; changed with reconfigureMutex_ held
    std::vector<std::string> outputNames_;
    mutable std::mutex reconfigureMutex_;

    std::atomic<Layout*> current_{nullptr};
    std::atomic<Layout*> inUse_{nullptr};  // the layout of the period that runs now, or null
    std::vector<std::unique_ptr<Layout>> layouts_;  // every layout not yet retired, with reconfigureMutex_ held
    SpscQueue<Change> changes_{256};

    std::array<std::atomic<float>, kMaxChannels> peaks_{};     // since the last status
    std::array<std::atomic<float>, kMaxChannels> runPeaks_{};  // since the start
    std::atomic<std::uint64_t> xruns_{0}, periods_{0}, silentPeriods_{0};
    std::atomic<std::uint64_t> effectNanoseconds_{0}, effectMostNanoseconds_{0};
    std::atomic<bool> stopped_{false};
    mutable std::mutex reasonMutex_;
    std::string stopReason_;
};

}  // namespace vorlanix::live
