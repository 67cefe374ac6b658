#include "hosting/PinLayout.h"

#include "host/HostMessage.h"
#include "host/PropertyId.h"

namespace vorlanix::hosting {

namespace {

bool plausibleCount(std::int32_t value) { return value >= 0 && value <= kMaxChannels; }

}  // namespace

const char* pinCountSourceText(PinCountSource source)
{
    switch (source) {
    case PinCountSource::Announced: return "as the effect announced them";
    case PinCountSource::DefaultsRecord: return "from the defaults record's first two words";
    case PinCountSource::Assumed: break;
    }
    return "assumed: the defaults record's first two words are no pin counts";
}

bool PinAnnouncements::see(std::int32_t code, std::int32_t value)
{
    if (code == static_cast<std::int32_t>(HostMessage::SetInputCount)) {
        inputs = value;
        return true;
    }
    if (code == static_cast<std::int32_t>(HostMessage::SetOutputCount)) {
        outputs = value;
        return true;
    }
    return false;
}

PinCounts inferPinCounts(const PinAnnouncements& announced, const std::int32_t* defaultsWords)
{
    const bool plausible =
        defaultsWords != nullptr && plausibleCount(defaultsWords[0]) && plausibleCount(defaultsWords[1]);
    PinCounts counts;
    counts.inputs = announced.inputs && *announced.inputs >= 0 ? *announced.inputs : plausible ? defaultsWords[0] : 1;
    counts.outputs =
        announced.outputs && *announced.outputs >= 0 ? *announced.outputs : plausible ? defaultsWords[1] : 1;
    if ((announced.inputs && *announced.inputs >= 0) || (announced.outputs && *announced.outputs >= 0)) {
        counts.source = PinCountSource::Announced;
    } else {
        counts.source = plausible ? PinCountSource::DefaultsRecord : PinCountSource::Assumed;
    }
    return counts;
}

}  // namespace vorlanix::hosting
