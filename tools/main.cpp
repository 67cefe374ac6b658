// vorlanix-host: renders audio files through the Vorlanix effect module, or any module of its host interface,
// loaded as a host loads it, and shows what the module registers and what the effect says to its host.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/app/Console.h"
#include "tools/app/Demo.h"
#include "tools/app/Info.h"
#include "tools/app/LiveCommand.h"
#include "tools/app/ModuleLocation.h"
#include "tools/app/MeasureCommand.h"
#include "tools/app/ModuleVersion.h"
#include "tools/app/RenderCommand.h"
#include "tools/app/ValidateCommand.h"
#include "tools/audio/Formats.h"
#include "tools/audio/OutputFormat.h"
#include "tools/render/Settings.h"
#include "tools/system/StandardOutput.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {
namespace {

// Shared by the help of the program, render and live, while validate ends with a shorter list of
// its own. The text must be kept in step with the kExit constants by hand. The signal statuses are
// 128 plus the signal's number: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for SIGHUP (1). The
// directory macro must be a string literal, since it is joined to its neighbours at compile time.
constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0    success\n"
    "  1    unexpected internal failure\n"
    "  2    wrong command line (unknown option, bad --gain or --set, a channel the input does not have, integer\n"
    "       pins for a file of real samples, an option the module has no property for, a file of another\n"
    "       channel count than a module without \"Num Channels\" has inputs)\n"
    "  3    the module cannot be loaded, lacks an export or creates no effect\n"
    "  4    an input is unreadable (cannot be opened, not audio, a read error) or has more than 64 channels\n"
    "  5    an output cannot be written, or names an input\n"
    "  6    validate: the module failed a check (or, under --werror, gave a warning)\n"
    "  7    live: no JACK server is running, it refuses the client, or it stops\n"
    "  130  interrupted by SIGINT (143: SIGTERM, 129: SIGHUP); unfinished outputs are removed\n"
    "\n"
    "Files are written to a temporary file beside the target (a symbolic link followed to the file it\n"
    "names) and renamed into place only when the render has succeeded, keeping the replaced file's\n"
    "permissions. Devices, FIFOs and standard output are written straight through. The module is found\n"
    "by --module, else $VORLANIX_MODULE, else next to this program, else in " VORLANIX_INSTALLED_MODULE_DIRECTORY "\n"
    "from this program's directory (an installation).";

// The longest block a render takes: at most 64 outputs of 64-bit samples, in a few chunks of blocks, stay
// within a few hundred megabytes.
constexpr int kMaxBlock = 16384;

// The command line's values as CLI11 stores them, before they become a command's request.
struct CommandLine {
    // Kept as typed, empty without --module; runVersion resolves it through modulePath, and the
    // other requests that carry it pass it on unresolved.
    std::string module;
    bool trace = false;
    // render
    std::vector<std::string> inputs;
    std::string output;
    std::string directory;
    // Raw CH=VALUE texts, parsed in renderRequest rather than by CLI11, so that a bad one is
    // reported as a ToolError.
    std::vector<std::string> gains;
    // Optional because 0 is a valid channel: an unset value means no coupling, 0 means coupling to
    // the first channel.
    std::optional<int> couple;
    std::string pins;  // empty: the module's default pin format
    // Passed on as text, because the properties a module registers are known only once it is
    // loaded.
    std::vector<std::string> assignments;
    std::string subtype;
    std::string type;
    std::optional<double> quality;
    std::string bitrateMode;
    int jobs = 1;
    // Options that need no parsing of their own, such as --bypass or --block, write straight into
    // this. The parsed ones are added by renderRequest to its copy.
    RenderSettings settings;
    std::string loudness;   // --loudness[=outputs]
    std::string normalize;  // --normalize TARGET
    bool album = false;
    std::string report = "text";
    // measure
    bool eachChannel = false;
    // info
    InfoOptions info;
    // demo
    std::string demoOutput = kDemoOutput;
    // validate
    ValidateRequest validate;
    // live
    live::LiveSetup live;
    // The default has to be a name that live::parsePins accepts, because liveRequest dereferences
    // the result and the IsMember check sees only values that are given.
    std::string livePins = "float32";
    std::string connectIn, connectOut;
    // Unset means no OSC at all, whereas 0 asks for a free port, so a plain int with a default of
    // 0 could not tell them apart.
    std::optional<int> oscPort;
};

// --loudness: the programme (no value, or "programme") or every output as well ("outputs").
LoudnessScope loudnessScope(const std::string& text)
{
    // Empty means the option was not given: a bare --loudness stores "programme", the value in
    // braces where the flag is declared.
    if (text.empty()) return LoudnessScope::Off;
    if (text == "programme" || text == "program") return LoudnessScope::Programme;
    if (text == "outputs") return LoudnessScope::Outputs;
    throw ToolError(kExitUsage, "--loudness=" + text + ": give --loudness (the programme) or --loudness=outputs");
}

// The render that the command line asks for, its text parsed (throws ToolError, usage, for what does not
// parse).
RenderRequest renderRequest(const CommandLine& line)
{
    // Filled by position, so the order must follow the members of RenderRequest. The empty and
    // false entries are placeholders for what is parsed below.
    RenderRequest request{line.module, line.inputs, line.output, line.directory, line.jobs, line.settings, {}, false,
                          {},          false,       false};
    // Refers to the request's own copy of the settings; the command line stays as it was parsed.
    RenderSettings& settings = request.settings;
    // Gains are appended in the order of the command line.
    for (const auto& text : line.gains) settings.gains.push_back(parseGain(text));
    settings.couple = line.couple;
    // Only the sign can be judged here. Whether the channel exists depends on the input, which has
    // not been opened yet.
    if (settings.couple && *settings.couple < 0) throw ToolError(kExitUsage, "--couple takes a channel number");
    request.pinsGiven = !line.pins.empty();
    // The dereference relies on the option's IsMember check, which lets through only the names
    // from encodingNames(). A name added there must be one that parseEncoding knows.
    if (request.pinsGiven) settings.pins = *parseEncoding(line.pins);
    request.assignments = line.assignments;
    if (!line.subtype.empty()) settings.subtype = parseSubtype(line.subtype);
    settings.quality = line.quality;
    // The option admits only these three words. Without it none of the lines applies and the mode
    // in the settings stays as it was.
    if (line.bitrateMode == "constant") settings.bitrateMode = BitrateMode::Constant;
    if (line.bitrateMode == "average") settings.bitrateMode = BitrateMode::Average;
    if (line.bitrateMode == "variable") settings.bitrateMode = BitrateMode::Variable;
    if (!line.type.empty()) {
        // Unlike --pins, -t has no list check in the parser, so an unknown name gets this far and
        // is answered with the names that are known.
        const auto extension = typeExtension(line.type);
        if (!extension) {
            throw ToolError(kExitUsage, "-t " + line.type + ": no audio format has that name (known: " + knownTypes() +
                                            ")");
        }
        settings.type = *extension;
    }
    settings.trace = line.trace;
    settings.loudness = loudnessScope(line.loudness);
    // Without --normalize the request's member keeps its initial value, so parseNormalize never
    // sees an empty text.
    if (!line.normalize.empty()) request.normalize = parseNormalize(line.normalize);
    request.album = line.album;
    request.json = line.report == "json";
    return request;
}

// "a,,b": the ports a, none and b, in order.
std::vector<std::string> portList(const std::string& text)
{
    std::vector<std::string> ports;
    // No text gives no ports, whereas the code below would give one empty entry.
    if (text.empty()) return ports;
    std::size_t from = 0;
    // Each turn takes the text up to the next comma and goes on behind it. For "a,,b" the commas
    // are at 1 and 2: "a" is taken from 0, an empty entry from 2, and the search from 3 finds no
    // more.
    for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
        ports.push_back(text.substr(from, comma - from));
    }
    // The rest after the last comma is an entry too, even when empty, so "a," gives "a" and an
    // unconnected second port.
    ports.push_back(text.substr(from));
    return ports;
}

