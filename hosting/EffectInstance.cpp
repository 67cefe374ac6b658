#include "hosting/EffectInstance.h"

#include <cstring>

namespace vorlanix::hosting {

EffectInstance::EffectInstance(const Module& module, std::int32_t hostValueA, std::int32_t hostValueB) : module_(module)
{
    effect_ = module_.loadEffect(&RecordingHost::callback, hostValueA, hostValueB);
    if (effect_ == nullptr) {
        throw ModuleError("module '" + module_.path() + "' could not create an effect");
    }
    host_.attach(effect_);
}

EffectInstance::~EffectInstance()
{
    // Detached first: once the effect is released, another thread's LoadEffect may get the same address
    // and attach it to its own host before a late detach here would remove that registration.
    host_.detach(effect_);
    module_.unloadEffect(effect_);
}

std::string EffectInstance::name()
{
    char text[13] = {};
    getName(text);
    return std::string(text);
}

std::string EffectInstance::pinName(std::int32_t index, std::int32_t direction)
{
    char text[64] = {};
    getPinName(index, direction, text);
    text[sizeof text - 1] = '\0';
    return std::string(text);
}

std::int32_t EffectInstance::getInt(std::int32_t id)
{
    std::int32_t value = 0;
    getProperty(id, &value);
    return value;
}

double EffectInstance::getReal(std::int32_t id)
{
    double value = 0.0;
    getProperty(id, &value);
    return value;
}

}  // namespace vorlanix::hosting
