#include "tools/render/Render.h"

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

#include "host/ChannelGain.h"
#include "host/PinFormat.h"
#include "host/PropertyId.h"
#include "hosting/EffectInstance.h"
#include "hosting/TraceFormatter.h"
#include "tools/audio/FileSink.h"
#include "tools/audio/Formats.h"
#include "tools/audio/OutputFormat.h"
#include "tools/samples/Interleaving.h"
#include "tools/system/Processors.h"
#include "tools/system/Interruption.h"
#include "tools/system/StandardStreams.h"
#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/Rounding.h"
#include "tools/system/ToolError.h"
#include "tools/samples/WideSamples.h"

namespace vorlanix::tool {

namespace {

using hosting::EffectInstance;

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

void setGain(EffectInstance& effect, int channel, const GainSetting& gain)
{
    effect.setInt(kPropertyCurrentChannel, channel);
    effect.setInt(kPropertyGainScale, gain.decibels ? kScaleDecibels : kScaleLinear);
    effect.setReal(kPropertyGainValue, gain.value);
}

// Puts the settings into the effect through SetProperty; returns the repetition count in force.
int configure(EffectInstance& effect, const RenderSettings& settings, int channels, const RenderContext& context)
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

// Frames come from the file in chunks of whole blocks, about half a megabyte as read or as written, one
// large read each, and go through the effect's Process in the chunk's consecutive blocks of --block
// samples.
constexpr std::size_t kChunkBytes = std::size_t{1} << 19;
constexpr std::size_t kBlockPadding = 40;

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
    void process(EffectInstance& effect, std::size_t frames)
    {
        for (auto& record : inputs) record.sampleCount = static_cast<std::int32_t>(frames);
        for (auto& record : outputs) record.sampleCount = static_cast<std::int32_t>(frames);
        if (effect.process(inputPointers.data(), outputPointers.data()) != 1) {
            throw ToolError(kExitModule, "the effect refused a block of " + std::to_string(frames) + " samples");
        }
    }
};

// A sample as read (Raw: the file's own 16-bit or 32-bit real sample, or libsndfile's transport type
// itself) in the transport type, exactly as libsndfile's reading converts it.
template <class Transport, class Raw>
Transport toTransport(Raw value)
{
    if constexpr (std::is_same_v<Raw, Transport>) {
        return value;
    } else if constexpr (std::is_same_v<Raw, short>) {
        static_assert(std::is_floating_point_v<Transport>);
        return static_cast<Transport>(value) * (Transport(1) / Transport(32768));
    } else if constexpr (std::is_same_v<Raw, int>) {
        // 24-bit and 32-bit integers in the int transport, normalised as libsndfile normalises them.
        static_assert(std::is_floating_point_v<Transport>);
        return static_cast<Transport>(value) * (Transport(1) / Transport(2147483648.0));
    } else {
        static_assert(std::is_same_v<Raw, float> && std::is_same_v<Transport, double>);
        return static_cast<Transport>(value);
    }
}

template <class Transport, class Pin, class Raw>
void rawToPins(const Raw* raw, std::size_t count, Pin* pins)
{
    if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Transport, double> && std::is_same_v<Raw, short>) {
        conversion::realsFromInt16(raw, pins, count);
    } else if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Transport, double> &&
                         std::is_same_v<Raw, float>) {
        conversion::realsFromFloats(raw, pins, count);
    } else if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Transport, double> &&
                         std::is_same_v<Raw, int>) {
        if (conversion::plainConversions()) conversion::realsFromInt32Plain(raw, pins, count);
        else conversion::realsFromInt32(raw, pins, count);
    } else {
        for (std::size_t j = 0; j < count; ++j) pins[j] = Carrier<Transport, Pin>::toPin(toTransport<Transport>(raw[j]));
    }
}

// Samples as read whose real pins are the samples times a power of two (widening()), exactly as rawToPins
// forms them: the pins can be formed as the measuring takes the samples.
template <class Raw, class Transport, class Pin>
constexpr bool kWidenedAsMeasured = std::is_same_v<Pin, double> && std::is_same_v<Transport, double> &&
                                    (std::is_same_v<Raw, short> || std::is_same_v<Raw, float> ||
                                     std::is_same_v<Raw, int>);

