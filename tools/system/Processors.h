// How many processors this process may run on.
#pragma once

namespace vorlanix::tool {

// The processors that the process's affinity allows (as `taskset` or a container's CPU set limits them),
// at least 1; where the system does not tell, those that the machine has.
unsigned processorsAvailable();

}  // namespace vorlanix::tool
