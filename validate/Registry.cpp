#include <algorithm>

#include "validate/Check.h"

namespace vorlanix::validate {

const char* severityName(Severity severity)
{
    switch (severity) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Note: return "note";
    }
    return "error";
}

const std::vector<Check>& allChecks()
{
    static const std::vector<Check> checks = [] {
        std::vector<Check> list;
        addEntryChecks(list);
        addMessageChecks(list);
        addRegistrationChecks(list);
        addPinChecks(list);
        addSlotChecks(list);
        addPropertyChecks(list);
        addProcessChecks(list);
        addStateChecks(list);
        addEnvironmentChecks(list);
        addRealtimeChecks(list);
        addConcurrencyChecks(list);
        addAllocationFailureChecks(list);
        addFuzzChecks(list);
        addBreachChecks(list);
        addMatrixChecks(list);
        addAbiChecks(list);
        addGainProfileChecks(list);
        for (Check& check : list) check.area = check.id.substr(0, check.id.find('.'));
        std::stable_sort(list.begin(), list.end(), [](const Check& a, const Check& b) {
            if (a.level != b.level) return a.level < b.level;
            if (a.area != b.area) return a.area < b.area;
            return a.id < b.id;
        });
        return list;
    }();
    return checks;
}

std::vector<std::string> knownProfiles()
{
    std::vector<std::string> profiles;
    for (const Check& check : allChecks()) {
        if (!check.profile.empty() && std::find(profiles.begin(), profiles.end(), check.profile) == profiles.end()) {
            profiles.push_back(check.profile);
        }
    }
    return profiles;
}

const Check* findCheck(const std::string& id)
{
    for (const Check& check : allChecks()) {
        if (check.id == id) return &check;
    }
    return nullptr;
}

}  // namespace vorlanix::validate
