#include "tools/Render.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "effect/PropertyId.h"
#include "host/ChannelGain.h"
#include "host/PinFormat.h"
#include "hosting/Effect.h"
#include "hosting/TraceFormatter.h"
#include "tools/SafeOutput.h"
#include "tools/ToolError.h"

namespace vorlanix::tool {

namespace {

using hosting::Effect;

// How a sample travels between libsndfile (Transport) and a pin (Pin).
template <class Transport, class Pin>
struct Carrier {
    static Pin toPin(Transport value)
    {
        if constexpr (std::is_same_v<Pin, std::int8_t>) {
            return static_cast<std::int8_t>(value >> 8);
        } else {
            return static_cast<Pin>(value);
        }
    }
    static Transport fromPin(Pin value)
    {
        if constexpr (std::is_same_v<Pin, std::int8_t>) {
            return static_cast<Transport>(value * 256);
        } else {
            return static_cast<Transport>(value);
        }
    }
};

void validateChannels(const RenderSettings& settings, const Source& source)
{
    const int channels = source.info().channels;
    const auto check = [&](int channel, const std::string& what) {
        if (channel >= channels) {
            throw ToolError(kExitUsage, what + ": " + source.name() + " has " + std::to_string(channels) +
                                            (channels == 1 ? " channel (0)" : " channels (0 to " +
                                                                                  std::to_string(channels - 1) + ")"));
        }
    };
    for (const auto& gain : settings.gains) {
        if (gain.channel != GainSetting::kAllChannels) check(gain.channel, "--gain " + gain.text);
    }
    if (settings.couple) check(*settings.couple, "--couple " + std::to_string(*settings.couple));
}

void setGain(Effect& effect, int channel, const GainSetting& gain)
{
    effect.setInt(kPropertyCurrentChannel, channel);
    effect.setInt(kPropertyGainScale, gain.decibels ? kScaleDecibels : kScaleLinear);
    effect.setReal(kPropertyGainValue, gain.value);
}

// Puts the settings into the effect through SetProperty; returns the repetition count in force.
int configure(Effect& effect, const RenderSettings& settings, int channels, const RenderContext& context)
{
    effect.setInt(kPropertyChannels, channels);
    if (effect.getInt(kPropertyChannels) != channels) {
        throw ToolError(kExitModule, "the effect did not take " + std::to_string(channels) + " channels");
    }
    effect.setInt(kPropertyRepetitions, settings.repetitions);
    const int repetitions = effect.getInt(kPropertyRepetitions);
    if (repetitions != settings.repetitions && context.warn) {
        context.warn("--repeat " + std::to_string(settings.repetitions) + " is clamped by the effect to " +
                     std::to_string(repetitions) + " (it allows 1 to " + std::to_string(kMaxChannels / channels) +
                     " for " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
                     ", at most 64 outputs); rendering with " + std::to_string(repetitions));
    }
    for (const auto& gain : settings.gains) {
        if (gain.channel == GainSetting::kAllChannels) {
            for (int c = 0; c < channels; ++c) setGain(effect, c, gain);
        } else {
            setGain(effect, gain.channel, gain);
        }
    }
    if (settings.couple) {
        effect.setInt(kPropertyCurrentChannel, *settings.couple);
        effect.setInt(kPropertyCoupling, 1);
    }
    if (settings.bypass) effect.setInt(kPropertyBypass, 1);
    if (settings.mute) {
        effect.setInt(kPropertyMute, 1);
        if (settings.pins != PinEncoding::Native && context.warn) {
            context.warn(std::string("--mute: the effect silences native pins only; the ") +
                         encodingInfo(settings.pins).name + " outputs carry the gained signal");
        }
    }

    // A pin format is taken only with bit 1, 2 or 256; integer and real encodings ride with bit 1.
    PinFormat format{};
    const std::int32_t bit = encodingInfo(settings.pins).typeBit;
    format.typeFlags = bit == kTypeNative ? kTypeNative : (kTypeNoEncodingA | bit);
    format.sampleCount = settings.block;
    format.auxCount = settings.block;
    effect.setProperty(kPropertyPinType, &format);
    return repetitions;
}

// Frames come from the file in chunks of many blocks, one large read each, and go through the effect's
// Process in the chunk's consecutive blocks of --block samples.
constexpr std::size_t kChunkFrames = 8192;

// The pins of every block: one record per input and per output, pointing at the block's samples.
struct PinRecords {
    std::vector<PinFormat> inputs, outputs;
    std::vector<PinFormat*> inputPointers, outputPointers;

