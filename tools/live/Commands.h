// The live control protocol: one command a line on standard input, each answered with one line.
//
//   gain CH VALUE     CH a channel number or "all"; VALUE a factor (0.5, -1) or decibels (-6dB), as --gain
//   couple CH | off   every channel takes the gain of channel CH, or each its own again
//   bypass on|off     unity gain
//   mute on|off       silence (the effect mutes native pins only)
//   repeat R          every channel to R outputs (ports are added or removed)
//   pins float32|native
//   status            peaks per output, the server's load, xruns
//   help, quit
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorlanix::live {

// The sample encoding of the pins while live: JACK's own 32-bit reals, or the host's native 64-bit reals
// converted to and from them.
enum class LivePins { Float32, Native };
const char* pinsName(LivePins pins);
std::optional<LivePins> parsePins(const std::string& name);

// A change of the effect's settings that the audio thread makes at the start of a period. Trivially
// copyable: it travels through a queue.
struct Change {
    enum Kind : std::uint8_t { Gain, Couple, Uncouple, Bypass, Mute } kind = Gain;
    std::int32_t channel = -1;  // Gain: the channel, -1 for every channel; Couple: the channel
    double value = 1.0;         // Gain: the factor or decibels
    bool decibels = false;      // Gain: value is in dB
    bool on = false;            // Bypass, Mute
};

struct Command {
    enum Kind { Apply, Repeat, Pins, Status, Help, Quit, Nothing } kind = Nothing;
    Change change;             // Apply
    int repetitions = 1;       // Repeat
    LivePins pins = LivePins::Float32;
    std::string description;   // what the answer repeats, e.g. "gain 0 -6dB"
};

// A gain value as the user wrote it ("0.5", "-6dB") turned into a value and whether it is in decibels;
// throws CommandError with the reason (without the line) when it is not one.
struct GainValue {
    double value = 1.0;
    bool decibels = false;
};
using GainParser = std::function<GainValue(const std::string& text)>;

// What a command is checked against.
struct CommandLimits {
    int channels = 1;
    GainParser parseGain;                              // the same rules as the command line's
    double gainMinimum = -1e300, gainMaximum = 1e300;  // the range the effect registers for a gain value
};

class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one line (surrounding blanks ignored; an empty line or a # comment is Nothing). Throws
// CommandError with a one-line reason for anything else it cannot take, so that a bad line changes nothing.
Command parseCommand(const std::string& line, const CommandLimits& limits);

// The commands, one per line, for "help".
const char* commandSummary();

}  // namespace vorlanix::live