template <class Raw>
constexpr double widening()
{
    if constexpr (std::is_same_v<Raw, short>) return 1.0 / 32768.0;
    else if constexpr (std::is_same_v<Raw, int>) return 1.0 / 2147483648.0;  // 24-bit and 32-bit, over 2^31
    else return 1.0;
}

// An integer pin's samples as they are written, at the pin's own width (Written: libsndfile's transport type).
template <class Transport, class Pin, class Written>
void pinsToWritten(const Pin* pins, std::size_t count, Written* written)
{
    static_assert(std::is_same_v<Written, Transport>);
    for (std::size_t j = 0; j < count; ++j) written[j] = Carrier<Transport, Pin>::fromPin(pins[j]);
}

// Values of real pins that reach an integer output beyond full scale, where libsndfile clips them.
template <class Real>
std::int64_t beyondFullScale(const Real* values, std::size_t count)
{
    std::int64_t beyond = 0;
    for (std::size_t j = 0; j < count; ++j) beyond += values[j] >= Real(-1) && values[j] <= Real(1) ? 0 : 1;
    return beyond;
}

// What the render's stages share: the shape of the work and where it is counted.
struct Layout {
    std::size_t channels;
    std::size_t outputs;
    std::size_t block;
    std::size_t chunk;  // frames per chunk: whole blocks
    // From one channel's block to the next: a little more than a block, so that the blocks of a length
    // that is a large power of two do not all fall on the same cache sets.
    std::size_t stride;
    std::size_t chunkStride;  // the same from one channel's samples of a chunk to the next
    std::int32_t typeBit;
    double toFullScale;

    // `frameBytes`: the larger of a frame as read and as written.
    Layout(const RenderReport& report, const RenderContext& context, std::size_t frameBytes)
        : channels(static_cast<std::size_t>(report.channels)),
          outputs(channels * static_cast<std::size_t>(report.repetitions)),
          block(static_cast<std::size_t>(context.settings.block)),
          chunk(block * std::max<std::size_t>(1, kChunkBytes / frameBytes / block)),
          stride(block + kBlockPadding),
          chunkStride(chunk + kBlockPadding),
          typeBit(encodingInfo(context.settings.pins).typeBit),
          toFullScale(1.0 / encodingInfo(context.settings.pins).fullScale)
    {
    }
};

// A file that held fewer frames than its header promised is rendered as far as it goes, with a warning.
void checkComplete(const Source& source, const RenderReport& report, const RenderContext& context)
{
    interruption::throwIfRequested();
    // libsndfile counts no frames of a stream it cannot measure (the most there can be): nothing was promised.
    const std::int64_t counted = source.info().frames == SF_COUNT_MAX ? 0 : source.info().frames;
    const std::int64_t promised = std::max(counted, source.info().promisedFrames);
    if (source.wentOnPastItsHeader() && context.warn) {
        context.warn("the stream went on past the " + std::to_string(report.frames) +
                     " frames that its WAV header can give (32-bit sizes: SoX's end at 2 GiB, FFmpeg's at 4 "
                     "GiB), which are all that libsndfile reads of " +
                     subtypeName(source.info().format & SF_FORMAT_SUBMASK) +
                     " samples (the render reads on through 16-, 24- and 32-bit integers and floats); rendered "
                     "those (a W64 stream, ffmpeg -f w64, is read to its end)");
    }
    if (source.info().unsaidBytes > 0 && context.warn) {
        context.warn(std::to_string(source.info().unsaidBytes) +
                     " bytes follow the samples that its header gives: a WAV file past 4 GiB, whose 32-bit sizes "
                     "wrapped around; rendered the " + std::to_string(report.frames) +
                     " frames they give (sox --ignore-length reads all of it, into a .w64 file)");
    }
    if (report.frames < promised && context.warn) {
        context.warn("truncated: the header promises " + std::to_string(promised) + " frames, the file holds " +
                     std::to_string(report.frames) + "; rendered those");
    }
}