    PinRecords(std::size_t inputCount, std::size_t outputCount, std::int32_t typeBit)
        : inputs(inputCount), outputs(outputCount)
    {
        for (auto& record : inputs) {
            record.typeFlags = typeBit;
            inputPointers.push_back(&record);
        }
        for (auto& record : outputs) {
            record.typeFlags = typeBit;
            outputPointers.push_back(&record);
        }
    }

    // Process over `frames` samples of each pin; a refusal is an error.
    void process(Effect& effect, std::size_t frames)
    {
        for (auto& record : inputs) record.sampleCount = static_cast<std::int32_t>(frames);
        for (auto& record : outputs) record.sampleCount = static_cast<std::int32_t>(frames);
        if (effect.process(inputPointers.data(), outputPointers.data()) != 1) {
            throw ToolError(kExitModule, "the effect refused a block of " + std::to_string(frames) + " samples");
        }
    }
};

// Interleaved frames to one pin per channel, measured as they arrive.
template <class Transport, class Pin>
void deinterleave(const Transport* in, std::size_t channels, std::size_t frames, Pin* const* pins,
                  std::vector<Level>& levels, double toFullScale)
{
    for (std::size_t c = 0; c < channels; ++c) {
        Pin* pin = pins[c];
        for (std::size_t j = 0; j < frames; ++j) pin[j] = Carrier<Transport, Pin>::toPin(in[j * channels + c]);
        levels[c].add(pin, frames, toFullScale);
    }
}

// The outputs' pins to interleaved frames, measured as they leave.
template <class Transport, class Pin>
void interleave(const Pin* const* pins, std::size_t outputs, std::size_t frames, Transport* out,
                std::vector<Level>& levels, double toFullScale)
{
    for (std::size_t k = 0; k < outputs; ++k) {
        const Pin* pin = pins[k];
        for (std::size_t j = 0; j < frames; ++j) out[j * outputs + k] = Carrier<Transport, Pin>::fromPin(pin[j]);
        levels[k].add(pin, frames, toFullScale);
    }
}

// What both ways of rendering share: the shape of the work and where it is counted.
struct Layout {
    std::size_t channels;
    std::size_t outputs;
    std::size_t block;
    std::size_t chunk;
    std::int32_t typeBit;
    double toFullScale;

