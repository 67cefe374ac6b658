#include "tools/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace vorlanix::tool {

namespace {
constexpr auto kQuietTime = std::chrono::milliseconds(1000);
constexpr int kWidth = 40;
}  // namespace

Progress::Progress(std::int64_t totalFrames)
    : total_(std::max<std::int64_t>(totalFrames, 1)), terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now())
{
}

Progress::~Progress()
{
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Progress::update(std::int64_t framesDone)
{
    if (!terminal_ || std::chrono::steady_clock::now() - start_ < kQuietTime) return;
    const double fraction = std::clamp(static_cast<double>(framesDone) / static_cast<double>(total_), 0.0, 1.0);
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\rrendering [%s] %3d%%", bar.c_str(), static_cast<int>(fraction * 100.0));
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace vorlanix::tool