// A chunk of frames on its way through the stages, in one piece at every hand-over: the input's samples as
// read and the outputs' as written, each channel's samples one after the other (the reading stage splits
// the frames into channels, the writing stage interleaves the outputs again, each on its own thread).
// Chunks are recycled, never allocated while rendering.
//
// Their samples are left as allocated, not cleared: each is written before it is read, and a short file's
// render touches only the pages that it fills.
template <class Sample>
struct Samples {
    std::unique_ptr<Sample[]> items;
    void allocate(std::size_t count) { items.reset(new Sample[count]); }
    Sample* data() { return items.get(); }
    const Sample* data() const { return items.get(); }
};

template <class Raw, class Written>
struct Chunk {
    Samples<Raw> read;              // the input's channels, as read
    Samples<Written> written;       // the outputs, to be written
    std::vector<Raw*> channels;     // each channel's samples in `read`
    std::vector<Written*> outputs;  // each output's samples in `written`
    std::size_t count = 0;          // frames in this chunk
    bool last = false;              // the source has no more frames (count is 0)
    std::exception_ptr error;       // the stage that failed on this chunk, to be raised by the last stage
};

// One block of one sample type for every channel or output, `stride` apart.
template <class Sample>
struct BlockPlanes {
    std::vector<Sample> samples;
    std::vector<Sample*> planes;

    BlockPlanes(std::size_t count, const Layout& layout) : samples(count * layout.stride)
    {
        for (std::size_t c = 0; c < count; ++c) planes.push_back(samples.data() + c * layout.stride);
    }
};

// The three stages of a render, over one chunk at a time:
//   read:    a chunk of frames from the source, split into its channels;
//   process: block after block, each channel into its input pin and measured there, the effect's Process,
//            each output pin measured and converted into the file's samples (a float file's peaks found
//            there too, where the sink lets them be);
//   write:   the outputs interleaved; one write per block where the output's PEAK chunk (float files)
//            depends on the calls or a codec takes the samples, which the sink gathers into large writes to
//            the file; the whole chunk in one write otherwise, which goes to the file as it is.
// Raw is what is read, Written what is written: the file's own samples where the render converts them
// itself, libsndfile's transport type otherwise.
template <class Raw, class Transport, class Pin, class Written>
class Stages {
public:
    using Item = Chunk<Raw, Written>;

