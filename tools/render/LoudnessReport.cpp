/*
 * Formats finished loudness measurements for a stream, as aligned text tables or as JSON, and
 * computes little itself beyond decibel conversions and a target difference. The table functions
 * pad strings to column widths that the heading and the rows share, then add the channel weights
 * and a legend. The JSON functions drive a small writer that tracks only depth and whether a comma
 * is due, so callers must write a key or announce an element before each value and pair each
 * opening bracket with its closing one. Optional measurements decide which rows and keys appear at
 * all. Both forms turn linear peaks into decibels just before printing.
 */
#include "tools/render/LoudnessReport.h"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace vorlanix::tool {

namespace {

std::string fixed(double value, int decimals = 1)
{
    // Infinities are spelled here because the C library may print either "inf" or "infinity", and
    // the longer form would upset the columns.
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string column(const std::string& text, std::size_t width)
{
    // Text that is too wide is returned whole rather than cut. The test also keeps the unsigned
    // subtraction from wrapping round to a huge padding length.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string left(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

constexpr std::size_t kNameWidth = 16;

void header(std::ostream& out, std::size_t nameWidth)
{
    // The widths 8, 8, 9, 11, 8, 8, 8 must stay equal to those in row(), as nothing else ties the
    // headings to the figures below them.
    out << "  " << left("loudness", nameWidth) << column("I LUFS", 8) << column("LRA LU", 8) << column("TP dBTP", 9)
        << column("peak dBFS", 11) << column("M max", 8) << column("S max", 8) << column("thresh", 8) << '\n';
}

void row(std::ostream& out, const std::string& name, std::size_t nameWidth, const LoudnessResult& r)
{
    // The peaks are stored linear and converted here, while the loudness values are printed as
    // they come. A value wider than its column pushes the rest of its row to the right.
    out << "  " << left(name, nameWidth) << column(fixed(r.integrated), 8) << column(fixed(r.range), 8)
        << column(fixed(decibelsOfPeak(r.truePeak)), 9) << column(fixed(decibelsOfPeak(r.samplePeak)), 11)
        << column(fixed(r.maxMomentary), 8) << column(fixed(r.maxShortTerm), 8)
        << column(fixed(r.integratedThreshold), 8) << '\n';
}

std::string weightList(const std::vector<double>& weights)
{
    std::string list;
    for (double w : weights) {
        if (!list.empty()) list += ' ';
        // One decimal would show 1.41 as 1.4, so that exact value gets two: weights 1, 1.41 and 0
        // give "1.0 1.41 0.0". The comparison is exact, so a weight merely close to 1.41 still
        // gets one decimal.
        list += fixed(w, w == 1.41 ? 2 : 1);
    }
    return list;
}

std::string weightsOf(const std::vector<double>& weights, const std::string& speakers)
{
    return weightList(weights) + (speakers.empty() ? " (no speakers named: 1.0 each)" : " (" + speakers + ")");
}

std::string legend(int oversampling)
{
    std::string text = "(I: integrated, LRA: loudness range, TP: true peak";
    // A factor of 1 or less means no samples were interpolated, so the legend says that the true
    // peak is then just the sample peak.
    if (oversampling > 1) {
        text += ", ";
        text += std::to_string(oversampling);
        text += "x oversampled";
    } else {
        text += " (the sample peak at this rate)";
    }
    text += "; M, S max: the largest momentary (400 ms) and short-term (3 s) loudness; thresh: the integrated "
            "loudness's relative gate)";
    return text;
}

// ---- JSON

class Json {
public:
    // The starting indent is the depth at which the caller places the value. The writer indents
    // what follows the opening bracket but not the bracket itself, which lands wherever the stream
    // stands.
    explicit Json(std::ostream& out, int indent) : out_(out), indent_(indent) {}
    void open(char bracket)
    {
        out_ << bracket;
        // Whatever comes next is the first item inside this bracket and takes no comma before it.
        first_ = true;
        ++indent_;
    }
    void close(char bracket)
    {
        --indent_;
        out_ << '\n' << std::string(static_cast<std::size_t>(indent_) * 2, ' ') << bracket;
        // One flag serves all depths without a stack: once an inner bracket closes, the enclosing
        // one holds at least that item, so its next item needs a comma.
        first_ = false;
    }
    void key(const std::string& name)
    {
        next();
        // The name is written unescaped, so it must contain no quotes, backslashes or control
        // characters; text() escapes values only.
        out_ << '"' << name << "\": ";
    }
    // Starts an array item, which needs the separator and indentation but has no key.
    void element() { next(); }
    void number(double value, int decimals = 2)
    {
        // JSON has no infinity or NaN, so a level of minus infinity, such as the peak of silence,
        // is written as null.
        if (!std::isfinite(value)) {
            out_ << "null";
            return;
        }
        char text[40];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        out_ << text;
    }
    void integer(long long value) { out_ << value; }
    void text(const std::string& value)
    {
        out_ << '"';
        for (char c : value) {
            if (c == '"' || c == '\\') out_ << '\\' << c;
            else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                out_ << escaped;
            } else {
                out_ << c;
            }
        }
        out_ << '"';
    }
    // Kept apart from the field() overloads, because a bool overload there would win over
    // std::string for a string literal, and "linear" would come out as true.
    void boolean(bool value) { out_ << (value ? "true" : "false"); }
    // An integer passed here would convert to double and print as 48000.00, which is why counts
    // and rates go through key() and integer() instead.
    void field(const std::string& name, double value, int decimals = 2)
    {
        key(name);
        number(value, decimals);
    }
    void field(const std::string& name, const std::string& value)
    {
        key(name);
        text(value);
    }
    void numbers(const std::string& name, const std::vector<double>& values)
    {
        key(name);
        // The list stays on one line, so it writes its own brackets and commas and leaves the
        // depth and the comma flag as key() set them.
        out_ << '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_ << ", ";
            number(values[i]);
        }
        out_ << ']';
    }

private:
    void next()
    {
        // Ends the previous item and indents the new one by two spaces per level. At depth 1 the
        // first key follows a bare newline, and later ones follow a comma and a newline.
        out_ << (first_ ? "\n" : ",\n") << std::string(static_cast<std::size_t>(indent_) * 2, ' ');
        first_ = false;
    }
    std::ostream& out_;
    int indent_;
    bool first_ = true;
};

// The keys of one measurement, each named PREFIX_KEY as FFmpeg's loudnorm names them.
void loudnessFields(Json& json, const std::string& prefix, const LoudnessResult& r)
{
    json.field(prefix + "_i", r.integrated);
    json.field(prefix + "_tp", decibelsOfPeak(r.truePeak));
    json.field(prefix + "_lra", r.range);
    json.field(prefix + "_thresh", r.integratedThreshold);
    json.field(prefix + "_lra_low", r.rangeLow);
    json.field(prefix + "_lra_high", r.rangeHigh);
    json.field(prefix + "_lra_thresh", r.rangeThreshold);
    json.field(prefix + "_m_max", r.maxMomentary);
    json.field(prefix + "_s_max", r.maxShortTerm);
    json.field(prefix + "_sample_peak", decibelsOfPeak(r.samplePeak));
}

void eachFields(Json& json, const std::string& key, const std::string& prefix, const std::vector<LoudnessResult>& each,
                const std::vector<std::string>& names)
{
    json.key(key);
    json.open('[');
    for (std::size_t i = 0; i < each.size(); ++i) {
        json.element();
        json.open('{');
        // Names may be fewer than the measurements; an entry without one is named by its index, as
        // a string.
        json.field("name", i < names.size() ? names[i] : std::to_string(i));
        loudnessFields(json, prefix, each[i]);
        json.close('}');
    }
    json.close(']');
}

std::vector<std::string> channelNames(std::size_t count)
{
    std::vector<std::string> names;
    for (std::size_t c = 0; c < count; ++c) names.push_back("channel " + std::to_string(c));
    return names;
}

void reportJson(std::ostream& out, const RenderReport& r, int indent)
{
    Json json(out, indent);
    json.open('{');
    json.field("input", r.input);
    json.field("output", r.output);
    json.key("sample_rate");
    json.integer(r.sampleRate);
    json.key("channels");
    json.integer(r.channels);
    json.key("outputs");
    // The count of outputs comes from the levels after rendering, the same list that the "levels"
    // array below walks.
    json.integer(static_cast<long long>(r.after.size()));
    json.key("frames");
    json.integer(r.frames);
    json.field("output_format", r.outputFormat);
    if (r.inputLoudness) {
        loudnessFields(json, "input", r.inputLoudness->programme);
        json.numbers("input_weights", r.inputLoudness->weights);
        json.field("input_speakers", r.inputSpeakers);
    }
    if (r.outputLoudness) {
        loudnessFields(json, "output", r.outputLoudness->programme);
        json.numbers("output_weights", r.outputLoudness->weights);
        json.field("output_speakers", r.outputSpeakers);
        json.key("true_peak_oversampling");
        json.integer(r.outputLoudness->oversampling);
    }
    if (r.normalize) {
        const auto& n = *r.normalize;
        json.field("normalization_type", "linear");
        if (n.target.loudness) json.field("target_i", *n.target.loudness);
        // A ceiling that the decision marks as implicit is left out, so a reader sees a peak
        // target only where it was not implied. The key tells a true-peak target from a
        // sample-peak one.
        if (!n.decision.implicitCeiling && n.target.peak) {
            json.field(n.target.peakKind == PeakKind::True ? "target_tp" : "target_peak", *n.target.peak);
        }
        json.field("gain", n.decision.gainDb);
        // A peak that decided the gain is called a "ceiling" when there was also a loudness target
        // to limit, and a "peak" when it was the sole target.
        json.field("decided_by", n.decision.byCeiling ? (n.target.loudness ? "ceiling" : "peak") : "loudness");
        json.key("target_reached");
        json.boolean(!n.decision.targetOutOfReach);
        json.key("album");
        json.boolean(n.album);
        if (n.target.loudness && r.outputLoudness) {
            // Target minus result, so a positive offset means the output stayed too quiet: a
            // target of -16 with -16.3 reached gives 0.30.
            json.field("target_offset", *n.target.loudness - r.outputLoudness->programme.integrated);
        }
    }
    if (r.inputLoudness && !r.inputLoudness->channels.empty()) {
        eachFields(json, "input_channels", "input", r.inputLoudness->channels, channelNames(r.inputLoudness->channels.size()));
    }
    if (r.outputLoudness && !r.outputLoudness->channels.empty()) {
        eachFields(json, "output_pins", "output", r.outputLoudness->channels, r.pinNames);
    }
    json.key("levels");
    json.open('[');
    for (std::size_t k = 0; k < r.after.size(); ++k) {
        // Outputs run through the input channels over and over, so the remainder finds the source:
        // with 2 channels, output 5 comes from input 1. The test avoids a division by zero, and
        // r.before needs an entry for each index obtained here.
        const std::size_t channel = r.channels > 0 ? k % static_cast<std::size_t>(r.channels) : 0;
        json.element();
        json.open('{');
        json.field("name", k < r.pinNames.size() ? r.pinNames[k] : std::to_string(k));
        json.key("input");
        json.integer(static_cast<long long>(channel));
        json.field("input_peak_dbfs", r.before[channel].peakDb());
        json.field("input_rms_dbfs", r.before[channel].rmsDb());
        json.field("output_peak_dbfs", r.after[k].peakDb());
        json.field("output_rms_dbfs", r.after[k].rmsDb());
        json.key("clipped");
        json.integer(k < r.clipped.size() ? r.clipped[k] : 0);
        json.close('}');
    }
    json.close(']');
    json.close('}');
}

void measuredJson(Json& json, const MeasuredFile& f, bool eachChannel)
{
    json.open('{');
    json.field("input", f.name);
    json.key("sample_rate");
    json.integer(f.sampleRate);
    json.key("channels");
    json.integer(f.channels);
    json.key("frames");
    json.integer(f.loudness.programme.frames);
    loudnessFields(json, "input", f.loudness.programme);
    json.numbers("input_weights", f.loudness.weights);
    json.field("input_speakers", f.speakers);
    json.key("true_peak_oversampling");
    json.integer(f.loudness.oversampling);
    // The per-channel results appear only on request, under the same key that a render's report
    // uses for its input.
    if (eachChannel) eachFields(json, "input_channels", "input", f.loudness.channels, channelNames(f.loudness.channels.size()));
    json.close('}');
}

}  // namespace