// The live run that the command line asks for.
LiveRequest liveRequest(const CommandLine& line)
{
    LiveRequest request{line.module, line.trace, line.live, line.oscPort};
    // The names come from the option's IsMember list or from the default in CommandLine; parsePins
    // must accept all of them, since its result is dereferenced unchecked.
    request.setup.pins = *live::parsePins(line.livePins);
    request.setup.connectIn = portList(line.connectIn);
    request.setup.connectOut = portList(line.connectOut);
    return request;
}

// Uses the fields that render fills as well (inputs, album, report). They cannot collide, because
// one run takes exactly one command.
MeasureRequest measureRequest(const CommandLine& line)
{
    return MeasureRequest{line.inputs, line.album, line.report == "json", line.eachChannel};
}

// --version: this program's version, compiled in from the project version, and the version that the module it
// loads carries in its version note (the module's three exports report no version).
struct VersionRequest {};

int runVersion(const CommandLine& line)
{
    // Flushed before the module is loaded, so that the program's own version is out even when
    // loadModule throws.
    std::cout << "vorlanix-host " VORLANIX_VERSION "\n" << std::flush;
    const auto module = loadModule(modulePath(line.module));
    // Any address inside the module would tell which loaded file is meant; its loadEffect export
    // serves as that address. The module object must stay alive while the address is in use.
    const auto version = loadedModuleVersion(reinterpret_cast<const void*>(module->loadEffect));
    if (version) {
        std::cout << "module " << *version << " (" << module->path() << ")\n";
    } else {
        std::cout << "module of unknown version (" << module->path() << " carries no version note)\n";
    }
    return kExitSuccess;
}