    Stages(EffectInstance& effect, Source& source, FileSink& sink, RenderReport& report, const RenderContext& context)
        : effect_(effect), source_(source), sink_(sink), report_(report), context_(context),
          layout_(report, context, frameBytes(report)),
          inputs_(layout_.channels, layout_), outputs_(layout_.outputs, layout_),
          records_(layout_.channels, layout_.outputs, layout_.typeBit)
    {
        for (std::size_t c = 0; c < layout_.channels; ++c) records_.inputs[c].buffer = inputs_.planes[c];
        for (std::size_t k = 0; k < layout_.outputs; ++k) records_.outputs[k].buffer = outputs_.planes[k];
        arriving_.allocate(layout_.chunk * layout_.channels);
        leaving_.allocate(layout_.chunk * layout_.outputs);
        if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Written, float>) peaks_ = sink_.peaksFedByCaller();
    }

    void prepare(Item& chunk) const
    {
        chunk.read.allocate(layout_.chunkStride * layout_.channels);
        chunk.written.allocate(layout_.chunkStride * layout_.outputs);
        for (std::size_t c = 0; c < layout_.channels; ++c) {
            chunk.channels.push_back(chunk.read.data() + c * layout_.chunkStride);
        }
        for (std::size_t k = 0; k < layout_.outputs; ++k) {
            chunk.outputs.push_back(chunk.written.data() + k * layout_.chunkStride);
        }
    }

    void read(Item& chunk)
    {
        interruption::throwIfRequested();
        const auto wanted = static_cast<std::int64_t>(layout_.chunk);
        std::int64_t got = 0;
        if constexpr (std::is_same_v<Raw, Transport>) got = source_.read(arriving_.data(), wanted);
        else got = source_.readStored(arriving_.data(), wanted);
        chunk.count = got > 0 ? static_cast<std::size_t>(got) : 0;
        chunk.last = chunk.count == 0;
        interleaving::deinterleave(arriving_.data(), layout_.channels, chunk.count, chunk.channels.data());
        if constexpr (kWidenedAsMeasured<Raw, Transport, Pin>) {
            if (measuredAsRead_) measureAsRead(chunk);
        }
    }

    // With a processor for each stage, 16-bit input is measured by the reading stage, block by block as
    // processing would measure it, while the chunk's samples are at hand: processing, the slowest stage of
    // such a render, then only widens them. Wider samples give reading twice the bytes or more to copy, and
    // the measuring stays with processing.
    void measureInputsAsRead()
    {
        if constexpr (kWidenedAsMeasured<Raw, Transport, Pin> && std::is_same_v<Raw, short>) {
            measuredAsRead_ = widenedAsMeasured() && processorsAvailable() >= 3;
        }
    }

    void process(Item& chunk)
    {
        const std::size_t channels = layout_.channels, outputs = layout_.outputs, block = layout_.block;
        for (std::size_t first = 0; first < chunk.count; first += block) {
            interruption::throwIfRequested();
            const std::size_t frames = std::min(block, chunk.count - first);
            for (std::size_t c = 0; c < channels; ++c) {
                const Raw* raw = chunk.channels[c] + first;
                if constexpr (kWidenedAsMeasured<Raw, Transport, Pin>) {
                    if (measuredAsRead_) {
                        rawToPins<Transport>(raw, frames, inputs_.planes[c]);
                        continue;
                    }
                    if (widenedAsMeasured()) {
                        report_.before[c].addWidening(raw, frames, widening<Raw>(), inputs_.planes[c]);
                        continue;
                    }
                }
                rawToPins<Transport>(raw, frames, inputs_.planes[c]);
                // Measured as its pin carries it, while the block is at hand.
                report_.before[c].add(inputs_.planes[c], frames, layout_.toFullScale);
            }
            records_.process(effect_, frames);
            for (std::size_t k = 0; k < outputs; ++k) {
                convertOutput(k, frames, chunk.outputs[k] + first, processed_ + static_cast<std::int64_t>(first));
            }
        }
        processed_ += static_cast<std::int64_t>(chunk.count);
    }

    // Output k's block into the file's samples, measured as written (integers after clipping and rounding),
    // its clipped values counted; `at` is the block's first frame in the file.
    void convertOutput(std::size_t k, std::size_t frames, Written* written, std::int64_t at)
    {
        const Pin* values = outputs_.planes[k];
        Level& level = report_.after[k];
        std::int64_t& clipped = report_.clipped[k];
        if constexpr (std::is_floating_point_v<Pin> && !std::is_same_v<Written, Transport>) {
            if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Written, short>) {
                if (sink_.integerBits() == 16 && !sink_.dithers()) {  // the common case, in one pass
                    double peak = 0.0;
                    const double squares = conversion::toInt16ClippedMeasuring(values, written, frames, peak, clipped);
                    level.add(peak, squares, static_cast<std::int64_t>(frames));
                    return;
                }
            }
            if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Written, float>) {
                double peak = 0.0;  // a float file holds what is beyond full scale: measured as it goes in
                const double squares = conversion::toFloatMeasuring(values, written, frames, peak);
                level.add(peak, squares, static_cast<std::int64_t>(frames));
                // Rounding to float keeps the order of magnitudes: the block's largest float is its peak's.
                if (peaks_ != nullptr) {
                    peaks_->addChannel(k, written, static_cast<std::int64_t>(frames), at, static_cast<float>(peak));
                }
                return;
            }
            if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Written, int>) {
                double peak = 0.0, squares = 0.0;
                if (sink_.convertMeasuring(values, frames, written, k, peak, squares, clipped)) {
                    level.add(peak, squares, static_cast<std::int64_t>(frames));
                    return;
                }
            }
            clipped += sink_.convert(values, frames, written, k);
            if constexpr (std::is_same_v<Written, short>) level.add(written, frames, 1.0 / 32768.0);
            else if constexpr (std::is_same_v<Written, int>) level.add(written, frames, 1.0 / 2147483648.0);
            else level.add(values, frames, 1.0);
        } else {
            (void)at;
            level.add(values, frames, layout_.toFullScale);
            if constexpr (std::is_floating_point_v<Pin>) {
                // Reals that libsndfile converts: copied, and counted where it clips them.
                if (sink_.holdsIntegers()) clipped += beyondFullScale(values, frames);
                std::copy(values, values + frames, written);
            } else {
                pinsToWritten<Transport>(values, frames, written);
            }
        }
    }

    void write(Item& chunk)
    {
        const std::size_t outputs = layout_.outputs;
        Written* frames = leaving_.data();
        interleaving::interleave(chunk.outputs.data(), outputs, chunk.count, frames);
        if constexpr (!std::is_same_v<Written, Transport>) {
            if (sink_.takesWholeChunks()) {  // the split into blocks changes nothing in the file
                interruption::throwIfRequested();
                sink_.writeStored(frames, static_cast<std::int64_t>(chunk.count),
                                  static_cast<std::int64_t>(layout_.block));
                report_.frames += static_cast<std::int64_t>(chunk.count);
                if (context_.framesDone != nullptr) *context_.framesDone += static_cast<std::int64_t>(chunk.count);
                return;
            }
        }
        for (std::size_t first = 0; first < chunk.count; first += layout_.block) {
            interruption::throwIfRequested();
            const auto count = static_cast<std::int64_t>(std::min(layout_.block, chunk.count - first));
            const Written* samples = frames + first * outputs;
            if constexpr (std::is_same_v<Written, Transport>) sink_.write(samples, count);
            else sink_.writeStored(samples, count);
        }
        report_.frames += static_cast<std::int64_t>(chunk.count);
        if (context_.framesDone != nullptr) *context_.framesDone += static_cast<std::int64_t>(chunk.count);
    }

    void finish() const { checkComplete(source_, report_, context_); }