void printLoudness(std::ostream& out, const RenderReport& report)
{
    // Past this point at least one measurement exists, which the choice of oversampling further
    // down relies on when it reads the input's without a check.
    if (!report.inputLoudness && !report.outputLoudness) return;
    std::size_t width = kNameWidth;
    // The name column grows to the longest pin name plus two spaces, so that the name never
    // touches the first figure.
    for (const auto& name : report.pinNames) width = std::max(width, name.size() + 2);
    header(out, width);
    if (report.inputLoudness) row(out, "input", width, report.inputLoudness->programme);
    if (report.outputLoudness) row(out, "output", width, report.outputLoudness->programme);
    if (report.inputLoudness) {
        for (std::size_t c = 0; c < report.inputLoudness->channels.size(); ++c) {
            row(out, "input " + std::to_string(c), width, report.inputLoudness->channels[c]);
        }
    }
    if (report.outputLoudness) {
        for (std::size_t k = 0; k < report.outputLoudness->channels.size(); ++k) {
            row(out, k < report.pinNames.size() ? report.pinNames[k] : "output " + std::to_string(k), width,
                report.outputLoudness->channels[k]);
        }
    }
    out << "  weights:";
    if (report.inputLoudness) out << " input " << weightsOf(report.inputLoudness->weights, report.inputSpeakers);
    if (report.outputLoudness) {
        // The output's weights are shortened to "the same" only if the speaker names match too,
        // since equal weights can belong to different layouts.
        const bool same = report.inputLoudness && report.inputLoudness->weights == report.outputLoudness->weights &&
                          report.inputSpeakers == report.outputSpeakers;
        out << (report.inputLoudness ? "; " : " ") << "output ";
        if (same) out << "the same";
        else out << weightsOf(report.outputLoudness->weights, report.outputSpeakers);
    }
    out << '\n';
    const int oversampling = report.outputLoudness ? report.outputLoudness->oversampling : report.inputLoudness->oversampling;
    out << "  " << legend(oversampling) << '\n';
    if (report.normalize && report.outputLoudness) {
        const auto& n = *report.normalize;
        out << "  normalize " << n.target.text << (n.album ? " (album)" : "") << ": "
            << describeDecision(n.target, n.decision) << '\n';
        const LoudnessResult& reached = report.outputLoudness->programme;
        out << "  reached: " << fixed(reached.integrated) << " LUFS, true peak " << fixed(decibelsOfPeak(reached.truePeak))
            << " dBTP, sample peak " << fixed(decibelsOfPeak(reached.samplePeak)) << " dBFS\n";
    }
}

