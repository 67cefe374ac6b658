// The three stages of a render over chunks of frames (read, process, write), the chunks they hand on, and
// the shape of the work they share; the pipeline (Pipeline.h) runs them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "hosting/EffectInstance.h"
#include "tools/audio/FileSink.h"
#include "tools/audio/SampleEncoder.h"
#include "tools/audio/Formats.h"
#include "tools/audio/Source.h"
#include "tools/render/Pins.h"
#include "tools/render/Pipeline.h"
#include "tools/render/Render.h"
#include "tools/render/Report.h"
#include "tools/samples/Interleaving.h"
#include "tools/system/Interruption.h"
#include "tools/system/Processors.h"

namespace vorlanix::tool {

// Frames come from the file in chunks of whole blocks, about half a megabyte as read or as written, one
// large read each, and go through the effect's Process in the chunk's consecutive blocks of --block
// samples.
constexpr std::size_t kChunkBytes = std::size_t{1} << 19;
constexpr std::size_t kBlockPadding = 40;
// Chunks in flight beyond the stages' own where a loudness tap's threads hold chunks while they measure:
// two keep them as fast as eight did (paired), and a 64-channel render with a meter for each output within
// 32 MiB (eight took it to 36).
constexpr std::size_t kChunksHeld = 2;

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
          outputs(static_cast<std::size_t>(report.outputs)),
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
inline void checkComplete(const Source& source, const RenderReport& report, const RenderContext& context)
{
    interruption::throwIfRequested();
    // libsndfile counts no frames of a stream it cannot measure (the most there can be): nothing was promised.
    const std::int64_t counted = source.info().frames == kUnmeasuredFrames ? 0 : source.info().frames;
    const std::int64_t promised = std::max(counted, source.info().promisedFrames);
    if (source.wentOnPastItsHeader() && context.warn) {
        context.warn("the stream went on past the " + std::to_string(report.frames) +
                     " frames that its WAV header can give (32-bit sizes: SoX's end at 2 GiB, FFmpeg's at 4 "
                     "GiB), which are all that libsndfile reads of " +
                     sampleFormatName(source.info().format) +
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
// the frames into channels, the writing stage interleaves the outputs again, each on its own thread); or,
// where processing splits and interleaves each block itself (Stages::splitInBlocks), the frames as read and
// as written, interleaved. Chunks are recycled, never allocated while rendering.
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
    std::vector<Raw*> channels;     // each channel's samples in `read` (none where it holds frames)
    std::vector<Written*> outputs;  // each output's samples in `written` (none where it holds frames)
    std::size_t count = 0;          // frames in this chunk
    bool last = false;              // the source has no more frames (count is 0)
    std::exception_ptr error;       // the stage that failed on this chunk, to be raised by the last stage
    ChunkHold hold;                 // the loudness taps', while they measure its samples where they lie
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

    Stages(hosting::EffectInstance& effect, Source& source, FileSink& sink, RenderReport& report, const RenderContext& context)
        : effect_(effect), source_(source), sink_(sink), encoder_(sink.encoder()), report_(report),
          context_(context),
          layout_(report, context, frameBytes(report)),
          inputs_(layout_.channels, layout_), outputs_(layout_.outputs, layout_),
          records_(layout_.channels, layout_.outputs, layout_.typeBit)
    {
        for (std::size_t c = 0; c < layout_.channels; ++c) records_.inputs[c].buffer = inputs_.planes[c];
        for (std::size_t k = 0; k < layout_.outputs; ++k) records_.outputs[k].buffer = outputs_.planes[k];
        if constexpr (std::is_same_v<Pin, double> && std::is_same_v<Written, float>) encoder_.peaksFedByCaller();
    }

    // Processing splits each block of frames into its channels and interleaves each block of the outputs
    // itself, while the block is in its own caches: reading then only reads and writing only writes, and
    // the chunks carry the frames as read and as written. Where processing takes turns with reading and
    // writing on one thread, that saves a pass over every chunk. A tap that takes the channels of whole
    // chunks keeps its side split in the chunks. [the calling thread, before the stages start]
    void splitInBlocks()
    {
        if (context_.inputTap == nullptr) {
            inputsInBlocks_ = true;
            blockRaw_.emplace(layout_.channels, layout_);
        }
        if (context_.outputTap == nullptr) {
            outputsInBlocks_ = true;
            blockWritten_.emplace(layout_.outputs, layout_);
        }
    }

    // Chunks in flight beyond the stages' own, for the loudness taps to hold while they measure them.
    std::size_t chunksHeld() const
    {
        return context_.inputTap != nullptr || context_.outputTap != nullptr ? kChunksHeld : 0;
    }

    // A chunk's room, once for each. [the calling thread, before the stages start]
    void prepare(Item& chunk)
    {
        if (inputsInBlocks_) {
            chunk.read.allocate(layout_.chunk * layout_.channels);
        } else {
            if (arriving_.data() == nullptr) arriving_.allocate(layout_.chunk * layout_.channels);
            chunk.read.allocate(layout_.chunkStride * layout_.channels);
            for (std::size_t c = 0; c < layout_.channels; ++c) {
                chunk.channels.push_back(chunk.read.data() + c * layout_.chunkStride);
            }
        }
        if (outputsInBlocks_) {
            chunk.written.allocate(layout_.chunk * layout_.outputs);
        } else {
            if (leaving_.data() == nullptr) leaving_.allocate(layout_.chunk * layout_.outputs);
            chunk.written.allocate(layout_.chunkStride * layout_.outputs);
            for (std::size_t k = 0; k < layout_.outputs; ++k) {
                chunk.outputs.push_back(chunk.written.data() + k * layout_.chunkStride);
            }
        }
    }

    // The next chunk of frames, split into its channels; `last` at the end. [reading]
    void read(Item& chunk)
    {
        interruption::throwIfRequested();
        const auto wanted = static_cast<std::int64_t>(layout_.chunk);
        std::int64_t got = 0;
        Raw* frames = inputsInBlocks_ ? chunk.read.data() : arriving_.data();
        if constexpr (std::is_same_v<Raw, Transport>) got = source_.read(frames, wanted);
        else got = source_.readStored(frames, wanted);
        chunk.count = got > 0 ? static_cast<std::size_t>(got) : 0;
        chunk.last = chunk.count == 0;
        if (inputsInBlocks_) return;
        interleaving::deinterleave(arriving_.data(), layout_.channels, chunk.count, chunk.channels.data());
        if constexpr (kWidenedAsMeasured<Raw, Transport, Pin>) {
            if (measuredAsRead_) measureAsRead(chunk);
        }
        if (context_.inputTap != nullptr) {
            context_.inputTap->add(chunk.channels.data(), chunk.count, widening<Raw>(), &chunk.hold);
        }
    }

    // With a processor for each stage, 16-bit input is measured by the reading stage, block by block as
    // processing would measure it, while the chunk's samples are at hand: processing, the slowest stage of
    // such a render, then only widens them. Wider samples give reading twice the bytes or more to copy, and
    // the measuring stays with processing.
    void measureInputsAsRead()  // [the calling thread, before the stages start]
    {
        if constexpr (kWidenedAsMeasured<Raw, Transport, Pin> && std::is_same_v<Raw, short>) {
            measuredAsRead_ = !inputsInBlocks_ && widenedAsMeasured() && processorsAvailable() >= 3;
        }
    }

    // Block after block through the effect, the outputs encoded into the file's samples. [processing]
    void process(Item& chunk)
    {
        const std::size_t channels = layout_.channels, outputs = layout_.outputs, block = layout_.block;
        for (std::size_t first = 0; first < chunk.count; first += block) {
            interruption::throwIfRequested();
            const std::size_t frames = std::min(block, chunk.count - first);
            if (inputsInBlocks_) {
                interleaving::deinterleave(chunk.read.data() + first * channels, channels, frames,
                                           blockRaw_->planes.data());
                for (std::size_t c = 0; c < channels; ++c) blockInputs_[c] = blockRaw_->planes[c];
            } else {
                for (std::size_t c = 0; c < channels; ++c) blockInputs_[c] = chunk.channels[c] + first;
            }
            if (!widenInputs(frames)) {
                for (std::size_t c = 0; c < channels; ++c) {
                    rawToPins<Transport>(blockInputs_[c], frames, inputs_.planes[c]);
                    // Measured as its pin carries it, while the block is at hand.
                    report_.before[c].add(inputs_.planes[c], frames, layout_.toFullScale);
                }
            }
            records_.process(effect_, frames);
            const std::int64_t at = processed_ + static_cast<std::int64_t>(first);
            for (std::size_t k = 0; k < outputs; ++k) {
                blockOutputs_[k] = outputsInBlocks_ ? blockWritten_->planes[k] : chunk.outputs[k] + first;
            }
            if constexpr (std::is_floating_point_v<Pin> && !std::is_same_v<Written, Transport>) {
                // Every output at once, so that the measuring of several overlaps.
                encoder_.encodeMeasuredEach(outputs_.planes.data(), outputs, frames, blockOutputs_.data(), at,
                                            report_.after.data(), report_.clipped.data());
            } else {
                for (std::size_t k = 0; k < outputs; ++k) convertOutput(k, frames, blockOutputs_[k]);
            }
            if (outputsInBlocks_) {
                interleaving::interleave(blockWritten_->planes.data(), outputs, frames,
                                         chunk.written.data() + first * outputs);
            }
        }
        processed_ += static_cast<std::int64_t>(chunk.count);
    }

    // Output k's block into the samples that libsndfile converts, measured as its pin carries it, its
    // clipped values counted (reals that the render encodes itself go through the encoder). [processing]
    void convertOutput(std::size_t k, std::size_t frames, Written* written)
    {
        const Pin* values = outputs_.planes[k];
        report_.after[k].add(values, frames, layout_.toFullScale);
        if constexpr (std::is_floating_point_v<Pin>) {
            // Reals that libsndfile converts: copied, and counted where it clips them.
            if (encoder_.holdsIntegers()) report_.clipped[k] += beyondFullScale(values, frames);
            std::copy(values, values + frames, written);
        } else {
            pinsToWritten<Transport>(values, frames, written);
        }
    }

    // The outputs interleaved and written. [writing]
    void write(Item& chunk)
    {
        const std::size_t outputs = layout_.outputs;
        Written* frames = outputsInBlocks_ ? chunk.written.data() : leaving_.data();
        if (!outputsInBlocks_) {
            if (context_.outputTap != nullptr) {
                context_.outputTap->add(chunk.outputs.data(), chunk.count, widening<Written>(), &chunk.hold);
            }
            interleaving::interleave(chunk.outputs.data(), outputs, chunk.count, frames);
        }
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

    // The warnings of what the source turned out to hold. [the calling thread, after the last write]
    void finish() const { checkComplete(source_, report_, context_); }

private:
    // Whether the real pins are formed as the samples are measured (kWidenedAsMeasured): at full scale, and
    // unless the plain conversions are asked for.
    bool widenedAsMeasured() const { return layout_.toFullScale == 1.0 && !conversion::plainConversions(); }

    // The block of `frames` of every channel (blockInputs_) into its input pin where the real pins are the
    // samples times a power of two: measured as they are widened (all channels at once, so that the
    // measuring of several overlaps), or widened only where the reading stage measured them. Gives whether
    // it did. [processing]
    bool widenInputs(std::size_t frames)
    {
        if constexpr (kWidenedAsMeasured<Raw, Transport, Pin>) {
            if (measuredAsRead_) {
                for (std::size_t c = 0; c < layout_.channels; ++c) {
                    rawToPins<Transport>(blockInputs_[c], frames, inputs_.planes[c]);
                }
                return true;
            }
            if (widenedAsMeasured()) {
                Level::addWideningEach(report_.before.data(), blockInputs_.data(), layout_.channels, frames,
                                       widening<Raw>(), inputs_.planes.data());
                return true;
            }
        }
        (void)frames;
        return false;
    }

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
        const auto outputs = static_cast<std::size_t>(report.outputs);
        return std::max(channels * sizeof(Raw), outputs * sizeof(Written));
    }

    hosting::EffectInstance& effect_;
    Source& source_;
    FileSink& sink_;         // the write stage's
    SampleEncoder& encoder_;  // the process stage's: the sink's encoder
    RenderReport& report_;
    const RenderContext& context_;
    const Layout layout_;
    // Processing's own: a block of every pin.
    BlockPlanes<Pin> inputs_, outputs_;
    PinRecords records_;
    std::vector<const Raw*> blockInputs_ = std::vector<const Raw*>(layout_.channels);  // a block of each channel
    std::vector<Written*> blockOutputs_ = std::vector<Written*>(layout_.outputs);      // and of each output
    std::int64_t processed_ = 0;   // frames processed
    bool measuredAsRead_ = false;  // the input's levels taken by the reading stage
    // Processing splits each block of the input, and interleaves each block of the outputs (splitInBlocks).
    bool inputsInBlocks_ = false, outputsInBlocks_ = false;
    // Processing's own where it does: a block of every channel as read and of every output as written.
    std::optional<BlockPlanes<Raw>> blockRaw_;
    std::optional<BlockPlanes<Written>> blockWritten_;
    // Otherwise reading's own: the frames as read, before they are split; and writing's own: the outputs
    // interleaved.
    Samples<Raw> arriving_;
    Samples<Written> leaving_;
};

}  // namespace vorlanix::tool
