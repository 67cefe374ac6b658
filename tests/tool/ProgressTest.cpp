// The progress line of one file: its name, the bar, the time taken and the time left worked out from the
// rate so far, fitted to the terminal's width.
#include <gtest/gtest.h>

#include "tools/app/Progress.h"

namespace vorlanix::tool {
namespace {

using std::chrono::seconds;

TEST(ProgressLineTest, ShowsTheNameTheBarTheTimeTakenAndTheTimeLeftAtTheRateSoFar)
{
    struct Case {
        const char* name;
        std::int64_t done, total;
        int seconds;
        const char* line;
    };
    const Case cases[] = {
        {"a.wav", 250, 1000, 3, "rendering a.wav [######..................]  25%, 0:03 elapsed, 0:09 left"},
        {"a.wav", 0, 1000, 1, "rendering a.wav [........................]   0%, 0:01 elapsed, --:-- left"},
        {"a.wav", 1000, 1000, 75, "rendering a.wav [########################] 100%, 1:15 elapsed, 0:00 left"},
        {"b.flac", 1, 3, 1800, "rendering b.flac [########................]  33%, 30:00 elapsed, 1:00:00 left"},
        // A stream's length is not known: what has gone through.
        {"standard input", 48000, -1, 2, "rendering standard input 48000 frames, 0:02 elapsed"},
    };
    for (const auto& c : cases) {
        ProgressEntry entry;
        entry.name = c.name;
        entry.done = c.done;
        entry.total = c.total;
        entry.elapsed = seconds(c.seconds);
        EXPECT_EQ(Progress::line(entry, 200, "rendering "), c.line);
    }
}

TEST(ProgressLineTest, ALongNameKeepsItsEndAndTheLineStaysNarrowerThanTheTerminal)
{
    ProgressEntry entry;
    entry.name = "a-very-long-name-of-a-concert-recording-take-12.wav";
    entry.done = 1;
    entry.total = 2;
    EXPECT_EQ(Progress::line(entry, 200, "  ").rfind("  ...concert-recording-take-12.wav [", 0), 0u)
        << Progress::line(entry, 200, "  ");
    EXPECT_EQ(Progress::line(entry, 40, "  ").size(), 39u);
    // A name in UTF-8 is cut between characters: here the cut would fall inside the two bytes of the e.
    entry.name = "abc\xC3\xA9" + std::string(24, 'x') + ".wav";
    const std::string line = Progress::line(entry, 200, "");
    EXPECT_EQ(line.rfind("..." + std::string(24, 'x') + ".wav [", 0), 0u) << line;
}

}  // namespace
}  // namespace vorlanix::tool
