/*
 * Draws a block of progress lines on standard error and redraws it in place. update builds the
 * lines, clears the block shown before and writes the new one, leaving the cursor on the last
 * line. The number of lines on screen is shared by the whole process under consoleMutex, which
 * lets eraseLine, a static method, clear them before someone else prints.
 */
#include "tools/app/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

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
        // The whole text must be a number that is not negative: "250" is taken, while "250ms" and
        // "-1" fall back to the default.
        if (*end == '\0' && milliseconds >= 0) return std::chrono::milliseconds(milliseconds);
    }
    return kQuietTime;
}

constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kNameWidth = 32;
std::size_t shownLines = 0;  // lines of progress on the terminal, the cursor on the last; guarded by consoleMutex

std::size_t terminalWidth()
{
    winsize size{};
    // Asked again at each redraw, so a resized window is followed; 80 columns stand in when the
    // terminal gives no width.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// "0:07", "12:34", "1:02:03".
std::string clock(std::chrono::steady_clock::duration duration)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

// At most `width` bytes of `text`, cut before a character rather than inside one (UTF-8), the start
// dropped for "..." when too long: the end of a file name says most.
std::string fitted(const std::string& text, std::size_t width)
{
    if (text.size() <= width) return text;
    if (width <= 3) return text.substr(0, width);
    // A 40-byte name in 32 bytes starts at 40 - 29 = 11, giving "..." and 29 bytes. Stepping over
    // UTF-8 continuation bytes can make it a little shorter.
    std::size_t from = text.size() - (width - 3);
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return "..." + text.substr(from);
}

// Moves to the first line of the progress shown and clears it and everything below.
void clearShown()
{
    // The cursor is on the last line, so 3 lines mean moving up 2. With one line nothing is sent,
    // as terminals take a count of 0 as 1.
    if (shownLines > 1) std::fprintf(stderr, "\033[%zuA", shownLines - 1);
    std::fputs("\r\033[J", stderr);
    shownLines = 0;
}
}  // namespace

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Does not lock: callers already hold consoleMutex, and locking a std::mutex twice on one thread
// is undefined.
void Progress::eraseLine()
{
    if (shownLines > 0) {
        clearShown();
        std::fflush(stderr);
    }
}

Progress::Progress(std::size_t files, std::string doing)
    : files_(files), doing_(std::move(doing)), terminal_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()),
      quiet_(quietTime())
{
}

Progress::~Progress()
{
    const std::lock_guard<std::mutex> lock(consoleMutex());
    eraseLine();
}

std::string Progress::line(const ProgressEntry& entry, std::size_t width, const std::string& prefix)
{
    std::string text = prefix + fitted(entry.name, kNameWidth) + ' ';
    if (entry.total > 0) {
        const double fraction =
            std::clamp(static_cast<double>(entry.done) / static_cast<double>(entry.total), 0.0, 1.0);
        // With 30 of 120 frames done the fraction is 0.25: 6 of 24 places are filled and " 25%"
        // follows. The clamp above keeps filled within kBarWidth, so the subtraction below cannot
        // wrap.
        const auto filled = static_cast<std::size_t>(fraction * kBarWidth);
        text += '[' + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + ']';
        char percent[8];
        std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100.0));
        text += percent;
        text += ", " + clock(entry.elapsed) + " elapsed, ";
        // Assumes the pace so far continues: 10 s for 30 of 120 frames leaves 10 * 90 / 30 = 30 s.
        // With nothing done there is no pace to divide by, hence "--:--".
        if (entry.done > 0 && entry.done < entry.total) {
            const double left = static_cast<double>(entry.elapsed.count()) *
                                static_cast<double>(entry.total - entry.done) / static_cast<double>(entry.done);
            text += clock(std::chrono::steady_clock::duration(static_cast<std::chrono::steady_clock::rep>(left))) +
                    " left";
        } else {
            text += entry.done >= entry.total ? "0:00 left" : "--:-- left";
        }
    } else {
        // A stream's length is not known: what has gone through so far.
        text += std::to_string(entry.done) + " frames, " + clock(entry.elapsed) + " elapsed";
    }
    // Cuts to width - 1 bytes, 79 on 80 columns. clearShown counts one terminal row per line, so a
    // wrapped line would leave remains on screen.
    if (text.size() >= width) text.resize(width > 0 ? width - 1 : 0);  // a wrapped line would break the redraw
    return text;
}

void Progress::update(const std::vector<ProgressEntry>& running, std::size_t finished)
{
    if (!terminal_ || std::chrono::steady_clock::now() - start_ < quiet_) return;
    const std::size_t width = terminalWidth();
    std::vector<std::string> lines;
    if (files_ > 1) {
        lines.push_back(doing_ + " " + std::to_string(files_) + " files: " + std::to_string(finished) + " done, " +
                        std::to_string(running.size()) + " running");
    }
    for (const auto& entry : running) lines.push_back(line(entry, width, files_ > 1 ? "  " : doing_ + " "));
    // Taken only once the lines are ready, so other threads' messages wait just for the drawing.
    const std::lock_guard<std::mutex> lock(consoleMutex());
    clearShown();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::fputs(lines[i].c_str(), stderr);
        // No newline after the last line: the cursor has to stay on it for clearShown to count
        // correctly.
        if (i + 1 < lines.size()) std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    shownLines = lines.size();
}

}  // namespace vorlanix::tool
