// `measure`: the loudness of audio files, read through the meter without rendering.
#pragma once

#include <string>
#include <vector>

namespace vorlanix::tool {

struct MeasureRequest {
    std::vector<std::string> inputs;  // "-": standard input
    bool album = false;               // the files together as well
    bool json = false;                // --report json
    bool eachChannel = false;         // each channel on its own as well
};

// Measures every input and prints the report; gives the exit status (the first failure's).
int runMeasure(const MeasureRequest& request);

}  // namespace vorlanix::tool
