// A check of the validator: what it is called, how strict a run must be to include it, how bad a failure
// is, and the function that runs it inside the runner process.
#pragma once

#include <string>
#include <vector>

namespace vorlanix::validate {

class Session;

enum class Severity { Error, Warning, Note };

const char* severityName(Severity severity);

struct Check {
    std::string id;     // "area.what", e.g. "exports.only-three"; the name in --only, --exclude and reports
    std::string area;   // the part before the dot: reports group by it
    std::string title;  // one line: what a pass proves
    int level = 1;      // 1 to 10: a run at level N takes every check of level N or lower
    Severity severity = Severity::Error;  // what a failure counts as: a warning fails only under --werror
    void (*run)(Session&) = nullptr;      // runs in the runner process, with the module loaded
    // The driver also fails the check on anything its process wrote to standard output or error (the
    // runner itself writes none: its lines go to the report file).
    bool silentProcess = false;
    // The driver runs the check in two runner processes of its own and fails it where the digests that
    // the two wrote (Session::digest) differ: what one process cannot see of itself.
    bool acrossProcesses = false;
    // The profile the check belongs to ("gain"): such a check runs only when --profile names it (or --only
    // names the check), since it holds the module to one effect's rules. Empty: a generic check.
    std::string profile{};
};

// Every check the validator knows, ordered by level, then by area and id.
const std::vector<Check>& allChecks();

// The check of that id, or null.
const Check* findCheck(const std::string& id);

// Each area's file adds its checks here (called once, by allChecks()).
void addEntryChecks(std::vector<Check>& checks);
void addMessageChecks(std::vector<Check>& checks);
void addRegistrationChecks(std::vector<Check>& checks);
void addPinChecks(std::vector<Check>& checks);
void addSlotChecks(std::vector<Check>& checks);
void addPropertyChecks(std::vector<Check>& checks);
void addProcessChecks(std::vector<Check>& checks);
void addStateChecks(std::vector<Check>& checks);
void addEnvironmentChecks(std::vector<Check>& checks);
void addRealtimeChecks(std::vector<Check>& checks);
void addConcurrencyChecks(std::vector<Check>& checks);
void addAllocationFailureChecks(std::vector<Check>& checks);
void addFuzzChecks(std::vector<Check>& checks);
void addBreachChecks(std::vector<Check>& checks);
void addMatrixChecks(std::vector<Check>& checks);
void addAbiChecks(std::vector<Check>& checks);
void addGainProfileChecks(std::vector<Check>& checks);

// The profiles that checks name, in order ("gain").
std::vector<std::string> knownProfiles();

}  // namespace vorlanix::validate