private:
    // Whether the real pins are formed as the samples are measured (kWidenedAsMeasured): at full scale, and
    // unless the plain conversions are asked for.
    bool widenedAsMeasured() const { return layout_.toFullScale == 1.0 && !conversion::plainConversions(); }

    void measureAsRead(const Item& chunk)
    {
        for (std::size_t first = 0; first < chunk.count; first += layout_.block) {
            const std::size_t frames = std::min(layout_.block, chunk.count - first);
            for (std::size_t c = 0; c < layout_.channels; ++c) {
                report_.before[c].add(chunk.channels[c] + first, frames, widening<Raw>());
            }
        }
    }

    static std::size_t frameBytes(const RenderReport& report)
    {
        const auto channels = static_cast<std::size_t>(report.channels);
        const std::size_t outputs = channels * static_cast<std::size_t>(report.repetitions);
        return std::max(channels * sizeof(Raw), outputs * sizeof(Written));
    }

    EffectInstance& effect_;
    Source& source_;
    FileSink& sink_;
    RenderReport& report_;
    const RenderContext& context_;
    const Layout layout_;
    // Processing's own: a block of every pin.
    BlockPlanes<Pin> inputs_, outputs_;
    PinRecords records_;
    FloatPeaks* peaks_ = nullptr;  // fed here, as the floats are formed
    std::int64_t processed_ = 0;   // frames processed
    bool measuredAsRead_ = false;  // the input's levels taken by the reading stage
    // Reading's own: the frames as read, before they are split. Writing's own: the outputs interleaved.
    Samples<Raw> arriving_;
    Samples<Written> leaving_;
};

// On one thread: chunk after chunk read, processed and written.
template <class Work>
void runInTurn(Work& work)
{
    typename Work::Item chunk;
    work.prepare(chunk);
    for (;;) {
        work.read(chunk);
        if (chunk.last) break;
        work.process(chunk);
        work.write(chunk);
    }
    work.finish();
}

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