    explicit Layout(const RenderReport& report, const RenderContext& context)
        : channels(static_cast<std::size_t>(report.channels)),
          outputs(channels * static_cast<std::size_t>(report.repetitions)),
          block(static_cast<std::size_t>(context.settings.block)),
          chunk(block * ((kChunkFrames + block - 1) / block)),
          typeBit(encodingInfo(context.settings.pins).typeBit),
          toFullScale(1.0 / encodingInfo(context.settings.pins).fullScale)
    {
    }
};

void checkComplete(const Source& source, const RenderReport& report)
{
    interruption::throwIfRequested();
    if (report.frames < source.info().frames) {
        throw ToolError(kExitInput, source.name() + ": truncated: " + std::to_string(report.frames) + " of " +
                                        std::to_string(source.info().frames) + " frames could be read");
    }
}

// On one thread: each chunk read, then block after block moved into the pins, processed and written.
template <class Transport, class Pin>
void processAll(Effect& effect, Source& source, FileSink& sink, RenderReport& report, const RenderContext& context)
{
    const Layout layout(report, context);
    const std::size_t channels = layout.channels, outputs = layout.outputs, block = layout.block;

    std::vector<Transport> framesIn(layout.chunk * channels);
    std::vector<Transport> framesOut(block * outputs);
    std::vector<Pin> inputSamples(channels * block), outputSamples(outputs * block);
    std::vector<Pin*> inputPins(channels), outputPins(outputs);
    PinRecords records(channels, outputs, layout.typeBit);
    for (std::size_t c = 0; c < channels; ++c) {
        inputPins[c] = inputSamples.data() + c * block;
        records.inputs[c].buffer = inputPins[c];
    }
    for (std::size_t k = 0; k < outputs; ++k) {
        outputPins[k] = outputSamples.data() + k * block;
        records.outputs[k].buffer = outputPins[k];
    }

    for (;;) {
        interruption::throwIfRequested();
        const std::int64_t got = source.read(framesIn.data(), static_cast<std::int64_t>(layout.chunk));
        if (got <= 0) break;
        const auto chunkFrames = static_cast<std::size_t>(got);
        for (std::size_t first = 0; first < chunkFrames; first += block) {
            interruption::throwIfRequested();
            const std::size_t frames = std::min(block, chunkFrames - first);
            deinterleave(framesIn.data() + first * channels, channels, frames, inputPins.data(), report.before,
                         layout.toFullScale);
            records.process(effect, frames);
            interleave(outputPins.data(), outputs, frames, framesOut.data(), report.after, layout.toFullScale);
            // One write per block, as the output's PEAK chunk (float files) depends on the calls; the sink
            // gathers them into large writes to the file.
            sink.write(framesOut.data(), static_cast<std::int64_t>(frames));
        }
        report.frames += got;
        if (context.framesDone != nullptr) *context.framesDone += got;
    }
    checkComplete(source, report);
}

// A chunk on its way through the stages, with every buffer it needs; chunks are recycled, never allocated
// while rendering.
template <class Transport, class Pin>
struct Chunk {
    std::vector<Pin> outputs;       // each output's pin, the chunk's length apart
    std::vector<Transport> frames;  // the outputs interleaved, as written (unless converted)
    std::vector<short> shorts;      // the same in the file's own samples, when the sink converts them
    std::vector<float> floats;
    std::size_t count = 0;          // frames in this chunk
    bool last = false;              // the source has no more frames (count is 0)
    std::exception_ptr error;       // the stage that failed on this chunk, to be raised by the last stage
};

// A bounded queue of chunks between two stages. Each holds at most every chunk there is, so a push never
// waits; a pop waits for a chunk or for the render to be called off (then gives null).
template <class Item>
class ChunkQueue {
public:
    ChunkQueue(std::size_t capacity, const std::atomic<bool>& cancelled)
        : ring_(capacity), cancelled_(cancelled)
    {
    }

    void push(Item* item)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ring_[(head_ + size_) % ring_.size()] = item;
            ++size_;
        }
        ready_.notify_one();
    }

    Item* pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return size_ > 0 || cancelled_.load(); });
        if (cancelled_.load()) return nullptr;
        Item* item = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return item;
    }

    void wake()
    {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        ready_.notify_all();
    }

private:
    std::vector<Item*> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    const std::atomic<bool>& cancelled_;
};

