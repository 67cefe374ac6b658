/*
 * Turns one line of text into a Command: the line is split at blanks, its first word picks a
 * branch, and that branch checks the word count and the values before it fills in the result. No
 * state is kept between calls and the engine is not touched, so a thrown CommandError leaves
 * nothing half done. What depends on the session (the channel count, the gain range, the gain
 * parser) comes in with each call through the limits.
 */
#include "tools/live/Commands.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "host/PropertyId.h"

namespace vorlanix::live {

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

[[noreturn]] void refuse(const std::string& line, const std::string& reason)
{
    throw CommandError(line + ": " + reason);
}

// Takes the text only as a whole: from_chars skips no blanks and stops at the first character that
// does not fit, so the check on `end` turns down "3x" and "1.5". A number too large for int gives
// an error, not a wrapped value. "-1" does parse, so callers check the range themselves.
std::optional<int> wholeNumber(const std::string& text)
{
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

int channelNumber(const std::string& line, const std::string& text, const CommandLimits& limits)
{
    const auto number = wholeNumber(text);
    if (!number || *number < 0 || *number >= limits.channels) {
        refuse(line, "channel '" + text + "' is not one of 0 to " + std::to_string(limits.channels - 1));
    }
    return *number;
}

bool onOrOff(const std::string& line, const std::vector<std::string>& word)
{
    if (word.size() != 2 || (word[1] != "on" && word[1] != "off")) refuse(line, "expected " + word[0] + " on|off");
    return word[1] == "on";
}

}  // namespace

const char* pinsName(LivePins pins) { return pins == LivePins::Float32 ? "float32" : "native"; }

std::optional<LivePins> parsePins(const std::string& name)
{
    if (name == "float32") return LivePins::Float32;
    if (name == "native") return LivePins::Native;
    return std::nullopt;
}

Command parseCommand(const std::string& line, const CommandLimits& limits)
{
    const std::vector<std::string> word = words(line);
    Command command;
    // Extraction with >> yields no empty word, so word[0][0] exists once there is a word. The
    // command returned here is still Nothing, with an empty description.
    if (word.empty() || word[0][0] == '#') return command;
    std::string text = word[0];
    // Joined again with single blanks, so "gain   0  -6dB" is answered, or refused, as "gain 0
    // -6dB".
    for (std::size_t i = 1; i < word.size(); ++i) text += " " + word[i];
    command.description = text;

    const std::string& name = word[0];
    if (name == "gain") {
        if (word.size() != 3) refuse(text, "expected gain CH VALUE, e.g. gain 0 -6dB or gain all 0.5");
        const int channel = word[1] == "all" ? -1 : channelNumber(text, word[1], limits);
        GainValue gain;
        try {
            gain = limits.parseGain(word[2]);
        } catch (const CommandError& error) {
            // The parser's reason does not name the line, so it is thrown again with the line in
            // front.
            refuse(text, error.what());
        }
        // The value is compared in the unit it was written in: "-6dB" is tested as -6, "0.5" as
        // 0.5, with no conversion between the two.
        if (gain.value < limits.gainMinimum || gain.value > limits.gainMaximum) {
            std::ostringstream range;
            range << "outside the effect's gain range, " << limits.gainMinimum << " to " << limits.gainMaximum
                  << (gain.decibels ? " (dB)" : "");
            refuse(text, range.str());
        }
        command.kind = Command::Apply;
        command.change.kind = Change::Gain;
        command.change.channel = channel;
        command.change.value = gain.value;
        command.change.decibels = gain.decibels;
    } else if (name == "couple") {
        if (word.size() != 2) refuse(text, "expected couple CH or couple off");
        command.kind = Command::Apply;
        if (word[1] == "off") {
            command.change.kind = Change::Uncouple;
        } else {
            command.change.kind = Change::Couple;
            command.change.channel = channelNumber(text, word[1], limits);
        }
    } else if (name == "bypass" || name == "mute") {
        command.kind = Command::Apply;
        command.change.kind = name == "bypass" ? Change::Bypass : Change::Mute;
        command.change.on = onOrOff(text, word);
    } else if (name == "repeat") {
        // The division rounds down: with the 64 outputs that the message names, 6 channels may be
        // repeated 10 times (60 outputs), as an eleventh would need 66.
        const int most = kMaxChannels / limits.channels;
        const auto count = word.size() == 2 ? wholeNumber(word[1]) : std::nullopt;
        if (!count || *count < 1 || *count > most) {
            refuse(text, "expected repeat R with R from 1 to " + std::to_string(most) + " (at most 64 outputs for " +
                             std::to_string(limits.channels) + (limits.channels == 1 ? " channel)" : " channels)"));
        }
        command.kind = Command::Repeat;
        command.repetitions = *count;
    } else if (name == "pins") {
        const auto pins = word.size() == 2 ? parsePins(word[1]) : std::nullopt;
        if (!pins) refuse(text, "expected pins float32|native");
        command.kind = Command::Pins;
        command.pins = *pins;
    } else if (name == "status" || name == "help" || name == "quit") {
        if (word.size() != 1) refuse(text, name + " takes no argument");
        command.kind = name == "status" ? Command::Status : name == "help" ? Command::Help : Command::Quit;
    } else {
        refuse(text, "unknown command (try help)");
    }
    return command;
}

const char* commandSummary()
{
    return "commands: gain CH VALUE (CH a channel or all; VALUE 0.5, -1 or -6dB), couple CH|off, bypass on|off, "
           "mute on|off, repeat R, pins float32|native, status, help, quit";
}

}  // namespace vorlanix::live
