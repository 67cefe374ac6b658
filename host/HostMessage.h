// Message codes that an effect sends through the host callback, and the callback's type.
#pragma once

#include <cstdint>

#include "host/Platform.h"

namespace vorlanix {

class ZQEffect;

enum class HostMessage : std::int32_t {
    SetInputCount = 2,         // value: input pin count
    SetOutputCount = 3,        // value: output pin count
    SetInputFormat = 6,        // value: input pin number; pointer: PinFormat
    SetOutputFormat = 7,       // value: output pin number; pointer: PinFormat
    GetDefaultFormat = 8,      // pointer: PinFormat for the host to fill
    QuerySampleCount = 11,     // pointer: the value 1, not an address; answer: default sample count
    TableBlockA = 13,          // value: gain table bytes; pointer: the live gain table
    TableBlockB = 14,          // as TableBlockA
    RegisterProperty = 27,     // value: 1, 0 for "Pin Type"; pointer: PropertyDescriptor
    PropertyChanged = 29,      // value: property identifier
    UpdatePropertyState = 30,  // value: 2; pointer: PropertyDescriptor state notice
    HostNoticeA = 129,
    HostNoticeB = 130,
    BeginPinUpdate = 131,
    EndPinUpdate = 132,
    ReportPropertyValue = 134, // value: property identifier; pointer: the caller's value address
};

// The host's function through which an effect talks back: (sending effect, code, integer, pointer).
using hostCallback = std::int32_t(VORLANIX_C_CALL*)(ZQEffect* effect, std::int32_t code, std::int32_t value,
                                                    void* pointer);

// Readable name of a message code, or nullptr for a code that no effect sends.
constexpr const char* hostMessageName(std::int32_t code)
{
    switch (static_cast<HostMessage>(code)) {
    case HostMessage::SetInputCount: return "SetInputCount";
    case HostMessage::SetOutputCount: return "SetOutputCount";
    case HostMessage::SetInputFormat: return "SetInputFormat";
    case HostMessage::SetOutputFormat: return "SetOutputFormat";
    case HostMessage::GetDefaultFormat: return "GetDefaultFormat";
    case HostMessage::QuerySampleCount: return "QuerySampleCount";
    case HostMessage::TableBlockA: return "TableBlockA";
    case HostMessage::TableBlockB: return "TableBlockB";
    case HostMessage::RegisterProperty: return "RegisterProperty";
    case HostMessage::PropertyChanged: return "PropertyChanged";
    case HostMessage::UpdatePropertyState: return "UpdatePropertyState";
    case HostMessage::HostNoticeA: return "HostNoticeA";
    case HostMessage::HostNoticeB: return "HostNoticeB";
    case HostMessage::BeginPinUpdate: return "BeginPinUpdate";
    case HostMessage::EndPinUpdate: return "EndPinUpdate";
    case HostMessage::ReportPropertyValue: return "ReportPropertyValue";
    }
    return nullptr;
}

}  // namespace vorlanix
