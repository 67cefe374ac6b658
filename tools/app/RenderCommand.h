// `render`: input files through one effect instance each into output files, several at once if asked, with
// progress lines while they run and a report of each once all are done.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/render/Normalize.h"
#include "tools/render/Settings.h"

namespace vorlanix::tool {

// A render as the command line asks for it, parsed.
struct RenderRequest {
    std::string module;               // as --module gives it (empty: the default places)
    std::vector<std::string> inputs;  // "-": standard input
    std::string output;               // -o: the one output (empty with -d)
    std::string directory;            // -d: the directory for every output, under its input's name
    int jobs = 1;                     // files rendered at once
    RenderSettings settings;
    std::vector<std::string> assignments;  // --set NAME=VALUE, parsed once the module is loaded
    bool pinsGiven = false;                // --pins; else the module's default pin format
    std::optional<NormalizeTarget> normalize;  // --normalize: a measuring pass, then the gain that reaches it
    bool album = false;                        // one normalising gain for all inputs, from their joint loudness
    bool json = false;                         // --report json
};

// Renders every input and prints the reports; gives the exit status (the first failure's). Throws ToolError
// for what stops every render (a usage error, a module that cannot be loaded).
int runRender(const RenderRequest& request);

}  // namespace vorlanix::tool
