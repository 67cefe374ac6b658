/*
 * Draws a bar by rewriting the terminal's current line, with no newline, so that the next draw or
 * message can take its place. Whether a bar is up is one flag for the whole process, not per
 * Progress, and consoleMutex guards it together with the output.
 */
#include "tools/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorlanix::tool {

namespace {
constexpr auto kQuietTime = std::chrono::milliseconds(1000);

// How long work runs before the bar shows: about a second, or VORLANIX_PROGRESS_AFTER_MS milliseconds.
std::chrono::milliseconds quietTime()
{
    const char* setting = std::getenv("VORLANIX_PROGRESS_AFTER_MS");
    if (setting != nullptr && *setting != '\0') {
        char* end = nullptr;
        const long milliseconds = std::strtol(setting, &end, 10);
        // The whole text must be a number of zero or more: "250" gives 250 ms and "0" shows the
        // bar at once, while "250ms" and "-5" fall back to kQuietTime.
        if (*end == '\0' && milliseconds >= 0) return std::chrono::milliseconds(milliseconds);
    }
    return kQuietTime;
}
constexpr int kWidth = 40;
bool showing = false;  // a bar is on the terminal's last line; guarded by consoleMutex
}  // namespace

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Takes no lock itself: the mutex is not recursive, and callers already hold it.
void Progress::eraseLine()
{
    if (showing) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        showing = false;
    }
}

Progress::Progress(std::int64_t totalFrames)
    : total_(std::max<std::int64_t>(totalFrames, 1)), terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), quiet_(quietTime())
{
}

Progress::~Progress()
{
    // Locks here, so a Progress must not be destroyed by a thread holding consoleMutex.
    const std::lock_guard<std::mutex> lock(consoleMutex());
    eraseLine();
}

void Progress::update(std::int64_t framesDone)
{
    if (!terminal_ || std::chrono::steady_clock::now() - start_ < quiet_) return;
    // The clamp keeps both string lengths below from going negative. With 3 of 8 frames done,
    // 0.375 gives 15 '#', 25 '.' and 37%.
    const double fraction = std::clamp(static_cast<double>(framesDone) / static_cast<double>(total_), 0.0, 1.0);
    const int filled = static_cast<int>(fraction * kWidth);
    const std::lock_guard<std::mutex> lock(consoleMutex());
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\rrendering [%s] %3d%%", bar.c_str(), static_cast<int>(fraction * 100.0));
    std::fflush(stderr);
    showing = true;
}

}  // namespace vorlanix::tool
