// A whole ordinary life of one instance, as a host drives it, for the checks that judge the messages it
// sends: registration, names, default formats, every property read and written back, the notices and
// count hooks, preparation, one block, the end of processing and destruction.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "validate/Session.h"

namespace vorlanix::validate {

struct ExerciseResult {
    std::vector<RegisteredProperty> properties;
    PinLayout layout;
    std::vector<ReceivedMessage> messages;  // everything the instance sent, destruction included
    bool created = false;
};

// `prepare`, if given, sees the instance right after it was made (to set hooks on it).
ExerciseResult exercise(Session& session, const std::function<void(Instance&)>& prepare = {});

// "SetInputFormat (6)" or "code 77".
std::string messageName(std::int32_t code);

}  // namespace vorlanix::validate
