// How many input and output pins an effect has, as a host of any module of the interface infers it. A module
// announces its layout only when it changes (SetInputCount, SetOutputCount); until then the defaults record's
// first two words give the counts, if they are plausible counts at all, and one pin of each is assumed
// otherwise. A module that keeps the default count hooks forwards whatever the host passed to them, so only
// messages sent while the host is not calling those hooks are announcements.
#pragma once

#include <cstdint>
#include <optional>

namespace vorlanix::hosting {

enum class PinCountSource {
    Announced,       // SetInputCount or SetOutputCount (the other count, if not announced, from the record)
    DefaultsRecord,  // the defaults record's first two words
    Assumed,         // no announcement and no plausible record: one pin of each
};

// "as the effect announced them", "from the defaults record's first two words", "assumed: ...".
const char* pinCountSourceText(PinCountSource source);

// The last count announcements seen, message by message.
struct PinAnnouncements {
    std::optional<int> inputs;
    std::optional<int> outputs;

    // Takes note of one message; true if it announced a count.
    bool see(std::int32_t code, std::int32_t value);
};

struct PinCounts {
    int inputs = 0;
    int outputs = 0;
    PinCountSource source = PinCountSource::Assumed;
};

// The counts from the announcements, else from `defaultsWords` (the record's first two 32-bit words, as
// ZQRAVKDefProps left them; null when the module wrote none), else one of each.
PinCounts inferPinCounts(const PinAnnouncements& announced, const std::int32_t* defaultsWords);

}  // namespace vorlanix::hosting
