/*
 * Runs a new effect of a module through property registration and gathers, from the messages its
 * host recorded, the properties and pin counts that a render later relies on. learnModule does the
 * gathering, and the lookups then search the resulting list. The pointers and references they
 * return lead into that list, so they hold only while the profile lives and its properties stay
 * unchanged.
 */
#include "tools/render/Profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include "host/DefaultsRecord.h"
#include "hosting/EffectInstance.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

const hosting::Registration* ModuleProfile::find(const std::string& name) const
{
    return hosting::findByName(properties, name);
}

const hosting::Registration* ModuleProfile::findAsTyped(const std::string& name) const
{
    // An exact match wins first, so a name stays reachable even when another differs from it only
    // in case.
    if (const auto* exact = find(name)) return exact;
    const hosting::Registration* found = nullptr;
    for (const auto& registration : properties) {
        // The sizes are compared first because std::equal reads as many characters of the
        // registered name as the typed one has.
        const bool same = registration.name.size() == name.size() &&
                          std::equal(name.begin(), name.end(), registration.name.begin(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
        if (!same) continue;
        if (found != nullptr) return nullptr;  // two names that differ only in case: neither is meant
        found = &registration;
    }
    return found;
}

const hosting::Registration& ModuleProfile::require(const std::string& name, const std::string& option) const
{
    if (const auto* registration = find(name)) return *registration;
    throw ToolError(kExitUsage, option + ": the module has no property \"" + name + "\"; it offers " + offered() +
                                    (properties.empty() ? "" : " (set them with --set NAME=VALUE)"));
}

std::string ModuleProfile::offered() const
{
    if (properties.empty()) return "no properties";
    std::string text;
    for (const auto& registration : properties) text += (text.empty() ? "" : ", ") + registration.name;
    return text;
}

bool defaultsPinWords(const hosting::Module& module, std::int32_t words[2])
{
    constexpr std::size_t kSize = 64;
    // A word the module does not write comes back as 0x00000000 from one record and 0xFFFFFFFF
    // from the other. The comparison therefore fails even if just one of the two words was left
    // alone, and the caller's words are then not touched.
    std::array<std::uint8_t, kSize> zeros{}, ones{};
    ones.fill(0xFF);
    char name[kModuleNameSize + 1] = {};
    std::int32_t code = 0;
    module.defaults(name, &code, zeros.data());
    module.defaults(name, &code, ones.data());
    if (std::memcmp(zeros.data(), ones.data(), 2 * sizeof(std::int32_t)) != 0) return false;
    std::memcpy(words, zeros.data(), 2 * sizeof(std::int32_t));
    return true;
}

std::unique_ptr<hosting::EffectInstance> newEffect(const hosting::Module& module)
{
    try {
        return std::make_unique<hosting::EffectInstance>(module);
    } catch (const hosting::ModuleError& error) {
        // Rethrown as a ToolError so that the failure carries the module exit code.
        throw ToolError(kExitModule, error.what());
    }
}

ModuleProfile learnModule(const hosting::Module& module, std::int32_t block)
{
    const std::unique_ptr<hosting::EffectInstance> effect = newEffect(module);
    hosting::RecordingHost& host = effect->host();
    host.setBlockLength(block);
    ModuleProfile profile;
    effect->registerProperties();
    // Choice values are read through addresses into the effect: while it exists.
    profile.properties = hosting::readRegistrations(host.messages());
    hosting::PinAnnouncements announced;
    for (const auto& message : host.messages()) announced.see(message.code, message.value);
    std::int32_t words[2] = {};
    // The null pointer stands for a defaults record that says nothing of the pins, which leaves
    // the announcements to go by.
    profile.pins = hosting::inferPinCounts(announced, defaultsPinWords(module, words) ? words : nullptr);
    effect->getDefaultPinFormat(0, 0, &profile.defaultFormat);
    return profile;
}

}  // namespace vorlanix::tool