void printReportsJson(std::ostream& out, const std::vector<const RenderReport*>& reports)
{
    // A single report is a bare object; any other number gives an array, which for no reports is
    // an empty but valid one.
    if (reports.size() == 1) {
        reportJson(out, *reports[0], 0);
        out << '\n';
        return;
    }
    out << '[';
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Each report gets a writer of its own that knows nothing of its neighbours, so the
        // array's commas and the indentation before each opening brace are written here. Depth 1
        // then puts the keys at four spaces and the closing brace at two.
        out << (i == 0 ? "\n  " : ",\n  ");
        reportJson(out, *reports[i], 1);
    }
    out << "\n]\n";
}

void printMeasurements(std::ostream& out, const std::vector<MeasuredFile>& files, const LoudnessResult* album,
                       bool eachChannel)
{
    std::size_t width = kNameWidth;
    for (const auto& f : files) width = std::max(width, f.name.size() + 2);
    header(out, width);
    for (const auto& f : files) {
        row(out, f.name, width, f.loudness.programme);
        if (eachChannel) {
            for (std::size_t c = 0; c < f.loudness.channels.size(); ++c) {
                // The leading spaces set channels off beneath their file, and the label still fits
                // the minimum name width.
                row(out, "  channel " + std::to_string(c), width, f.loudness.channels[c]);
            }
        }
    }
    if (album != nullptr) row(out, "album", width, *album);
    for (const auto& f : files) {
        // The file's name is added only when there are several, as a lone weights line can refer
        // to just one file.
        out << "  weights" << (files.size() > 1 ? " of " + f.name : std::string()) << ": "
            << weightsOf(f.loudness.weights, f.speakers) << '\n';
    }
    // The legend takes its factor from the first file; the fallback of 4 keeps front() from being
    // called on an empty list.
    out << "  " << legend(files.empty() ? 4 : files.front().loudness.oversampling) << '\n';
}

void printMeasurementsJson(std::ostream& out, const std::vector<MeasuredFile>& files, const LoudnessResult* album,
                           bool eachChannel)
{
    Json json(out, 0);
    // An album forces the array form even for one file, because its totals need an element of
    // their own.
    if (files.size() == 1 && album == nullptr) {
        measuredJson(json, files[0], eachChannel);
        out << '\n';
        return;
    }
    json.open('[');
    for (const auto& f : files) {
        // One writer spans the whole array here, so element() supplies the commas and
        // measuredJson() continues at the current depth.
        json.element();
        measuredJson(json, f, eachChannel);
    }
    if (album != nullptr) {
        json.element();
        json.open('{');
        // The album comes last and carries only its name and loudness keys, without sample rate,
        // channels or weights, so readers must not expect those in each element.
        json.field("input", "album");
        loudnessFields(json, "input", *album);
        json.close('}');
    }
    json.close(']');
    out << '\n';
}

}  // namespace vorlanix::tool