int run(int argc, char** argv)
{
    // CLI11 keeps references to these fields and writes through them during parse, so the object
    // has to outlive the parsing.
    CommandLine line;
    CLI::App app{"vorlanix-host: renders audio files through the Vorlanix multichannel gain effect, or any\n"
                 "module of its host interface (--module), loaded as a host loads it.",
                 "vorlanix-host"};
    // Subcommands copy the footer when they are created. Set this early, it also ends the help of
    // demo, info and measure, which set none of their own.
    app.footer(kExitCodes);
    // Exactly one command: none, or a second one, is a ParseError. The --version callback throws
    // before this requirement is checked, so --version works without a command.
    app.require_subcommand(1);
    // Lets options of the program stand after the command as well, as in "render in.wav --trace".
    // Subcommands inherit the setting at creation, so it must come before the first
    // add_subcommand.
    app.fallthrough();
    app.add_option("--module", line.module, "the effect module to load (default: $VORLANIX_MODULE, else "
                                            "vorlanix.so next to this program, else the installed one)")
        ->type_name("PATH");
    app.add_flag("--trace", line.trace, "print every message the effect sends to the host, as it sends it");
    // After --module, whose value is then already stored when this runs.
    app.add_flag_callback("--version", [] { throw VersionRequest{}; },
                          "print the version of this program and of the module it loads, and exit");

    CLI::App* demo = app.add_subcommand("demo", "render a synthesised 4-channel test signal with an example "
                                                "setting and write it as a WAV file");
    // Not required: without OUT the file is kDemoOutput, which the captured default shows in the
    // help.
    demo->add_option("OUT", line.demoOutput, "the WAV file to write (-: standard output)")->capture_default_str();

    CLI::App* render = app.add_subcommand("render", "render audio files through the effect");
    render->add_option("IN", line.inputs, "input audio files (any format libsndfile reads; -: standard input)")
        ->required();
    render->add_option("-o,--output", line.output,
                       "the output file, for one input (format from its extension: .wav .flac .ogg .opus .mp3 ...; "
                       "none: the input's; -: standard output, in a format that streams: WAV, AU, FLAC, Ogg Vorbis, "
                       "Opus or MP3; the report then goes to standard error)")
        ->type_name("OUT");
    render->add_option("-t,--type", line.type,
                       "the output's format where its name has none: -o - or a name without an extension, and each "
                       "output of -d, which takes the format's extension (wav, flac, ogg, opus, mp3, aiff, caf, w64, "
                       "...)")
        ->type_name("FORMAT");
    render->add_flag("-n,--no-clobber", line.settings.noClobber, "refuse to replace an output that exists");
    render->add_option("-d,--directory", line.directory, "write each output under its input's name into DIR")
        ->type_name("DIR");
    // A vector option would otherwise swallow the words that follow: in "render --gain 0=0.5
    // in.wav" the input's name would be taken for a second gain. The same holds for --set below.
    render->add_option("--gain", line.gains,
                       "one CH=VALUE per --gain (repeat the option for more): CH a channel number (0, 1, ...) "
                       "or 'all'; VALUE a decimal factor (0.5, -1 inverts) or decibels (-6dB), within the range "
                       "the effect registers")
        ->type_name("CH=VALUE")
        ->allow_extra_args(false);
    render->add_option("--couple", line.couple, "couple every channel to the gain of channel CH")->type_name("CH");
    render->add_flag("--bypass", line.settings.bypass, "bypass the gains (unity gain)");
    render->add_flag("--mute", line.settings.mute, "mute the outputs (the effect mutes native pins only)");
    // The limit concerns the product of channels and R, and the channel count comes from the
    // input. With 3 channels, R = 21 gives 63 outputs and 22 gives 66, so no fixed range would do
    // here.
    render->add_option("--repeat", line.settings.repetitions,
                       "send every channel to R outputs (default 1; the effect allows at most 64 outputs)")
        ->type_name("R");
    render->add_option("--set", line.assignments,
                       "set a property the module registers, by its name or id (repeat the option for more): an "
                       "integer or real within its range, an on/off switch by its labels, a choice by its name; "
                       "info lists them in this form")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    // At the top value, a block of 64 outputs with 8-byte samples takes 64 * 8 * 16384 bytes,
    // which is 8 MiB.
    render->add_option("--block", line.settings.block,
                       "block length: the host's answer for the default format (1 to " + std::to_string(kMaxBlock) +
                           ")")
        ->type_name("N")
        ->check(CLI::Range(1, kMaxBlock))
        ->capture_default_str();
    // No default is captured, since an empty text is what tells renderRequest that the module's
    // own pin format is to stay.
    render->add_option("--pins", line.pins,
                       "sample encoding of the pins, set through the module's \"Pin Type\" (default: the module's "
                       "default pin format, native for the gain); integer encodings carry the file's integer "
                       "samples unscaled (refused for files of real samples)")
        ->check(CLI::IsMember(encodingNames()));
    render->add_option("--subtype", line.subtype,
                       "sample format of the output (default: the input's, else one the output's format holds: "
                       "its codec, or the input's width; 16-bit for lossy inputs)")
        ->check(CLI::IsMember(subtypeNames()));
    // Optional, so that leaving it out differs from every valid number, 0 included, and
    // libsndfile's default applies. By the formula in the help, Q = 4 is a compression level of
    // 0.6.
    render->add_option("--quality", line.quality,
                       "a lossy output's quality, 0 (smallest file) to 10 (best), as libsndfile's compression level "
                       "(1 - Q/10); default libsndfile's: Vorbis 4, Opus the encoder's own bit rate, MP3 variable bit "
                       "rate as at 6 and above")
        ->type_name("Q")
        ->check(CLI::Range(0.0, 10.0));
    render->add_option("--bitrate-mode", line.bitrateMode,
                       "an MP3 output's bit rate: constant, average or variable (default)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"constant", "average", "variable"}));
    render->add_flag("--dither", line.settings.dither,
                     "add triangular (TPDF) dither of one step of the output's width where reals become "
                     "integers (fixed seed: the same render every time)");
    render->add_option("--jobs", line.jobs, "render N files at once, one effect instance per file")
        ->type_name("N")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    // The word in braces is what a bare --loudness stores. Being a flag, it takes another value
    // only after "=", so a file name that follows it remains an input.
    render->add_flag("--loudness{programme}", line.loudness,
                     "add the loudness of the input and of what is written to the report: integrated (LUFS), range "
                     "(LU), true peak (dBTP), largest momentary and short-term loudness, of all channels together "
                     "as a listener hears them (--loudness=outputs: of each channel and output as well)");
    // Taken as plain text here; parseNormalize reads it in renderRequest, after the whole command
    // line has been parsed.
    render->add_option("--normalize", line.normalize,
                       "measure each input, then render it with the one gain that reaches TARGET: lufs=-23[,tp=-1] "
                       "(a loudness, under a true-peak ceiling; peak= for a sample-peak one) or peak=-1dB / tp=-1 "
                       "(a peak); a pure gain, stopped at the ceiling where that keeps the loudness out of reach; "
                       "--gain then applies on top")
        ->type_name("TARGET");
    // Writes the same field as the --album of measure, where it means a joint measurement rather
    // than a joint gain.
    render->add_flag("--album", line.album, "with --normalize: one gain for all inputs, from their joint loudness");
    render->add_option("--report", line.report, "the report's form: text, or json (FFmpeg's loudness key names)")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();

    // Two examples of these rules. With C = 2 channels, output 5 carries channel 5 % 2 = 1 in
    // repetition 5 / 2 = 2. Into 16 bits the scale is 2^15 = 32768, so 0.5 becomes 16384, while
    // 1.0 would be 32768 and is clipped to 32767.
    render->footer(
        "Samples: native, float32 and float64 pins carry libsndfile's normalised reals (1.0 = full scale). Into an\n"
        "integer output they are scaled by 2^(bits-1), clipped at full scale and rounded to nearest, ties to even,\n"
        "alike in every container (--dither adds TPDF dither first); clipped samples are counted in a warning.\n"
        "Integer pins carry the file's integers unscaled at the pin's width (int32: 32-bit, int16: 16-bit, int8:\n"
        "the top 8 bits), so the effect's truncation and wrap-around reach the output, which is written at the\n"
        "same width; they are refused for an input or output of real samples (float, double, lossy codecs).\n"
        "A file cut short is rendered as far as it goes, with a warning of the frames its header promised.\n"
        "Channels are numbered from 0, as the effect's pins are: output k carries channel k % C, repetition k / C.\n"
        "A WAV output of more than 4 GiB is written as RF64 (one read from a pipe, whose length is not known\n"
        "beforehand, as RF64 that becomes WAV if it fits); an AIFF or AU output past 4 GiB is refused.\n\n" +
        std::string(kExitCodes));

    CLI::App* info = app.add_subcommand("info", "show the module's name and defaults, the registered "
                                                "properties, the pin names and the default pin format");
    // An option of info alone: live has a required --channels of its own, and in measure the same
    // name is a flag without a value.
    info->add_option("--channels", line.info.channels,
                     "channel count of the layout shown, through the module's \"Num Channels\" (default: the "
                     "fresh effect's)");
    info->add_option("--repeat", line.info.repetitions,
                     "repetitions of the layout shown, through the module's \"Num Repetitions\" (default: the "
                     "fresh effect's)");
    info->add_option("--block", line.info.block,
                     "the host's answer for the default format (1 to " + std::to_string(kMaxBlock) + ")")
        ->check(CLI::Range(1, kMaxBlock))
        ->capture_default_str();

    CLI::App* validate = app.add_subcommand(
        "validate", "check any module of this host interface: each check in a child process of its own, with a "
                    "time limit; reports grouped by area");
    // A reference into the command line, not a copy: the options below store into line.validate,
    // which is handed to runValidate as it is.
    ValidateRequest& v = line.validate;
    // Not marked as required, so that "validate --list-checks" parses without a module.
    validate->add_option("MODULE", v.module, "the module file to check (any module of this interface)");
    validate->add_option("--level", v.level, "strictness: every check of this level or lower (1 to 10)")
        ->check(CLI::Range(1, 10))
        ->capture_default_str();
    // This and --exclude keep CLI11's default for lists, so several IDs may follow one option. A
    // module named right after them would be read as an ID; it belongs before them.
    validate->add_option("--only", v.only, "run only this check (repeatable)")->type_name("ID");
    validate->add_option("--exclude", v.exclude, "leave this check out (repeatable)")->type_name("ID");
    validate->add_option("--profile", v.profile,
                         "also hold the module to one effect's rules: gain (the gain effect's arithmetic)")
        ->type_name("NAME");
    validate->add_option("--format", v.format, "report on standard output: human or json")
        ->check(CLI::IsMember({"human", "json"}))
        ->capture_default_str();
    validate->add_option("--junit", v.junit, "also write a JUnit XML report to FILE")->type_name("FILE");
    validate->add_flag("--werror", v.werror, "count warnings as failures");
    validate->add_option("--seed", v.seed, "seed of the generated inputs")->capture_default_str();
    validate->add_option("--jobs", v.jobs, "checks run at once (default: the processors available)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    validate->add_option("--timeout", v.timeout, "seconds each check may take before it counts as TIMEOUT")
        ->type_name("S")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    validate->add_flag("--list-checks", v.listChecks, "list every check with its level and severity, and exit");
    // Meant to go with --only, a condition that the parser itself does not enforce.
    validate->add_flag("--in-process", v.inProcess,
                       "run the one check named by --only in this process, for a debugger (the module is loaded "
                       "here, and a fault ends this program)");
    validate->add_option("--runner", v.runner, "the runner program to use (default: the one for the module's "
                                               "processor, beside this program)")
        ->type_name("PATH");
    validate->footer("Exit status: 0 every check passed (warnings allowed unless --werror), 6 a check failed, "
                     "3 the module is unusable (cannot be loaded, lacks an export, or no runner fits its "
                     "processor), 2 a wrong command line.");
    CLI::App* liveCommand = app.add_subcommand("live", "run the effect in real time between the ports of a JACK "
                                                       "server, its settings changed by commands on standard input");
    // Required, because a live run has no input file from which a channel count could be taken.
    liveCommand->add_option("--channels", line.live.channels, "input ports, one per channel (1 to 64)")
        ->type_name("C")
        ->check(CLI::Range(1, 64))
        ->required();
    liveCommand->add_option("--repeat", line.live.repetitions,
                            "send every channel to R output ports (at most 64 outputs)")
        ->type_name("R")
        ->capture_default_str();
    liveCommand->add_option("--name", line.live.name, "the JACK client's name")->capture_default_str();
    // Stored as one text and split by portList, since the position of an entry, empty ones
    // included, decides which port it belongs to.
    liveCommand->add_option("--connect-in", line.connectIn,
                            "connect input port i from the i-th of these ports (comma-separated; an empty entry "
                            "leaves a port unconnected)")
        ->type_name("PORT,...");
    liveCommand->add_option("--connect-out", line.connectOut, "connect output port k to the k-th of these ports")
        ->type_name("PORT,...");
    liveCommand->add_option("--pins", line.livePins,
                            "sample encoding of the pins: float32 (the port buffers are the pins, nothing is "
                            "copied) or native (64-bit reals, converted)")
        ->check(CLI::IsMember({"float32", "native"}))
        ->capture_default_str();
    // The same range as OscControl's constructor checks, so a wrong number is refused here as a
    // usage error before anything is started.
    liveCommand->add_option("--osc", line.oscPort,
                            "take the same commands over OSC on this UDP port of 127.0.0.1 only (0: a free port, "
                            "named in the first line): /vorlanix/COMMAND with the command's words as arguments, "
                            "answered with /vorlanix/reply")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    // The list of commands comes from live::commandSummary() instead of being written out a second
    // time here.
    liveCommand->footer(std::string("Commands, one a line, each answered with one line on standard output:\n  ") +
                        live::commandSummary() +
                        "\nA change takes effect at the start of a period. The tool runs until quit, SIGINT or "
                        "SIGTERM (status 0),\nor until the server stops (status 7). Start a server with e.g. "
                        "jackd -d dummy -r 48000 -p 256.\n\n" +
                        std::string(kExitCodes));

    CLI::App* measure = app.add_subcommand("measure", "measure the loudness of audio files without rendering: "
                                                      "integrated, range, true peak, largest momentary and short-term");
    // The same vector as render's IN. Both are required only within their own command.
    measure->add_option("IN", line.inputs, "input audio files (any format libsndfile reads; -: standard input)")
        ->required();
    measure->add_flag("--album", line.album, "the files together as well, as one programme (an album)");
    measure->add_flag("--channels", line.eachChannel, "each channel on its own as well");
    measure->add_option("--report", line.report, "the report's form: text, or json (FFmpeg's loudness key names)")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();

    // The first word that is no option of the program's own is the command: one that is none is named, with
    // the commands there are, before anything else is read (`batch --help` is no success).
    for (int i = 1; i < argc; ++i) {
        // Starts behind the program's name. If no word turns out to be a command, the loop just
        // ends and the parser reports the missing one.
        const std::string word = argv[i];
        // The next word is this option's value, not a command: in "--module my.so render" it skips
        // my.so. The form --module=my.so is a single word and falls under the next test. Another
        // option of the program that takes a separate value must be skipped here as well, or its
        // value would be refused as an unknown command.
        if (word == "--module") {
            ++i;
            continue;
        }
        if (!word.empty() && word.front() == '-') continue;
        std::string names;
        bool known = false;
        // An empty filter yields all the commands defined, not just those parsed. The loop runs on
        // after a match because the names are wanted complete for the message.
        for (const CLI::App* command : app.get_subcommands({})) {
            names += (names.empty() ? "" : ", ") + command->get_name();
            known = known || command->get_name() == word;
        }
        if (!known) {
            printError("unknown command '" + word + "' (commands: " + names + "; see --help)");
            return kExitUsage;
        }
        // Only the first such word is tested; later ones are the command's own arguments, such as
        // file names.
        break;
    }

    // Only noted in the handler and acted on in the second try block. An exception thrown inside a
    // handler is not caught by the handlers beside it, so a module that fails to load would escape
    // them.
    bool versionRequested = false;
    try {
        app.parse(argc, argv);
    } catch (const VersionRequest&) {
        versionRequested = true;
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        // Some parser messages span several lines; an error is to be a single one.
        for (char& c : message) {
            if (c == '\n') c = ' ';
        }
        printError(message + " (see --help)");
        return kExitUsage;
    }

    try {
        // Comes first because the callback cut the parse short, so what the commands report as
        // parsed may be incomplete.
        if (versionRequested) return runVersion(line);
        if (demo->parsed()) return runDemo({line.module, line.trace, line.demoOutput});
        // The request is built inside the try block, since renderRequest throws ToolError for text
        // that does not parse.
        if (render->parsed()) return runRender(renderRequest(line));
        if (validate->parsed()) return runValidate(line.validate);
        if (liveCommand->parsed()) return runLive(liveRequest(line));
        if (measure->parsed()) return runMeasure(measureRequest(line));
        // One command is certain by now and the other five have been tested, so this is info. A
        // new command needs its test above this line, or it would run as info.
        return runInfo({line.module, line.trace, line.info});
    } catch (const ToolError& error) {
        printError(error.what());
        return error.exitCode();
    } catch (const std::exception& error) {
        printError(error.what());
        return kExitInternal;
    }
}

}  // namespace
}  // namespace vorlanix::tool

