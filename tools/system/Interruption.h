// SIGINT, SIGTERM and SIGHUP only raise a flag that long work checks between blocks; an output's temporary
// file is then removed as the work unwinds. A second signal ends the program at once.
#pragma once

namespace vorlanix::tool {

namespace interruption {
void install();      // handlers for SIGINT, SIGTERM and SIGHUP
bool requested();    // a signal has arrived [any thread]
int signalNumber();  // which one, or 0
void throwIfRequested();  // ToolError (interrupted) once a signal has arrived [any thread]
}  // namespace interruption

}  // namespace vorlanix::tool
