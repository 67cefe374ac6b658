#include "hosting/Registration.h"

#include <cstring>

#include "host/ListInfo.h"
#include "host/PropertyDescriptor.h"
#include "host/RangeInfo.h"
#include "host/ToggleInfo.h"

namespace vorlanix::hosting {

namespace {

std::string text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

Registration readRegistration(const Message& message)
{
    const auto descriptor = message.as<PropertyDescriptor>();
    Registration registration;
    registration.id = descriptor.propertyId;
    registration.name = text(descriptor.name, sizeof descriptor.name);
    registration.typeCode = descriptor.typeCode;
    registration.valueSize = descriptor.valueSize;
    registration.parameter = message.value;
    registration.enabled = descriptor.enabled != 0;
    if (message.companion.size() < sizeof(std::int32_t)) return registration;
    std::memcpy(&registration.companionKind, message.companion.data(), sizeof registration.companionKind);
    switch (registration.companionKind) {
    case kCompanionRange: {
        const auto range = message.companionAs<RangeInfo>();
        registration.minimum = range.minimum;
        registration.maximum = range.maximum;
        break;
    }
    case kCompanionList:
        for (std::size_t offset = 0; offset + sizeof(ListItem) <= message.items.size(); offset += sizeof(ListItem)) {
            ListItem item;
            std::memcpy(&item, message.items.data() + offset, sizeof item);
            Choice choice{text(item.label, sizeof item.label), std::nullopt};
            if (item.valueAddress != nullptr) choice.value = *item.valueAddress;  // lives as long as the effect
            registration.choices.push_back(choice);
        }
        break;
    case kCompanionToggle: {
        const auto toggle = message.companionAs<ToggleInfo>();
        registration.onLabel = text(toggle.onLabel, sizeof toggle.onLabel);
        registration.offLabel = text(toggle.offLabel, sizeof toggle.offLabel);
        break;
    }
    default: break;
    }
    return registration;
}

std::vector<Registration> readRegistrations(const std::vector<Message>& messages)
{
    std::vector<Registration> registrations;
    for (const Message& message : messages) {
        if (message.message() == HostMessage::RegisterProperty) registrations.push_back(readRegistration(message));
    }
    return registrations;
}

const Registration* findByName(const std::vector<Registration>& registrations, const std::string& name)
{
    for (const auto& registration : registrations) {
        if (registration.name == name) return &registration;
    }
    return nullptr;
}

const Registration* findById(const std::vector<Registration>& registrations, std::int32_t id)
{
    for (const auto& registration : registrations) {
        if (registration.id == id) return &registration;
    }
    return nullptr;
}

}  // namespace vorlanix::hosting