// The three stages at once, each on its own thread: reading, processing (on the calling thread, so that the
// one instance is driven exactly as on one thread) and writing, with only compact samples handed between
// them. A failure travels with its chunk, so that everything before it is still written and the first
// failure in the stream's order is the one raised.
template <class Work>
void runAtOnce(Work& work)
{
    using Item = typename Work::Item;
    constexpr std::size_t kChunks = 8;
    std::vector<Item> chunks(kChunks);
    for (auto& chunk : chunks) work.prepare(chunk);
    std::atomic<bool> cancelled{false};
    ChunkQueue<Item> free(kChunks, cancelled), toProcess(kChunks, cancelled), toWrite(kChunks, cancelled);
    for (auto& chunk : chunks) free.push(&chunk);
    const auto cancel = [&] {
        cancelled = true;
        free.wake();
        toProcess.wake();
        toWrite.wake();
    };

    const auto readChunks = [&] {
        for (;;) {
            Item* chunk = free.pop();
            if (chunk == nullptr) return;
            try {
                work.read(*chunk);
            } catch (...) {
                chunk->error = std::current_exception();
            }
            const bool done = chunk->last || chunk->error;
            toProcess.push(chunk);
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
                work.write(*chunk);
            } catch (...) {
                failure = std::current_exception();
                cancel();
                return;
            }
            free.push(chunk);
        }
    };

    // The threads are always called off and joined before the chunks they use go away.
    struct Threads {
        std::thread reader, writer;
        ~Threads()
        {
            if (reader.joinable()) reader.join();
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
    Threads threads;
    Cancel onFailure{cancel};
    threads.reader = std::thread(readChunks);
    threads.writer = std::thread(writeChunks);

    for (;;) {
        Item* chunk = toProcess.pop();
        if (chunk == nullptr) break;
        if (!chunk->error && !chunk->last) {
            try {
                work.process(*chunk);
            } catch (...) {
                chunk->error = std::current_exception();
            }
        }
        const bool done = chunk->last || chunk->error;
        toWrite.push(chunk);
        if (done) break;
    }
    onFailure.armed = false;
    threads.reader.join();
    threads.writer.join();
    if (failure) std::rethrow_exception(failure);
    work.finish();
}

// Whether the render's stages, and the sink's writing, run on threads of their own: with two processors or
// more to run them on. On one, the threads would only take turns.
bool inStages(const RenderContext& context)
{
    return context.parallelStages && processorsAvailable() >= 2;
}

template <class Raw, class Transport, class Pin, class Written>
void renderWith(EffectInstance& effect, Source& source, FileSink& sink, RenderReport& report,
                const RenderContext& context)
{
    Stages<Raw, Transport, Pin, Written> work(effect, source, sink, report, context);
    if (inStages(context)) {
        work.measureInputsAsRead();
        runAtOnce(work);
    } else {
        runInTurn(work);
    }
}

// What is read and what is written: the file's own samples wherever they convert to and from the transport
// type here exactly as libsndfile would convert them, the transport type itself otherwise.
template <class Transport, class Pin, class Raw>
void renderReading(EffectInstance& effect, Source& source, FileSink& sink, RenderReport& report,
                   const RenderContext& context)
{
    if constexpr (std::is_floating_point_v<Transport>) {
        switch (sink.converts(static_cast<const Transport*>(nullptr))) {
        case StoredSamples::Int16: return renderWith<Raw, Transport, Pin, short>(effect, source, sink, report, context);
        case StoredSamples::Int32: return renderWith<Raw, Transport, Pin, int>(effect, source, sink, report, context);
        case StoredSamples::Float32:
            if constexpr (std::is_same_v<Transport, double>) {
                return renderWith<Raw, Transport, Pin, float>(effect, source, sink, report, context);
            }
            break;
        case StoredSamples::Int24:  // as Int32: integers of more than 16 bits
        case StoredSamples::Other: break;
        }
    }
    renderWith<Raw, Transport, Pin, Transport>(effect, source, sink, report, context);
}

// One line for the values clipped at full scale, with each output's count, as SoX warns.
void warnOfClipping(const RenderReport& report, const RenderContext& context)
{
    std::int64_t total = 0;
    std::string each;
    for (std::size_t k = 0; k < report.clipped.size(); ++k) {
        if (report.clipped[k] == 0) continue;
        total += report.clipped[k];
        const std::string name = k < report.pinNames.size() ? report.pinNames[k] : "output " + std::to_string(k);
        each += (each.empty() ? "" : ", ") + name + ' ' + std::to_string(report.clipped[k]);
    }
    if (total == 0 || !context.warn) return;
    context.warn(report.output + ": " + std::to_string(total) + (total == 1 ? " sample" : " samples") +
                 " clipped at full scale (" + each + "); lower the gain to keep them");
}

template <class Transport, class Pin>
void renderFrames(EffectInstance& effect, Source& source, FileSink& sink, RenderReport& report,
                  const RenderContext& context)
{
    if constexpr (std::is_floating_point_v<Transport>) {
        switch (source.stores()) {
        case StoredSamples::Int16: return renderReading<Transport, Pin, short>(effect, source, sink, report, context);
        case StoredSamples::Float32:
            return renderReading<Transport, Pin, float>(effect, source, sink, report, context);
        case StoredSamples::Int24:
        case StoredSamples::Int32: return renderReading<Transport, Pin, int>(effect, source, sink, report, context);
        case StoredSamples::Other: break;
        }
    }
    renderReading<Transport, Pin, Transport>(effect, source, sink, report, context);
}
}  // namespace