// In three stages over chunks of whole blocks, each on its own thread. First, on the calling thread: reading,
// moving each block's frames into the input pins (measured), and the effect's Process over the chunk's
// blocks in order, so that the one instance is driven exactly as on one thread while its inputs are still
// in the cache. Then moving the outputs into interleaved frames (measured); then writing them, one write
// per block. A failure travels with its chunk, so that everything before it is still written and the
// first failure in the stream's order is the one raised.
template <class Transport, class Pin>
void processInStages(Effect& effect, Source& source, FileSink& sink, RenderReport& report,
                     const RenderContext& context)
{
    const Layout layout(report, context);
    const std::size_t channels = layout.channels, outputs = layout.outputs, block = layout.block;
    const std::size_t chunkLength = layout.chunk;
    constexpr std::size_t kChunks = 4;

    using Item = Chunk<Transport, Pin>;
    std::vector<Item> chunks(kChunks);
    // Frames the sink would convert are converted as they are interleaved, so that the writing stage only
    // writes (and less crosses between the threads).
    const StoredSamples converted = sink.converts(static_cast<const Transport*>(nullptr));
    for (auto& chunk : chunks) {
        chunk.outputs.resize(chunkLength * outputs);
        if (converted == StoredSamples::Int16) chunk.shorts.resize(chunkLength * outputs);
        else if (converted == StoredSamples::Float32) chunk.floats.resize(chunkLength * outputs);
        else chunk.frames.resize(chunkLength * outputs);
    }
    std::atomic<bool> cancelled{false};
    ChunkQueue<Item> free(kChunks, cancelled), toInterleave(kChunks, cancelled), toWrite(kChunks, cancelled);
    for (auto& chunk : chunks) free.push(&chunk);
    const auto cancel = [&] {
        cancelled = true;
        free.wake();
        toInterleave.wake();
        toWrite.wake();
    };

    const auto interleaveChunks = [&] {
        std::vector<const Pin*> pins(outputs);
        std::vector<Transport> blockFrames(converted == StoredSamples::Other ? 0 : block * outputs);
        for (;;) {
            Item* chunk = toInterleave.pop();
            if (chunk == nullptr) return;
            if (!chunk->error && !chunk->last) {
                try {
                    for (std::size_t first = 0; first < chunk->count; first += block) {
                        interruption::throwIfRequested();
                        const std::size_t frames = std::min(block, chunk->count - first);
                        for (std::size_t k = 0; k < outputs; ++k) {
                            pins[k] = chunk->outputs.data() + k * chunkLength + first;
                        }
                        const std::size_t at = first * outputs, values = frames * outputs;
                        if (converted == StoredSamples::Other) {
                            interleave(pins.data(), outputs, frames, chunk->frames.data() + at, report.after,
                                       layout.toFullScale);
                            continue;
                        }
                        interleave(pins.data(), outputs, frames, blockFrames.data(), report.after, layout.toFullScale);
                        if constexpr (std::is_floating_point_v<Transport>) {  // the only ones converted
                            if (converted == StoredSamples::Int16) {
                                FileSink::convert(blockFrames.data(), values, chunk->shorts.data() + at);
                            } else {
                                FileSink::convert(blockFrames.data(), values, chunk->floats.data() + at);
                            }
                        }
                    }
                } catch (...) {
                    chunk->error = std::current_exception();
                }
            }
            const bool done = chunk->last || chunk->error;
            toWrite.push(chunk);
            if (done) return;
        }
    };

    std::exception_ptr failure;  // what the writing stage raised
    const auto writeChunks = [&] {
        for (;;) {
            Item* chunk = toWrite.pop();
            if (chunk == nullptr) return;
            try {
                if (chunk->error) std::rethrow_exception(chunk->error);
                if (chunk->last) return;
                // One write per block, as the output's PEAK chunk (float files) depends on the calls; the
                // sink gathers them into large writes to the file.
                for (std::size_t first = 0; first < chunk->count; first += block) {
                    interruption::throwIfRequested();
                    const auto frames = static_cast<std::int64_t>(std::min(block, chunk->count - first));
                    const std::size_t at = first * outputs;
                    if (converted == StoredSamples::Int16) sink.writeStored(chunk->shorts.data() + at, frames);
                    else if (converted == StoredSamples::Float32) sink.writeStored(chunk->floats.data() + at, frames);
                    else sink.write(chunk->frames.data() + at, frames);
                }
                report.frames += static_cast<std::int64_t>(chunk->count);
                if (context.framesDone != nullptr) *context.framesDone += static_cast<std::int64_t>(chunk->count);
            } catch (...) {
                failure = std::current_exception();
                cancel();
                return;
            }
            free.push(chunk);
        }
    };

    // The threads are always called off and joined before the buffers they use go away.
    struct Stages {
        std::thread interleaver, writer;
        ~Stages()
        {
            if (interleaver.joinable()) interleaver.join();
            if (writer.joinable()) writer.join();
        }
    };
    struct Cancel {
        const std::function<void()> cancel;
        bool armed = true;
        ~Cancel()
        {
            if (armed) cancel();
        }
    };
    Stages stages;
    Cancel onFailure{cancel};
    stages.interleaver = std::thread(interleaveChunks);
    stages.writer = std::thread(writeChunks);

    std::vector<Transport> framesIn(chunkLength * channels);
    std::vector<Pin> inputSamples(channels * block);
    std::vector<Pin*> inputPins(channels);
    PinRecords records(channels, outputs, layout.typeBit);
    for (std::size_t c = 0; c < channels; ++c) {
        inputPins[c] = inputSamples.data() + c * block;
        records.inputs[c].buffer = inputPins[c];
    }
    for (;;) {
        Item* chunk = free.pop();
        if (chunk == nullptr) break;
        try {
            interruption::throwIfRequested();
            const std::int64_t got = source.read(framesIn.data(), static_cast<std::int64_t>(chunkLength));
            chunk->count = got > 0 ? static_cast<std::size_t>(got) : 0;
            chunk->last = chunk->count == 0;
            for (std::size_t first = 0; first < chunk->count; first += block) {
                interruption::throwIfRequested();
                const std::size_t frames = std::min(block, chunk->count - first);
                deinterleave(framesIn.data() + first * channels, channels, frames, inputPins.data(), report.before,
                             layout.toFullScale);
                for (std::size_t k = 0; k < outputs; ++k) {
                    records.outputs[k].buffer = chunk->outputs.data() + k * chunkLength + first;
                }
                records.process(effect, frames);
            }
        } catch (...) {
            chunk->error = std::current_exception();
        }
        const bool done = chunk->last || chunk->error;
        toInterleave.push(chunk);
        if (done) break;
    }
    onFailure.armed = false;
    stages.interleaver.join();
    stages.writer.join();
    if (failure) std::rethrow_exception(failure);
    checkComplete(source, report);
}

