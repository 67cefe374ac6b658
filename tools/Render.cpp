#include "tools/Render.h"

#include <algorithm>
#include <cstdint>
#include <memory>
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

template <class Transport, class Pin>
void processAll(Effect& effect, Source& source, FileSink& sink, RenderReport& report, const RenderContext& context)
{
    using Path = Carrier<Transport, Pin>;
    const auto channels = static_cast<std::size_t>(report.channels);
    const auto outputs = channels * static_cast<std::size_t>(report.repetitions);
    const auto block = static_cast<std::size_t>(context.settings.block);
    const std::size_t chunk = block * ((kChunkFrames + block - 1) / block);
    const EncodingInfo& encoding = encodingInfo(context.settings.pins);
    const double toFullScale = 1.0 / encoding.fullScale;

    std::vector<Transport> framesIn(chunk * channels);
    std::vector<Transport> framesOut(block * outputs);
    std::vector<std::vector<Pin>> inputs(channels, std::vector<Pin>(block));
    std::vector<std::vector<Pin>> outputPins(outputs, std::vector<Pin>(block));
    std::vector<PinFormat> inputRecords(inputs.size()), outputRecords(outputPins.size());
    std::vector<PinFormat*> inputPointers, outputPointers;
    for (std::size_t c = 0; c < inputs.size(); ++c) {
        inputRecords[c].buffer = inputs[c].data();
        inputRecords[c].typeFlags = encoding.typeBit;
        inputPointers.push_back(&inputRecords[c]);
    }
    for (std::size_t k = 0; k < outputPins.size(); ++k) {
        outputRecords[k].buffer = outputPins[k].data();
        outputRecords[k].typeFlags = encoding.typeBit;
        outputPointers.push_back(&outputRecords[k]);
    }

    for (;;) {
        interruption::throwIfRequested();
        const std::int64_t got = source.read(framesIn.data(), static_cast<std::int64_t>(chunk));
        if (got <= 0) break;
        const auto chunkFrames = static_cast<std::size_t>(got);
        for (std::size_t first = 0; first < chunkFrames; first += block) {
            interruption::throwIfRequested();
            const std::size_t frames = std::min(block, chunkFrames - first);
            const Transport* in = framesIn.data() + first * channels;
            for (std::size_t c = 0; c < channels; ++c) {
                Pin* pin = inputs[c].data();
                for (std::size_t j = 0; j < frames; ++j) pin[j] = Path::toPin(in[j * channels + c]);
                report.before[c].add(pin, frames, toFullScale);
                inputRecords[c].sampleCount = static_cast<std::int32_t>(frames);
            }
            for (auto& record : outputRecords) record.sampleCount = static_cast<std::int32_t>(frames);

            if (effect.process(inputPointers.data(), outputPointers.data()) != 1) {
                throw ToolError(kExitModule, "the effect refused a block of " + std::to_string(frames) + " samples");
            }

            Transport* out = framesOut.data();
            for (std::size_t k = 0; k < outputs; ++k) {
                const Pin* pin = outputPins[k].data();
                for (std::size_t j = 0; j < frames; ++j) out[j * outputs + k] = Path::fromPin(pin[j]);
                report.after[k].add(pin, frames, toFullScale);
            }
            // One write per block, as the output's PEAK chunk (float files) depends on the calls; the sink
            // gathers them into large writes to the file.
            sink.write(out, static_cast<std::int64_t>(frames));
        }
        report.frames += got;
        if (context.framesDone != nullptr) *context.framesDone += got;
    }
    interruption::throwIfRequested();
    if (report.frames < source.info().frames) {
        throw ToolError(kExitInput, source.name() + ": truncated: " + std::to_string(report.frames) + " of " +
                                        std::to_string(source.info().frames) + " frames could be read");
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
    case PinEncoding::Float64: processAll<double, double>(*effect, source, sink, report, context); break;
    case PinEncoding::Float32: processAll<float, float>(*effect, source, sink, report, context); break;
    case PinEncoding::Int32: processAll<int, std::int32_t>(*effect, source, sink, report, context); break;
    case PinEncoding::Int16: processAll<short, std::int16_t>(*effect, source, sink, report, context); break;
    case PinEncoding::Int8: processAll<short, std::int8_t>(*effect, source, sink, report, context); break;
    }
    effect->endProcessing();
    sink.finish();
    return report;
}

}  // namespace vorlanix::tool
