// Rendering one source through one effect instance: the settings put into the effect, the output's format
// chosen, the stages run by the pipeline, and the warnings of what the render met.
#include "tools/render/Render.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "host/ChannelGain.h"
#include "host/PinFormat.h"
#include "host/PropertyId.h"
#include "hosting/EffectInstance.h"
#include "hosting/TraceFormatter.h"
#include "tools/audio/ChannelPlaces.h"
#include "tools/audio/FileSink.h"
#include "tools/audio/Formats.h"
#include "tools/audio/OutputFormat.h"
#include "tools/render/Pipeline.h"
#include "tools/render/Stages.h"
#include "tools/system/Processors.h"
#include "tools/system/StandardStreams.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

using hosting::EffectInstance;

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

// The properties the render sets, looked up once by their registered names.
struct Controls {
    const hosting::Registration* channels;
    const hosting::Registration* repetitions;
    const hosting::Registration* gainValue;
    const hosting::Registration* gainScale;
    const hosting::Registration* currentChannel;
    const hosting::Registration* coupling;
    const hosting::Registration* bypass;
    const hosting::Registration* mute;
    const hosting::Registration* pinType;

    explicit Controls(const ModuleProfile& profile)
        : channels(profile.find(property::kChannels)), repetitions(profile.find(property::kRepetitions)),
          gainValue(profile.find(property::kGainValue)), gainScale(profile.find(property::kGainScale)),
          currentChannel(profile.find(property::kCurrentChannel)), coupling(profile.find(property::kCoupling)),
          bypass(profile.find(property::kBypass)), mute(profile.find(property::kMute)),
          pinType(profile.find(property::kPinType))
    {
    }
};

void setGain(EffectInstance& effect, const Controls& controls, int channel, const GainSetting& gain)
{
    if (controls.currentChannel != nullptr) effect.setInt(controls.currentChannel->id, channel);
    if (controls.gainScale != nullptr) {
        effect.setInt(controls.gainScale->id, gain.decibels ? kScaleDecibels : kScaleLinear);
    }
    effect.setReal(controls.gainValue->id, gain.value);
}

// The gain that every output gets, in decibels (its magnitude: a factor of -1 leaves the loudness as it
// is); none where the outputs' gains differ or where native outputs are muted.
std::optional<double> commonGainDecibels(const RenderSettings& settings, int channels)
{
    if (settings.mute && settings.pins == PinEncoding::Native) return std::nullopt;
    if (settings.bypass) return 0.0;
    std::vector<double> factors(static_cast<std::size_t>(channels), 1.0);
    for (const auto& gain : settings.gains) {
        const double factor = gain.decibels ? std::pow(10.0, gain.value / 20.0) : std::fabs(gain.value);
        if (gain.channel == GainSetting::kAllChannels) std::fill(factors.begin(), factors.end(), factor);
        else factors[static_cast<std::size_t>(gain.channel)] = factor;
    }
    if (settings.couple) std::fill(factors.begin(), factors.end(), factors[static_cast<std::size_t>(*settings.couple)]);
    if (std::adjacent_find(factors.begin(), factors.end(), std::not_equal_to<>()) != factors.end()) return std::nullopt;
    return factors.front() > 0.0 ? std::optional<double>(20.0 * std::log10(factors.front())) : std::nullopt;
}

// One --set, then the value read back: a module that holds it elsewhere is named in a warning.
void assign(EffectInstance& effect, const PropertyAssignment& assignment, const ModuleProfile& profile,
            const RenderContext& context)
{
    std::vector<std::uint8_t> value = assignment.value;
    effect.setProperty(assignment.id, value.data());
    std::vector<std::uint8_t> now(value.size());
    if (effect.getProperty(assignment.id, now.data()) == 0 || now == assignment.value || !context.warn) return;
    const auto* registration = hosting::findById(profile.properties, assignment.id);
    context.warn("--set " + assignment.text + ": the module holds " + assignment.name + " at " +
                 valueText(*registration, now));
}

// Puts the settings into the effect through SetProperty; returns the repetition count in force (1 for an
// effect without "Num Repetitions").
// What the effect tells the host while the render sets it up.
struct Observed {
    hosting::PinAnnouncements counts;
    std::int32_t pinTypeId = -1;
    int pinTypeChanges = 0;  // PropertyChanged of "Pin Type"
};

