// Describing the nine properties to the host.
#include <cstring>

#include "effect/PlugIn.h"
#include "host/ListInfo.h"
#include "host/PropertyDescriptor.h"
#include "host/PropertyId.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"

namespace vorlanix {

namespace {

enum class Companion { None, Range, ScaleList, Toggle };

struct Registration {
    std::int32_t propertyId;
    const char* name;
    std::int32_t typeCode;
    std::int32_t valueSize;
    Companion companion;
    double maximum;  // for Companion::Range
    double minimum;
    std::int32_t messageValue;
};

constexpr double kGainBound = 2147483647.0;  // symmetric: the lower bound is not -2^31

constexpr Registration kRegistrations[] = {
    {kPropertyGainValue, "Gain Channel Value", kPropertyReal, 8, Companion::Range, kGainBound, -kGainBound, 1},
    {kPropertyGainScale, "Gain Channel Scale", kPropertyInt32, 4, Companion::ScaleList, 0.0, 0.0, 1},
    {kPropertyCurrentChannel, "Current Channel", kPropertyInt32, 4, Companion::Range, 63.0, 0.0, 1},
    {kPropertyCoupling, "Coupling Channel", kPropertyToggle, 4, Companion::Toggle, 0.0, 0.0, 1},
    {kPropertyRepetitions, "Num Repetitions", kPropertyInt32, 4, Companion::Range, 64.0, 1.0, 1},
    {kPropertyChannels, "Num Channels", kPropertyInt32, 4, Companion::Range, 64.0, 1.0, 1},
    {kPropertyMute, "Mute", kPropertyToggle, 4, Companion::Toggle, 0.0, 0.0, 1},
    {kPropertyBypass, "Bypass", kPropertyToggle, 4, Companion::Toggle, 0.0, 0.0, 1},
    {kPropertyPinType, "Pin Type", kPropertyPinFormat, static_cast<std::int32_t>(sizeof(PinFormat)), Companion::None,
     0.0, 0.0, 0},
};

// Copies a text of at most 279 characters and its NUL into a 280-byte field that is already zero.
void copyText(char* field, const char* text) { std::strncpy(field, text, kPropertyTextSize - 1); }

}  // namespace

void PlugIn::RegisterProperties()
{
    // One descriptor and one record of each companion kind serve every message; each is rebuilt in full
    // before the message that carries it, and the host copies what it keeps during the call.
    PropertyDescriptor descriptor;
    RangeInfo range;
    ToggleInfo toggle;

    // The list items are built once. Their unwritten bytes are zero, so no stale memory reaches the host;
    // their value addresses are fields of this effect and stay valid for its whole life.
    ListItem items[2];
    std::memset(items, 0, sizeof items);
    copyText(items[0].label, "linear");
    items[0].valueAddress = &linearScaleCode;
    copyText(items[1].label, "dB");
    items[1].valueAddress = &dbScaleCode;
    ListInfo list;
    std::memset(&list, 0, sizeof list);
    list.kind = kCompanionList;
    list.recordSize = static_cast<std::int32_t>(sizeof(ListInfo));
    list.itemCount = 2;
    list.items = items;

    for (const Registration& row : kRegistrations) {
        std::memset(&descriptor, 0, sizeof descriptor);
        copyText(descriptor.name, row.name);
        descriptor.enabled = 1;
        descriptor.typeCode = row.typeCode;
        descriptor.valueSize = row.valueSize;
        descriptor.propertyId = row.propertyId;
        switch (row.companion) {
        case Companion::None:
            break;
        case Companion::Range:
            std::memset(&range, 0, sizeof range);
            range.kind = kCompanionRange;
            range.recordSize = static_cast<std::int32_t>(sizeof(RangeInfo));
            range.rangeFlag = 1;
            range.maximum = row.maximum;
            range.minimum = row.minimum;
            descriptor.extra = &range;
            break;
        case Companion::ScaleList:
            descriptor.extra = &list;
            break;
        case Companion::Toggle:
            std::memset(&toggle, 0, sizeof toggle);
            toggle.kind = kCompanionToggle;
            toggle.recordSize = static_cast<std::int32_t>(sizeof(ToggleInfo));
            copyText(toggle.onLabel, "ON");
            copyText(toggle.offLabel, "OFF");
            descriptor.extra = &toggle;
            break;
        }
        send(HostMessage::RegisterProperty, row.messageValue, &descriptor);
    }
}

}  // namespace vorlanix
