// Progress on standard error, drawn only when standard error is a terminal and the work has taken more
// than about a second (VORLANIX_PROGRESS_AFTER_MS sets another delay): one line per file being rendered (or measured),
// with its name, a bar, the time taken and an estimate of the time left; over several files, a line of how
// many are done above them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vorlanix::tool {

// The lock for lines on the console, shared by the bar and by everyone who prints a message.
std::mutex& consoleMutex();

// One file being rendered.
struct ProgressEntry {
    std::string name;
    std::int64_t done = 0;
    std::int64_t total = -1;  // frames; -1 when not known (a stream)
    std::chrono::steady_clock::duration elapsed{};
};

class Progress {
public:
    // `files`: how many files the work has in all; `doing`: what is done to them ("rendering", "measuring").
    explicit Progress(std::size_t files, std::string doing = "rendering");
    ~Progress();  // clears the lines if some were drawn

    // Redraws the lines if they are due: the files being rendered, and how many of all are done.
    // [the main thread]
    void update(const std::vector<ProgressEntry>& running, std::size_t finished);

    // Clears the lines, if some are showing, so that a message can take their place; with consoleMutex held.
    // [any thread]
    static void eraseLine();

    // A line as drawn for `entry` after `prefix`, narrower than `width` columns.
    static std::string line(const ProgressEntry& entry, std::size_t width, const std::string& prefix);

private:
    std::size_t files_;
    std::string doing_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds quiet_;  // work time before the bar shows
};

}  // namespace vorlanix::tool