int configure(EffectInstance& effect, const RenderSettings& settings, int channels, const RenderContext& context,
              const ModuleProfile& profile, const Observed& observed)
{
    const Controls controls(profile);
    if (controls.channels != nullptr) {
        effect.setInt(controls.channels->id, channels);
        const int taken = effect.getInt(controls.channels->id);
        if (taken != channels) {
            throw ToolError(kExitModule, "the effect did not take " + std::to_string(channels) + " channels" +
                                             (controls.channels->maximum
                                                  ? " (its " + controls.channels->name + " reads " +
                                                        std::to_string(taken) + ")"
                                                  : ""));
        }
    }
    int repetitions = 1;
    if (controls.repetitions != nullptr) {
        const int asked = settings.repetitions.value_or(1);
        effect.setInt(controls.repetitions->id, asked);
        repetitions = effect.getInt(controls.repetitions->id);
        if (repetitions != asked && context.warn) {
            context.warn("--repeat " + std::to_string(asked) + " is clamped by the effect to " +
                         std::to_string(repetitions) + " (it allows 1 to " + std::to_string(kMaxChannels / channels) +
                         " for " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
                         ", at most 64 outputs); rendering with " + std::to_string(repetitions));
        }
    }
    for (const auto& gain : settings.gains) {
        if (gain.channel == GainSetting::kAllChannels) {
            for (int c = 0; c < channels; ++c) setGain(effect, controls, c, gain);
        } else {
            setGain(effect, controls, gain.channel, gain);
        }
    }
    if (settings.couple) {
        effect.setInt(controls.currentChannel->id, *settings.couple);
        effect.setInt(controls.coupling->id, 1);
    }
    if (settings.bypass) effect.setInt(controls.bypass->id, 1);
    if (settings.mute) {
        effect.setInt(controls.mute->id, 1);
        if (settings.pins != PinEncoding::Native && context.warn) {
            context.warn(std::string("--mute: the effect silences native pins only; the ") +
                         encodingInfo(settings.pins).name + " outputs carry the gained signal");
        }
    }
    for (const auto& assignment : settings.assignments) assign(effect, assignment, profile, context);

    if (controls.pinType != nullptr) {
        // The gain takes a pin format only with bit 1, 2 or 256, so integer and real encodings ride with bit 1;
        // an effect that takes the encoding's bit alone and refuses that form (it acknowledges no change) is
        // given the bit alone.
        PinFormat format{};
        const std::int32_t bit = encodingInfo(settings.pins).typeBit;
        format.typeFlags = bit == kTypeNative ? kTypeNative : (kTypeNoEncodingA | bit);
        format.sampleCount = settings.block;
        format.auxCount = settings.block;
        const int before = observed.pinTypeChanges;
        effect.setProperty(controls.pinType->id, &format);
        if (observed.pinTypeChanges == before && format.typeFlags != bit) {
            format.typeFlags = bit;
            effect.setProperty(controls.pinType->id, &format);
        }
        if (observed.pinTypeChanges == before && context.warn) {
            context.warn(std::string("--pins ") + encodingInfo(settings.pins).name + ": the effect acknowledged no change of " +
                         controls.pinType->name + "; its pins carry " + encodingInfo(settings.pins).name +
                         " samples all the same");
        }
    }
    return repetitions;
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
        // On one thread the chunks' passes of splitting and interleaving would only add a trip through
        // the caches: each block is split and interleaved where it is processed.
        work.splitInBlocks();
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
        switch (sink.encoder().encodes(static_cast<const Transport*>(nullptr))) {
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

// NaN (not a number) input samples, in a line of their own: counted per channel, and taken out of the
// outputs' clipping counts, where they count as clipped (an integer output holds each as negative full
// scale). The effect keeps a NaN a NaN through every gain (native outputs it mutes excepted).
void warnOfNaNs(RenderReport& report, const RenderContext& context, bool integers, bool mutedNative)
{
    std::int64_t total = 0;
    std::string each;
    for (std::size_t c = 0; c < report.before.size(); ++c) {
        const std::int64_t nans = report.before[c].nans();
        if (nans == 0) continue;
        total += nans;
        each += (each.empty() ? "channel " : ", channel ") + std::to_string(c) + ' ' + std::to_string(nans);
        for (std::size_t k = c; k < report.clipped.size() && integers && !mutedNative; k += report.before.size()) {
            report.clipped[k] -= std::min(report.clipped[k], nans);
        }
    }
    if (total == 0 || !context.warn) return;
    context.warn(std::to_string(total) + (total == 1 ? " input sample is" : " input samples are") +
                 " NaN (not a number) (" + each + "): left out of the levels; " +
                 (integers ? "written as negative full scale, not counted as clipped"
                           : "written as they come out of the effect"));
}

// Outputs whose samples went past the range of 32-bit floats: the file holds infinity there.
void warnOfOverflow(const RenderReport& report, const RenderContext& context)
{
    std::string each;
    for (std::size_t k = 0; k < report.after.size(); ++k) {
        if (!overflowsFloats(report, k)) continue;
        each += (each.empty() ? "" : ", ") + (k < report.pinNames.size() ? report.pinNames[k] : std::to_string(k));
    }
    if (each.empty() || !context.warn) return;
    context.warn(report.output + ": samples of " + each +
                 " went past the range of 32-bit floats (about +770 dBFS) and are written as infinity; lower the "
                 "gain or write --subtype double");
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

void checkSettings(const RenderSettings& settings, const ModuleProfile& profile)
{
    for (const auto& gain : settings.gains) {
        const std::string option = "--gain " + gain.text;
        profile.require(property::kGainValue, option);
        profile.require(property::kCurrentChannel, option);
        if (gain.decibels) profile.require(property::kGainScale, option);
    }
    if (settings.couple) {
        const std::string option = "--couple " + std::to_string(*settings.couple);
        profile.require(property::kCoupling, option);
        profile.require(property::kCurrentChannel, option);
    }
    if (settings.bypass) profile.require(property::kBypass, "--bypass");
    if (settings.mute) profile.require(property::kMute, "--mute");
    if (settings.repetitions) profile.require(property::kRepetitions, "--repeat " + std::to_string(*settings.repetitions));
    if (settings.pins != encodingOf(profile.defaultFormat.typeFlags).value_or(PinEncoding::Native)) {
        profile.require(property::kPinType, std::string("--pins ") + encodingInfo(settings.pins).name);
    }
    for (const auto& assignment : settings.assignments) {
        if (assignment.name == property::kChannels) {
            throw ToolError(kExitUsage, "--set " + assignment.text + ": " + assignment.name +
                                            " follows the input's channel count in a render");
        }
    }
}

RenderReport render(Source& source, const std::filesystem::path& output, const RenderContext& context)
{
    const RenderSettings& settings = context.settings;
    const StreamInfo& info = source.info();
    validateChannels(settings, source);

    std::optional<ModuleProfile> learnt;
    if (context.profile == nullptr) learnt = learnModule(context.module, settings.block);
    const ModuleProfile& profile = context.profile != nullptr ? *context.profile : *learnt;
    checkSettings(settings, profile);
    const bool countProperty = profile.find(property::kChannels) != nullptr;
    if (!countProperty && info.channels != profile.pins.inputs) {
        const int inputs = profile.pins.inputs;
        const auto channelsText = [](int count) { return std::to_string(count) + (count == 1 ? " channel" : " channels"); };
        throw ToolError(kExitUsage, source.name() + " has " + channelsText(info.channels) + " and the module " +
                                        std::to_string(inputs) + (inputs == 1 ? " input" : " inputs") + " (" +
                                        hosting::pinCountSourceText(profile.pins.source) + "), with no \"" +
                                        property::kChannels + "\" property to change that; give it a file of " +
                                        channelsText(inputs) + " (e.g. sox IN OUT channels " + std::to_string(inputs) +
                                        ")");
    }

    std::unique_ptr<EffectInstance> effect;
    try {
        effect = std::make_unique<EffectInstance>(context.module);
    } catch (const hosting::ModuleError& error) {
        throw ToolError(kExitModule, error.what());
    }
    hosting::RecordingHost& host = effect->host();
    host.recording = false;
    host.setBlockLength(settings.block);
    for (const auto& registration : profile.properties) {
        if (registration.valueSize > 0) {
            host.valueSizes[registration.id] = static_cast<std::size_t>(registration.valueSize);
        }
    }
    Observed observed;
    if (const auto* pinType = profile.find(property::kPinType)) observed.pinTypeId = pinType->id;
    host.onMessage = [&host, &context, &observed, &profile](const hosting::Message& message) {
        observed.counts.see(message.code, message.value);
        if (message.message() == HostMessage::PropertyChanged && message.value == observed.pinTypeId) {
            ++observed.pinTypeChanges;
        }
        if (!context.trace) return;
        const std::int32_t answer = message.message() == HostMessage::QuerySampleCount ? host.querySampleCount : 0;
        context.trace(hosting::formatMessage(message, answer, &profile.properties));
    };

    RenderReport report;
    report.input = source.name();
    report.output = outputName(output);
    report.channels = info.channels;
    report.sampleRate = info.sampleRate;
    report.pins = settings.pins;
    report.block = settings.block;
    report.repetitions = configure(*effect, settings, info.channels, context, profile, observed);
    report.repeats = profile.find(property::kRepetitions) != nullptr;
    // The layout the module chose: what it announced while it was set up, else what a fresh effect has.
    const std::int32_t fresh[2] = {profile.pins.inputs, profile.pins.outputs};
    const hosting::PinCounts pins = hosting::inferPinCounts(observed.counts, fresh);
    if (pins.inputs != info.channels) {
        throw ToolError(kExitModule, "the effect announced " + std::to_string(pins.inputs) + " inputs for " +
                                         source.name() + " of " + std::to_string(info.channels) + " channels");
    }
    if (pins.outputs < 1 || pins.outputs > kMaxChannels) {
        throw ToolError(kExitModule, "the effect has " + std::to_string(pins.outputs) +
                                         " outputs; a render writes 1 to 64");
    }
    report.outputs = pins.outputs;
    const int outputs = report.outputs;
    for (int k = 0; k < outputs; ++k) report.pinNames.push_back(effect->pinName(k, 1));
    report.before.resize(static_cast<std::size_t>(report.channels));
    report.after.resize(static_cast<std::size_t>(outputs));

    report.clipped.resize(static_cast<std::size_t>(outputs));

    const bool integerPins = settings.pins == PinEncoding::Int32 || settings.pins == PinEncoding::Int16 ||
                             settings.pins == PinEncoding::Int8;
    const std::string pinsName = encodingInfo(settings.pins).name;
    if (integerPins && holdsReals(info.format)) {
        throw ToolError(kExitUsage, "--pins " + pinsName + " carries integers, but " + source.name() + " holds " +
                                        sampleFormatName(info.format) +
                                        " samples; use --pins native, float32 or float64");
    }
    const bool keepLayout = outputs == report.channels;
    const OutputFormat chosen =
        outputFormat(output, settings.type, info.format, settings.subtype, outputs, info.sampleRate, keepLayout);
    const int format = chosen.format;
    if (integerPins && holdsReals(format)) {
        throw ToolError(kExitUsage, "--pins " + pinsName + " carries integers, but " + output.string() +
                                        " would hold " + sampleFormatName(format) +
                                        " samples; choose an integer --subtype (e.g. pcm16) or real pins");
    }
    report.outputFormat = formatName(format);
    if (!chosen.note.empty()) report.outputFormat += " (" + chosen.note + ")";
    if (settings.quality && !holdsLossyCodec(format)) {
        throw ToolError(kExitUsage, "--quality sets a lossy codec (Vorbis, Opus, MP3); " + report.outputFormat +
                                        " is written as it is");
    }
    if (settings.bitrateMode && !holdsMp3(format)) {
        throw ToolError(kExitUsage, "--bitrate-mode sets an MP3 output's bit rate; libsndfile takes none for " +
                                        report.outputFormat);
    }
    SinkOptions options;
    options.noClobber = settings.noClobber;
    options.frames = info.frames;
    // --quality 10 is libsndfile's compression level 0, the best; 0 its level 1, the smallest.
    if (settings.quality) options.compressionLevel = 1.0 - *settings.quality / 10.0;
    if (settings.bitrateMode) options.bitrateMode = *settings.bitrateMode;
    FileSink sink(output, format, outputs, info.sampleRate, !integerPins, inStages(context), options);
    // The gain every output gets is known from the gain's options alone: not for another effect, nor once a
    // --set may have changed what the effect does.
    const bool gainKnown = profile.find(property::kGainValue) != nullptr && settings.assignments.empty();
    const OutputsAre outputsAre{keepLayout, gainKnown ? commonGainDecibels(settings, info.channels) : std::nullopt};
    report.floats32 = holdsFloats32(format);
    // The output names this tool as the software that wrote it.
    const Metadata metadata = withSoftware(source.metadata(), "vorlanix-host " VORLANIX_VERSION);
    for (const auto& note : sink.copyMetadata(metadata, outputsAre)) {
        if (context.warn) context.warn(note);
    }
    if (settings.dither) {
        if (!integerPins && sink.encoder().integerBits() != 0) sink.encoder().setDither(true, output.filename().string());
        else if (context.warn) {
            context.warn(integerPins ? "--dither: integer pins carry integers as they are; nothing is dithered"
                                     : "--dither: " + report.outputFormat + " holds no plain integers; nothing is dithered");
        }
    }

    // With --loudness, meters on the input as read and on the outputs as written, each on a thread of its
    // own where the stages have theirs and a processor is left for them: on two, the stages that feed the
    // taps (reading and writing) keep both busy, and threads of the taps would only add copies and hand-overs.
    RenderContext measuring = context;
    std::unique_ptr<LoudnessTap> inputTap, outputTap;
    if (settings.loudness != LoudnessScope::Off) {
        const bool each = settings.loudness == LoudnessScope::Outputs;
        const bool tapThreads = inStages(context) && processorsAvailable() >= 3;
        const std::vector<int>& map = source.metadata().channelMap;
        const std::vector<int> outputMap = keepLayout ? map : std::vector<int>{};
        report.inputSpeakers = speakerNames(map, info.channels);
        report.outputSpeakers = speakerNames(outputMap, outputs);
        if (context.inputMeasured == nullptr) {
            inputTap = std::make_unique<LoudnessTap>(info.sampleRate, loudnessWeights(channelPlaces(map, info.channels)),
                                                     each, tapThreads);
            measuring.inputTap = inputTap.get();
        }
        outputTap = std::make_unique<LoudnessTap>(info.sampleRate, loudnessWeights(channelPlaces(outputMap, outputs)),
                                                  each, tapThreads);
        measuring.outputTap = outputTap.get();
    }

    effect->prepareProcessing();
    switch (settings.pins) {
    case PinEncoding::Native:
    case PinEncoding::Float64: renderFrames<double, double>(*effect, source, sink, report, measuring); break;
    case PinEncoding::Float32: renderFrames<float, float>(*effect, source, sink, report, measuring); break;
    case PinEncoding::Int32: renderFrames<int, std::int32_t>(*effect, source, sink, report, measuring); break;
    case PinEncoding::Int16: renderFrames<short, std::int16_t>(*effect, source, sink, report, measuring); break;
    case PinEncoding::Int8: renderFrames<short, std::int8_t>(*effect, source, sink, report, measuring); break;
    }
    effect->endProcessing();
    if (inputTap) report.inputLoudness = inputTap->finish();
    else if (context.inputMeasured != nullptr) report.inputLoudness = *context.inputMeasured;
    if (outputTap) report.outputLoudness = outputTap->finish();
    sink.finish();
    warnOfNaNs(report, context, sink.encoder().holdsIntegers(),
               settings.mute && settings.pins == PinEncoding::Native);
    warnOfClipping(report, context);
    warnOfOverflow(report, context);
    if (sink.format() != format) {
        // Past 4 GiB a WAV file is RF64 (and one of a length not known beforehand may have become WAV again).
        const int written = sink.format();
        report.outputFormat = formatName(written);
        if (!chosen.note.empty()) report.outputFormat += " (" + chosen.note + ")";
    }
    return report;
}

}  // namespace vorlanix::tool
