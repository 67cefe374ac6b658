// A progress bar on standard error, drawn only when standard error is a terminal and the work has taken
// more than about a second (VORLANIX_PROGRESS_AFTER_MS sets another delay).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vorlanix::tool {

// The lock for lines on the console, shared by the bar and by everyone who prints a message.
std::mutex& consoleMutex();

class Progress {
public:
    explicit Progress(std::int64_t totalFrames);
    ~Progress();  // clears the bar's line if one was drawn

    // Redraws the bar if it is due.
    void update(std::int64_t framesDone);

    // Clears the bar's line, if a bar is showing, so that a message can take it; with consoleMutex held.
    static void eraseLine();

private:
    std::int64_t total_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds quiet_;  // work time before the bar shows
};

}  // namespace vorlanix::tool
