// A progress bar on standard error, drawn only when standard error is a terminal and the work has taken
// more than about a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorlanix::tool {

class Progress {
public:
    explicit Progress(std::int64_t totalFrames);
    ~Progress();  // clears the bar's line if one was drawn

    // Redraws the bar if it is due.
    void update(std::int64_t framesDone);

private:
    std::int64_t total_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vorlanix::tool
