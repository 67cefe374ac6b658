/*
 * Runs an effect as a JACK client. The constructor opens the client, sets the effect up, registers
 * the ports and publishes a Layout before it activates; from then on JACK calls cycle() for each
 * period, which applies the queued changes, hands the port buffers to the effect and measures the
 * peaks. A change of repetitions, pins or period length goes through rebuild(), which first
 * publishes a silent layout, so that the effect is not processing while its properties change.
 * Such rebuilds are serialised by reconfigureMutex_, which cycle() does not take: the audio thread
 * meets the others only through atomics and the queue of changes.
 */
#include "tools/live/LiveEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/ChannelGain.h"
#include "host/ZQEffect.h"
#include "hosting/Slots.h"
#include "tools/live/PortNames.h"

namespace vorlanix::live {

using hosting::callSlot;

// Holds what one period needs, sized in advance so that cycle() resizes nothing on the audio
// thread. After publishing, only the audio thread writes to it: the buffers and the sample counts
// of the records.
struct LiveEngine::Layout {
    bool processing = false;  // false: the outputs carry silence and the effect is not called
    LivePins pins = LivePins::Float32;
    std::uint32_t capacity = 0;  // the most frames a period may have
    std::vector<jack_port_t*> inputs, outputs;
    std::vector<PinFormat> inputRecords, outputRecords;
    // These point into the two record vectors above, so the records must have their full size
    // before the pointers are taken. Shrinking them later is harmless, growing them could move
    // them and leave the pointers dangling.
    std::vector<PinFormat*> inputPointers, outputPointers;
    std::vector<float*> outputBuffers;  // [audio-thread] this period's JACK buffers of the outputs
    std::vector<double> native;         // native pins: (inputs + outputs) × capacity reals
};

namespace {

void quiet(const char*) {}  // libjack's own messages: the tool says what went wrong in one line

// Keeps the larger of `value` and what `peak` holds; the reader may reset it meanwhile.
void raise(std::atomic<float>& peak, float value)
{
    float held = peak.load(std::memory_order_relaxed);
    // A failed exchange loads the present value into `held`, so the test is made again on fresh
    // data. If `held` is 0.3 and the reader resets the peak to 0 before 0.5 is stored, the first
    // exchange fails, `held` becomes 0 and the next one stores 0.5.
    while (value > held && !peak.compare_exchange_weak(held, value, std::memory_order_relaxed)) {
    }
}

float largestMagnitude(const float* samples, jack_nframes_t frames)
{
    float most = 0.0f;
    // A NaN sample is passed over: std::max keeps its first argument when the comparison is false.
    for (jack_nframes_t j = 0; j < frames; ++j) most = std::max(most, std::fabs(samples[j]));
    return most;
}

std::string decibels(float peak)
{
    // Zero has no finite logarithm, and the negated test catches a NaN too. Otherwise 1.0 gives
    // "0.0" and 0.5 gives "-6.0".
    if (!(peak > 0.0f)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
    return text;
}

}  // namespace

std::string statusLine(const LiveStatus& status)
{
    std::string line = "peak";
    // Names and peaks are paired by index, so `peaks` needs an entry for each output; status()
    // fills it that way.
    for (std::size_t k = 0; k < status.outputs.size(); ++k) {
        line += (k == 0 ? " " : ", ") + status.outputs[k] + " " + decibels(status.peaks[k]);
    }
    line += " dBFS";
    char rest[256];
    std::snprintf(rest, sizeof rest,
                  "; load %.1f %%; xruns %llu; effect %.3f %% of the period (most %.3f %%); %u frames at %u Hz",
                  static_cast<double>(status.load), static_cast<unsigned long long>(status.xruns),
                  100.0 * status.effectShare, 100.0 * status.effectShareMost, status.frames, status.sampleRate);
    line += rest;
    if (status.droppedMessages > 0) line += "; " + std::to_string(status.droppedMessages) + " messages not traced";
    return line;
}

LiveEngine::LiveEngine(const hosting::Module& module, const LiveSetup& setup, std::function<void()> onShutdownNotice)
    : shutdownNotice_(std::move(onShutdownNotice)), channels_(setup.channels), pins_(setup.pins)
{
    // JACK's size counts the terminating zero, so a name of exactly that length is already too
    // long; hence >= here and the size less one in the message.
    if (setup.name.empty() || static_cast<int>(setup.name.size()) >= jack_client_name_size()) {
        throw CommandError("--name '" + setup.name + "': a JACK client's name has 1 to " +
                           std::to_string(jack_client_name_size() - 1) + " characters");
    }
    // Set before the client is opened, so that libjack's messages about a failed opening are
    // silenced as well.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    // With JackNoStartServer a missing server makes the call fail instead of starting one, and the
    // status then tells that case from a refusal.
    client_ = jack_client_open(setup.name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
        if ((status & JackServerFailed) != 0) {
            throw ServerError("no JACK server is running: start one, e.g. jackd -d dummy -r 48000 -p 256 (or jackd -d "
                              "alsa), and set JACK_DEFAULT_SERVER for a server of another name");
        }
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
        throw ServerError("the JACK server refused the client '" + setup.name + "' (status " + code + ")");
    }
    // The destructor does not run for an object whose constructor throws, so from here on each
    // failure has to pass through the catch block, which closes the client.
    try {
        sampleRate_ = jack_get_sample_rate(client_);
        frames_ = jack_get_buffer_size(client_);
        host_ = std::make_unique<LiveHost>(module);
        host_->setBlockLength(static_cast<std::int32_t>(frames_));
        ZQEffect* effect = host_->effect();
        std::int32_t value = channels_;
        callSlot<void>(effect, kSlotSetProperty, std::int32_t{kPropertyChannels}, static_cast<void*>(&value), 0);
        value = setup.repetitions;
        callSlot<void>(effect, kSlotSetProperty, std::int32_t{kPropertyRepetitions}, static_cast<void*>(&value), 0);
        // Setting the property returns nothing, so the count is read back: a value other than the
        // one asked for shows that the effect did not take it.
        callSlot<std::int32_t>(effect, kSlotGetProperty, std::int32_t{kPropertyRepetitions}, static_cast<void*>(&value));
        repetitions_ = value;
        if (repetitions_ != setup.repetitions) {
            throw CommandError("--repeat " + std::to_string(setup.repetitions) + ": the effect allows 1 to " +
                               std::to_string(kMaxChannels / channels_) + " for " + std::to_string(channels_) +
                               " channels");
        }
        applyPinFormat(frames_);

        for (int i = 0; i < channels_; ++i) {
            char name[64] = {};
            callSlot<bool>(effect, kSlotGetPinName, std::int32_t{i}, std::int32_t{0}, name);
            const std::string shortName = portName(name);
            jack_port_t* port = jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            if (port == nullptr) throw ServerError("the JACK server refused the input port '" + shortName + "'");
            inputs_.push_back(port);
        }
        registerOutputs(channels_ * repetitions_);
        // Published before activation, so that the first period finds a layout. With no older
        // layout there is nothing to wait for.
        publish(makeLayout(true));

        jack_set_process_callback(
            client_, [](jack_nframes_t frames, void* self) { return static_cast<LiveEngine*>(self)->cycle(frames); },
            this);
        jack_set_buffer_size_callback(client_, &LiveEngine::onBufferSize, this);
        jack_set_xrun_callback(client_, &LiveEngine::onXrun, this);
        jack_on_info_shutdown(client_, &LiveEngine::onShutdown, this);
        if (jack_activate(client_) != 0) throw ServerError("the JACK server did not activate the client");

        // Connections come after jack_activate(), since JACK does not connect the ports of a
        // client that is not active. Names are matched with ports by position, and an empty name
        // leaves its port unconnected.
        const auto connect = [&](const std::vector<std::string>& names, const std::vector<jack_port_t*>& ports,
                                 bool toUs, const char* option) {
            for (std::size_t i = 0; i < names.size() && i < ports.size(); ++i) {
                if (names[i].empty()) continue;
                if (jack_port_by_name(client_, names[i].c_str()) == nullptr) {
                    throw CommandError(std::string(option) + " " + names[i] + ": no such port (jack_lsp lists them)");
                }
                const char* ours = jack_port_name(ports[i]);
                const char* source = toUs ? names[i].c_str() : ours;
                const char* target = toUs ? ours : names[i].c_str();
                const int result = jack_connect(client_, source, target);
                // EEXIST means that the two ports are connected already, which is the state asked
                // for.
                if (result != 0 && result != EEXIST) {
                    throw CommandError(std::string(option) + " " + names[i] + ": cannot connect " + source + " to " +
                                       target);
                }
            }
        };
        connect(setup.connectIn, inputs_, true, "--connect-in");
        connect(setup.connectOut, outputs_, false, "--connect-out");
    } catch (...) {
        // Closing the client first ends its callbacks, so no period can be inside the effect when
        // its processing is ended. `host_` is still null if the failure came before it was made.
        jack_client_close(client_);
        if (host_) callSlot<void>(host_->effect(), kSlotEndProcessing);
        throw;
    }
}

LiveEngine::~LiveEngine()
{
    // Once the server has shut down there is nothing left to deactivate, but the client must still
    // be closed to free it. As in the constructor's failure path, the effect's processing ends
    // only after the callbacks have.
    if (!stopped_.load()) jack_deactivate(client_);
    jack_client_close(client_);
    callSlot<void>(host_->effect(), kSlotEndProcessing);
}

std::string LiveEngine::stopReason() const
{
    const std::lock_guard<std::mutex> lock(reasonMutex_);
    return stopReason_;
}

std::string LiveEngine::clientName() const { return jack_get_client_name(client_); }

// A new period length rebuilds on JACK's thread: the settings are read under the lock that guards them.
int LiveEngine::repetitions() const
{
    const std::lock_guard<std::mutex> lock(reconfigureMutex_);
    return repetitions_;
}

LivePins LiveEngine::pins() const
{
    const std::lock_guard<std::mutex> lock(reconfigureMutex_);
    return pins_;
}

std::vector<std::string> LiveEngine::outputNames() const
{
    const std::lock_guard<std::mutex> lock(reconfigureMutex_);
    return outputNames_;
}

// Call this only while no period is processing: before activation, or behind a silent layout. The
// format goes in before processing is prepared, so that the preparation meets the new encoding and
// length.
void LiveEngine::applyPinFormat(std::uint32_t frames)
{
    // A pin format is taken only with bit 1, 2 or 256: 32-bit reals ride with bit 1, as render gives them.
    PinFormat format{};
    format.typeFlags = pins_ == LivePins::Float32 ? (kTypeNoEncodingA | kTypeFloat32) : kTypeNative;
    format.sampleCount = static_cast<std::int32_t>(frames);
    format.auxCount = format.sampleCount;
    callSlot<void>(host_->effect(), kSlotSetProperty, std::int32_t{kPropertyPinType}, static_cast<void*>(&format), 0);
    callSlot<void>(host_->effect(), kSlotPrepareProcessing);
}

void LiveEngine::registerOutputs(int count)
{
    // Adds ports only, numbering each by the present size: from 2 outputs to 6 it registers pins 2
    // to 5. Surplus ports are left for rebuild() to remove, because a layout in use may still name
    // them. Ports and names grow together, so one index serves both.
    while (static_cast<int>(outputs_.size()) < count) {
        char name[64] = {};
        callSlot<bool>(host_->effect(), kSlotGetPinName, static_cast<std::int32_t>(outputs_.size()), std::int32_t{1},
                       name);
        const std::string shortName = portName(name);
        jack_port_t* port = jack_port_register(client_, shortName.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) throw ServerError("the JACK server refused the output port '" + shortName + "'");
        outputs_.push_back(port);
        outputNames_.push_back(shortName);
    }
}

std::unique_ptr<LiveEngine::Layout> LiveEngine::makeLayout(bool processing) const
{
    auto layout = std::make_unique<Layout>();
    layout->processing = processing;
    layout->pins = pins_;
    layout->capacity = frames_;
    layout->inputs = inputs_;
    layout->outputs = outputs_;
    // A silent layout needs the ports alone, as cycle() then only clears their buffers.
    if (!processing) return layout;
    const std::int32_t typeFlags = pins_ == LivePins::Float32 ? kTypeFloat32 : kTypeNative;
    layout->inputRecords.resize(inputs_.size());
    layout->outputRecords.resize(outputs_.size());
    for (auto& record : layout->inputRecords) {
        record.typeFlags = typeFlags;
        layout->inputPointers.push_back(&record);
    }
    for (auto& record : layout->outputRecords) {
        record.typeFlags = typeFlags;
        layout->outputPointers.push_back(&record);
    }
    layout->outputBuffers.resize(outputs_.size());
    // One block serves every pin: 2 inputs and 4 outputs at 256 frames take 6 × 256 = 1536 reals.
    // With 32-bit pins it stays empty.
    if (pins_ == LivePins::Native) layout->native.resize((inputs_.size() + outputs_.size()) * frames_);
    return layout;
}

// Makes `layout` the one that periods take, and returns once the old one is out of use and freed.
// `layouts_` owns the layouts while `current_` is a bare pointer, so the new one is stored there
// before it is announced and the old one erased only after the wait. A server shutdown ends the
// wait, since no later period would come to clear `inUse_`.
void LiveEngine::publish(std::unique_ptr<Layout> layout)
{
    Layout* const old = current_.load();
    Layout* const next = layout.get();
    layouts_.push_back(std::move(layout));
    // The default, sequentially consistent order matters: here `current_` is written and then
    // `inUse_` read, while cycle() writes `inUse_` and then reads `current_`. At least one side
    // therefore sees the other's write; with weaker orders both could miss it, and a layout could
    // be freed in use.
    current_.store(next);
    // Only the period that may have taken the old layout before the store can still use it: wait for its end.
    while (old != nullptr && inUse_.load() == old && !stopped_.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    layouts_.erase(std::remove_if(layouts_.begin(), layouts_.end(), [&](const auto& held) { return held.get() != next; }),
                   layouts_.end());
}

// The caller holds reconfigureMutex_. The order is fixed: silence, properties, added ports, new
// layout, and last the removal of surplus ports.
void LiveEngine::rebuild(int repetitions, LivePins pins, std::uint32_t frames)
{
    // When this returns, no period is calling the effect, and those that follow put out silence
    // until the second publish. Changes queued meanwhile wait, since cycle() takes them only from
    // a processing layout.
    publish(makeLayout(false));
    ZQEffect* effect = host_->effect();
    if (repetitions != repetitions_) {
        std::int32_t value = repetitions;
        callSlot<void>(effect, kSlotSetProperty, std::int32_t{kPropertyRepetitions}, static_cast<void*>(&value), 0);
        callSlot<std::int32_t>(effect, kSlotGetProperty, std::int32_t{kPropertyRepetitions}, static_cast<void*>(&value));
        // The count that the effect reports is kept, not the one requested, so the ports match
        // what it will really write.
        repetitions_ = value;
    }
    if (pins != pins_ || frames != frames_) {
        pins_ = pins;
        frames_ = frames;
        host_->setBlockLength(static_cast<std::int32_t>(frames));
        applyPinFormat(frames);
    }
    const int outputs = channels_ * repetitions_;
    registerOutputs(outputs);
    // The outputs beyond the new count stay in the layout until the silent one is retired.
    auto next = makeLayout(true);
    // makeLayout() took all registered ports, so the surplus is cut off here. With 2 channels
    // going from 3 repetitions to 1, `outputs_` still holds 6 ports and the layout keeps the first
    // 2. Shrinking does not reallocate, so the record pointers stay valid.
    next->outputs.resize(static_cast<std::size_t>(outputs));
    next->outputRecords.resize(static_cast<std::size_t>(outputs));
    next->outputPointers.resize(static_cast<std::size_t>(outputs));
    next->outputBuffers.resize(static_cast<std::size_t>(outputs));
    publish(std::move(next));
    // By now no layout names the surplus ports, so they can go. Removing from the back keeps the
    // index of each remaining port, name and peak.
    while (static_cast<int>(outputs_.size()) > outputs) {
        jack_port_unregister(client_, outputs_.back());
        outputs_.pop_back();
        outputNames_.pop_back();
        // After the pop the size is the index of the port just removed. Its peaks are cleared so
        // that an output added there later does not start with old values.
        peaks_[outputs_.size()].store(0.0f);
        runPeaks_[outputs_.size()].store(0.0f);
    }
}

void LiveEngine::reconfigure(int repetitions, LivePins pins)
{
    const std::lock_guard<std::mutex> lock(reconfigureMutex_);
    rebuild(repetitions, pins, frames_);
}

int LiveEngine::onBufferSize(jack_nframes_t frames, void* self)
{
    auto* engine = static_cast<LiveEngine*>(self);
    const std::lock_guard<std::mutex> lock(engine->reconfigureMutex_);
    // A call that reports the length already in use skips the rebuild and its silent periods.
    if (frames != engine->frames_) engine->rebuild(engine->repetitions_, engine->pins_, frames);
    return 0;
}

int LiveEngine::onXrun(void* self)
{
    static_cast<LiveEngine*>(self)->xruns_.fetch_add(1);
    return 0;
}

void LiveEngine::onShutdown(jack_status_t, const char* reason, void* self)
{
    auto* engine = static_cast<LiveEngine*>(self);
    {
        const std::lock_guard<std::mutex> lock(engine->reasonMutex_);
        engine->stopReason_ = reason != nullptr ? reason : "";
        // Line breaks become blanks so that the reason fits into a one-line message.
        for (char& c : engine->stopReason_) {
            if (c == '\n' || c == '\r') c = ' ';
        }
    }
    // The reason is complete before the flag is set, so a thread that sees `stopped_` can read it.
    // The notice is called with the lock released, so it may itself call stopReason().
    engine->stopped_.store(true);
    if (engine->shutdownNotice_) engine->shutdownNotice_();
}

LiveStatus LiveEngine::status()
{
    LiveStatus status;
    {
        // The lock is held only to copy what a rebuild may change; the peaks and counters below
        // are atomics.
        const std::lock_guard<std::mutex> lock(reconfigureMutex_);
        status.outputs = outputNames_;
        status.frames = frames_;
    }
    status.sampleRate = sampleRate_;
    for (std::size_t k = 0; k < status.outputs.size(); ++k) {
        // The exchange reads and clears in one step, so `peaks` covers the time since the last
        // status and no peak raised in between is lost. `runPeaks` is only read and goes on
        // growing.
        status.peaks.push_back(peaks_[k].exchange(0.0f));
        status.runPeaks.push_back(runPeaks_[k].load());
    }
    status.load = stopped_.load() ? 0.0f : jack_cpu_load(client_);
    status.xruns = xruns_.load();
    status.periods = periods_.load();
    status.silentPeriods = silentPeriods_.load();
    // The period in nanoseconds: 256 frames at 48000 Hz last about 5,333,333. An effect that takes
    // 533,333 on average then has a share of 0.1, which statusLine() prints as 10.000 %.
    const double period = status.sampleRate > 0 ? 1e9 * status.frames / status.sampleRate : 0.0;
    if (status.periods > 0 && period > 0.0) {
        status.effectShare = static_cast<double>(effectNanoseconds_.load()) / static_cast<double>(status.periods) / period;
        status.effectShareMost = static_cast<double>(effectMostNanoseconds_.load()) / period;
    }
    status.droppedMessages = host_->dropped();
    return status;
}

// Runs on the audio thread, from cycle() just before the effect processes, so a property is not
// set in the middle of a period's processing.
void LiveEngine::apply(const Change& change)
{
    ZQEffect* effect = host_->effect();
    const auto setInt = [effect](std::int32_t id, std::int32_t value) {
        callSlot<void>(effect, kSlotSetProperty, id, static_cast<void*>(&value), 0);
    };
    switch (change.kind) {
    case Change::Gain:
        for (int c = 0; c < channels_; ++c) {
            if (change.channel >= 0 && c != change.channel) continue;
            // The gain properties carry no channel number, so the channel is selected first, then
            // the scale and the value are given. A change for channel -1 repeats this for each
            // channel.
            setInt(kPropertyCurrentChannel, c);
            setInt(kPropertyGainScale, change.decibels ? kScaleDecibels : kScaleLinear);
            double value = change.value;
            callSlot<void>(effect, kSlotSetProperty, std::int32_t{kPropertyGainValue}, static_cast<void*>(&value), 0);
        }
        // While coupled, the current channel names the entry that every channel takes.
        if (coupledChannel_ >= 0) setInt(kPropertyCurrentChannel, coupledChannel_);
        break;
    case Change::Couple:
        setInt(kPropertyCurrentChannel, change.channel);
        setInt(kPropertyCoupling, 1);
        // Remembered because a later gain change moves the current channel. Coupled to channel 0
        // of 2, "gain all 0.5" leaves channel 1 selected, and the Gain case uses this to go back
        // to 0.
        coupledChannel_ = change.channel;
        break;
    case Change::Uncouple:
        setInt(kPropertyCoupling, 0);
        coupledChannel_ = -1;
        break;
    case Change::Bypass: setInt(kPropertyBypass, change.on ? 1 : 0); break;
    case Change::Mute: setInt(kPropertyMute, change.on ? 1 : 0); break;
    }
}

void LiveEngine::silence(const Layout& layout, jack_nframes_t frames)
{
    for (jack_port_t* port : layout.outputs) {
        // The buffer is written even for silence, as JACK does not promise a cleared one. Zero
        // bytes are 0.0f.
        std::memset(jack_port_get_buffer(port, frames), 0, sizeof(float) * frames);
    }
}

int LiveEngine::cycle(jack_nframes_t frames)
{
    // Announce the layout taken, then make sure it is still the current one: a reconfiguration that
    // replaced it meanwhile waits only for a period that announced the old one.
    Layout* layout = current_.load();
    // Suppose layout A is loaded, then B is published before A is announced: the publisher sees
    // `inUse_` without A and may free it at once. The second load returns B here, so A is dropped
    // without having been read, and the loop announces B instead.
    for (;;) {
        inUse_.store(layout);
        Layout* const again = current_.load();
        if (again == layout) break;
        layout = again;
    }
    if (layout == nullptr) {
        inUse_.store(nullptr);
        return 0;
    }
    // A period longer than the capacity would run past the native buffer, so it is silenced until
    // onBufferSize() has built a larger layout. A shorter one is processed with its own frame
    // count.
    if (!layout->processing || frames > layout->capacity) {
        silence(*layout, frames);
        silentPeriods_.fetch_add(1, std::memory_order_relaxed);
        inUse_.store(nullptr);
        return 0;
    }

    // The queue is emptied before processing, so the whole period hears the new settings.
    Change change;
    while (changes_.pop(change)) apply(change);

    const bool native = layout->pins == LivePins::Native;
    double* reals = layout->native.data();
    for (std::size_t i = 0; i < layout->inputs.size(); ++i) {
        auto* samples = static_cast<float*>(jack_port_get_buffer(layout->inputs[i], frames));
        PinFormat& record = layout->inputRecords[i];
        record.sampleCount = static_cast<std::int32_t>(frames);
        if (native) {
            for (jack_nframes_t j = 0; j < frames; ++j) reals[j] = samples[j];
            record.buffer = reals;
            // Each pin's block starts a full capacity after the last, even when the period is
            // shorter. With 2 inputs and 256 frames the inputs lie at 0 and 256, and the first
            // output at 512.
            reals += layout->capacity;
        } else {
            // With 32-bit pins the effect works directly on JACK's buffers, without a copy.
            record.buffer = samples;
        }
    }
    for (std::size_t k = 0; k < layout->outputs.size(); ++k) {
        auto* samples = static_cast<float*>(jack_port_get_buffer(layout->outputs[k], frames));
        // Kept for the loop after processing: with native pins the record points to the 64-bit
        // block, and the results have to be brought back to this buffer.
        layout->outputBuffers[k] = samples;
        PinFormat& record = layout->outputRecords[k];
        record.sampleCount = static_cast<std::int32_t>(frames);
        if (native) {
            record.buffer = reals;
            reals += layout->capacity;
        } else {
            record.buffer = samples;
        }
    }

    // Only the effect's call is timed, without the conversions and the peak search. The steady
    // clock does not jump when the system time is set.
    const auto started = std::chrono::steady_clock::now();
    callSlot<std::int32_t>(host_->effect(), kSlotProcess, layout->inputPointers.data(), layout->outputPointers.data(),
                           std::int32_t{0});
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);

    for (std::size_t k = 0; k < layout->outputs.size(); ++k) {
        float* samples = layout->outputBuffers[k];
        if (native) {
            const auto* out = static_cast<const double*>(layout->outputRecords[k].buffer);
            for (jack_nframes_t j = 0; j < frames; ++j) samples[j] = static_cast<float>(out[j]);
        }
        // Measured after the conversion, on the very samples that JACK passes on.
        const float peak = largestMagnitude(samples, frames);
        raise(peaks_[k], peak);
        raise(runPeaks_[k], peak);
    }
    const auto nanoseconds = static_cast<std::uint64_t>(took.count());
    effectNanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
    // A plain test and store is enough here because JACK runs a client's periods one after
    // another. raise() needs its loop because status() clears the peaks from another thread.
    if (nanoseconds > effectMostNanoseconds_.load(std::memory_order_relaxed)) {
        effectMostNanoseconds_.store(nanoseconds, std::memory_order_relaxed);
    }
    periods_.fetch_add(1, std::memory_order_relaxed);
    // Comes last, after the final use of the layout's buffers: publish() takes this as leave to
    // free the layout.
    inUse_.store(nullptr);
    return 0;
}

}  // namespace vorlanix::live
