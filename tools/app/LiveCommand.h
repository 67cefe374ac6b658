// vorlanix-host live: the effect between JACK ports in real time, controlled by commands on standard input.
#pragma once

#include <optional>
#include <string>

#include "tools/live/LiveEngine.h"

namespace vorlanix::tool {

struct LiveRequest {
    std::string module;  // --module, or empty
    bool trace = false;  // print every message the effect sends to the host
    live::LiveSetup setup;
    std::optional<int> oscPort;  // --osc: the same commands over OSC on this UDP port of 127.0.0.1 (0: any)
};

// Runs until quit, SIGINT, SIGTERM or SIGHUP (status 0) or until the server stops (kExitServer, one line).
// Throws ToolError for a request that cannot start.
int runLive(const LiveRequest& request);

}  // namespace vorlanix::tool
