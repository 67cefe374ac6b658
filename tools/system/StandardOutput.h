// Standard output's text (reports, traces, help, info) written to its descriptor through a buffer that
// keeps the reason of the first write that failed, so that a run whose text could not be written (a full
// device, a closed pipe) can say why, as GNU tools do, however long before the end the write failed.
#pragma once

namespace vorlanix::tool::standardOutput {

// Puts std::cout on the buffer. [main-thread, before anything is printed]
void install();
// The errno of the first write to standard output that failed, 0 while none has. [any]
int error();

}  // namespace vorlanix::tool::standardOutput