RenderReport render(Source& source, const std::filesystem::path& output, const RenderContext& context)
{
    const RenderSettings& settings = context.settings;
    const StreamInfo& info = source.info();
    validateChannels(settings, source);

    std::unique_ptr<EffectInstance> effect;
    try {
        effect = std::make_unique<EffectInstance>(context.module);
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
    report.output = outputName(output);
    report.channels = info.channels;
    report.sampleRate = info.sampleRate;
    report.pins = settings.pins;
    report.block = settings.block;
    report.repetitions = configure(*effect, settings, info.channels, context);
    const int outputs = report.channels * report.repetitions;
    for (int k = 0; k < outputs; ++k) report.pinNames.push_back(effect->pinName(k, 1));
    report.before.resize(static_cast<std::size_t>(report.channels));
    report.after.resize(static_cast<std::size_t>(outputs));

    report.clipped.resize(static_cast<std::size_t>(outputs));

    const bool integerPins = settings.pins == PinEncoding::Int32 || settings.pins == PinEncoding::Int16 ||
                             settings.pins == PinEncoding::Int8;
    const std::string pinsName = encodingInfo(settings.pins).name;
    if (integerPins && holdsReals(info.format)) {
        throw ToolError(kExitUsage, "--pins " + pinsName + " carries integers, but " + source.name() + " holds " +
                                        subtypeName(info.format & SF_FORMAT_SUBMASK) +
                                        " samples; use --pins native, float32 or float64");
    }
    const bool keepLayout = report.repetitions == 1;
    const OutputFormat chosen = outputFormat(output, info.format, settings.subtype, outputs, info.sampleRate, keepLayout);
    const int format = chosen.format;
    if (integerPins && holdsReals(format)) {
        throw ToolError(kExitUsage, "--pins " + pinsName + " carries integers, but " + output.string() +
                                        " would hold " + subtypeName(format & SF_FORMAT_SUBMASK) +
                                        " samples; choose an integer --subtype (e.g. pcm16) or real pins");
    }
    report.outputFormat = majorFormatName(format) + ' ' + subtypeName(format & SF_FORMAT_SUBMASK);
    if (!chosen.note.empty()) report.outputFormat += " (" + chosen.note + ")";
    FileSink sink(output, format, outputs, info.sampleRate, !integerPins, inStages(context),
                  SinkOptions{settings.noClobber, info.frames});
    for (const auto& note : sink.copyMetadata(source.metadata(), keepLayout)) {
        if (context.warn) context.warn(note);
    }
    if (settings.dither) {
        if (!integerPins && sink.integerBits() != 0) sink.setDither(true);
        else if (context.warn) {
            context.warn(integerPins ? "--dither: integer pins carry integers as they are; nothing is dithered"
                                     : "--dither: " + report.outputFormat + " holds no plain integers; nothing is dithered");
        }
    }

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
    warnOfClipping(report, context);
    if (sink.format() != format) {
        // Past 4 GiB a WAV file is RF64 (and one of a length not known beforehand may have become WAV again).
        const int written = sink.format();
        report.outputFormat = majorFormatName(written) + ' ' + subtypeName(written & SF_FORMAT_SUBMASK);
        if (!chosen.note.empty()) report.outputFormat += " (" + chosen.note + ")";
    }
    return report;
}

}  // namespace vorlanix::tool
