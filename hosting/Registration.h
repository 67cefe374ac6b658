// A property as an effect registers it (RegisterProperty), read from the copies the recording host takes
// during the message: name, id, type, value size, the message's integer parameter and the companion
// record's range, choices or on/off labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/PropertyDescriptor.h"
#include "hosting/RecordingHost.h"

namespace vorlanix::hosting {

struct Choice {
    std::string label;
    std::optional<std::int32_t> value;  // read through the item's value address; none when it is null
};

struct Registration {
    std::int32_t id = 0;
    std::string name;
    std::int32_t typeCode = 0;
    std::int32_t valueSize = 0;
    std::int32_t parameter = 0;  // the message's integer parameter
    bool enabled = true;
    std::int32_t companionKind = 0;  // 0: no companion record
    std::optional<double> minimum, maximum;
    std::vector<Choice> choices;
    std::string onLabel, offLabel;

    bool isChoice() const { return companionKind == kCompanionList; }
    bool isToggle() const { return companionKind == kCompanionToggle; }
};

// The registration a RegisterProperty message carries. Choice values are read through the items' value
// addresses, which point into the effect: read while the effect that sent the message exists.
Registration readRegistration(const Message& message);

// Every RegisterProperty among `messages`, in order.
std::vector<Registration> readRegistrations(const std::vector<Message>& messages);

// The registration of that name (exactly as registered) or id, if any.
const Registration* findByName(const std::vector<Registration>& registrations, const std::string& name);
const Registration* findById(const std::vector<Registration>& registrations, std::int32_t id);

}  // namespace vorlanix::hosting