namespace vorlanix::tool {
namespace {

// What went to standard output reaches it, or the run fails (as GNU tools fail on a
// full device or a closed pipe): one line, exit status 5 where the run had succeeded.
int closeStandardOutput(int status)
{
    // Flushed before the error is asked for, because buffered text may fail only when it is really
    // written, for example to a full device.
    std::cout.flush();
    const int error = standardOutput::error();
    // A run that failed has said why already, in its one line.
    if (error == 0 || status != kExitSuccess) return status;
    // The error is an errno value, hence strerror. The message goes out only where the run itself
    // had succeeded.
    printError(std::string("cannot write to standard output: ") + std::strerror(error));
    return kExitOutput;
}

}  // namespace
}  // namespace vorlanix::tool

int main(int argc, char** argv)
{
    // A closed standard output (| head) must not end a render halfway and leave its temporary file:
    // writes to it fail instead, and the run fails once its work is done.
    std::signal(SIGPIPE, SIG_IGN);
    // Set up before run writes anything, so that closeStandardOutput can ask for the error at the
    // end.
    vorlanix::tool::standardOutput::install();
    // The run is complete, with its status known, before the output is flushed and checked. Only a
    // status of success can still change, to kExitOutput.
    return vorlanix::tool::closeStandardOutput(vorlanix::tool::run(argc, argv));
}
