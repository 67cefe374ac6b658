// The validator's reports: for a person (grouped by area, one line per check, a reason and a line that
// reproduces each finding), JSON with a schema version, and JUnit XML for CI.
#pragma once

#include <ostream>
#include <string>

#include "validate/Driver.h"

namespace vorlanix::validate {

inline constexpr int kJsonSchemaVersion = 1;

struct Summary {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int warnings = 0;  // counted in passed, or in failed under --werror
};

Summary summarize(const ValidationResult& result, bool werror);

void writeHuman(std::ostream& out, const ValidationRequest& request, const ValidationResult& result, bool werror);
void writeJson(std::ostream& out, const ValidationRequest& request, const ValidationResult& result, bool werror);
void writeJUnit(std::ostream& out, const ValidationRequest& request, const ValidationResult& result, bool werror);

// The checks, for --list-checks: id, level, severity, title.
void writeCheckList(std::ostream& out);

}  // namespace vorlanix::validate