template <class Transport, class Pin>
void renderFrames(Effect& effect, Source& source, FileSink& sink, RenderReport& report, const RenderContext& context)
{
    if (context.parallelStages && std::thread::hardware_concurrency() >= 2) {
        processInStages<Transport, Pin>(effect, source, sink, report, context);
    } else {
        processAll<Transport, Pin>(effect, source, sink, report, context);
    }
}

}  // namespace

RenderReport render(Source& source, const std::filesystem::path& output, const RenderContext& context)
{
    const RenderSettings& settings = context.settings;
    const StreamInfo& info = source.info();
    validateChannels(settings, source);

    std::unique_ptr<Effect> effect;
    try {
        effect = std::make_unique<Effect>(context.module);
    } catch (const hosting::ModuleError& error) {
        throw ToolError(kExitModule, error.what());
    }
    hosting::RecordingHost& host = effect->host();
    host.recording = false;
    host.setBlockLength(settings.block);
    if (context.trace) {
        host.onMessage = [&host, &context](const hosting::Message& message) {
            const std::int32_t answer =
                message.message() == HostMessage::QuerySampleCount ? host.querySampleCount : 0;
            context.trace(hosting::formatMessage(message, answer));
        };
    }

    RenderReport report;
    report.input = source.name();
    report.output = output.string();
    report.channels = info.channels;
    report.sampleRate = info.sampleRate;
    report.pins = settings.pins;
    report.block = settings.block;
    report.repetitions = configure(*effect, settings, info.channels, context);
    const int outputs = report.channels * report.repetitions;
    for (int k = 0; k < outputs; ++k) report.pinNames.push_back(effect->pinName(k, 1));
    report.before.resize(static_cast<std::size_t>(report.channels));
    report.after.resize(static_cast<std::size_t>(outputs));

    const int subtype = settings.subtype.value_or(info.format & SF_FORMAT_SUBMASK);
    const int format = outputFormat(output, info.format, subtype, outputs, info.sampleRate);
    report.outputFormat = majorFormatName(format) + ' ' + subtypeName(format & SF_FORMAT_SUBMASK);
    const bool integerPins = settings.pins == PinEncoding::Int32 || settings.pins == PinEncoding::Int16 ||
                             settings.pins == PinEncoding::Int8;
    FileSink sink(output, format, outputs, info.sampleRate, !integerPins);

    effect->prepareProcessing();
    switch (settings.pins) {
    case PinEncoding::Native:
    case PinEncoding::Float64: renderFrames<double, double>(*effect, source, sink, report, context); break;
    case PinEncoding::Float32: renderFrames<float, float>(*effect, source, sink, report, context); break;
    case PinEncoding::Int32: renderFrames<int, std::int32_t>(*effect, source, sink, report, context); break;
    case PinEncoding::Int16: renderFrames<short, std::int16_t>(*effect, source, sink, report, context); break;
    case PinEncoding::Int8: renderFrames<short, std::int8_t>(*effect, source, sink, report, context); break;
    }
    effect->endProcessing();
    sink.finish();
    return report;
}

}  // namespace vorlanix::tool
