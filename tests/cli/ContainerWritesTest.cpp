// Renders into every uncompressed container through the tool's fast paths (its own conversions, whole
// chunks of blocks handed to libsndfile at once and written straight to the file) are byte for byte the
// renders through the plain path (VORLANIX_PLAIN_CONVERSIONS=1: plain loops, one write per block, every
// write gathered in the sink's buffer), for files and for standard output into a pipe; and the room a
// render reserves for its samples never outlasts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

struct ContainerCase {
    const char* name;
    const char* soxFormat;  // sox's options for the input's samples
    const char* extension;  // of the output
    std::vector<std::string> more;
};

const ContainerCase kContainerCases[] = {
    {"Int16Wav", "-b 16 -e signed-integer", ".wav", {}},
    {"Int16Aiff", "-b 16 -e signed-integer", ".aiff", {"--repeat", "3"}},
    {"Int16Caf", "-b 16 -e signed-integer", ".caf", {"--block", "100"}},
    {"Int16Au", "-b 16 -e signed-integer", ".au", {}},
    {"Int16W64", "-b 16 -e signed-integer", ".w64", {}},
    {"Int24Aiff", "-b 24 -e signed-integer", ".aiff", {}},
    {"Int24Rf64", "-b 24 -e signed-integer", ".rf64", {"--block", "7"}},
    {"Int32Caf", "-b 32 -e signed-integer", ".caf", {"--repeat", "2"}},
    {"FloatToInt16Wav", "-b 32 -e floating-point", ".wav", {"--subtype", "pcm16"}},
    {"FloatToInt24W64", "-b 32 -e floating-point", ".w64", {"--subtype", "pcm24"}},
    {"FloatRf64", "-b 32 -e floating-point", ".rf64", {}},
};

void PrintTo(const ContainerCase& each, std::ostream* out) { *out << each.name; }

class ContainerWritesTest : public ::testing::TestWithParam<ContainerCase> {
protected:
    ScratchDirectory dir;
};

TEST_P(ContainerWritesTest, FastWritesAreThoseOfThePlainPath)
{
    const ContainerCase& each = GetParam();
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    // Three channels of 4 s: several of the render's chunks, and a last one that is not full.
    const auto input = dir / "in.wav";
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 3 " + std::string(each.soxFormat) + " " + input.string() +
                           " synth 4.01 pinknoise sine 300 whitenoise gain -2 2>/dev/null")
                              .c_str()),
              0);
    const auto fast = dir / ("fast" + std::string(each.extension));
    const auto plain = dir / ("plain" + std::string(each.extension));
    std::vector<std::string> arguments = {"render", input, "-o", fast, "--gain", "all=+4dB"};
    arguments.insert(arguments.end(), each.more.begin(), each.more.end());
    const auto [fastRun, plainRun] = runFastAndPlain(arguments, fast, plain);
    ASSERT_EQ(fastRun.status, 0) << fastRun.err;
    ASSERT_EQ(plainRun.status, 0) << plainRun.err;
    EXPECT_EQ(fileBytes(fast), fileBytes(plain));
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainerWritesTest, ::testing::ValuesIn(kContainerCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ContainerStreamTest, AStreamIsThatOfThePlainPath)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    ScratchDirectory dir;
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 24 " + (dir / "in.wav").string() +
                           " synth 6 pinknoise sine 300 2>/dev/null")
                              .c_str()),
              0);
    const std::string render = "$HOST render in.wav -o - --gain all=-3dB";
    const RunResult fast = runShell(render + " | cat >fast.wav", dir.path());
    ASSERT_EQ(fast.status, 0) << fast.err;
    const RunResult plain = runShell("VORLANIX_PLAIN_CONVERSIONS=1 " + render + " | cat >plain.wav", dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(fileBytes(dir / "fast.wav"), fileBytes(dir / "plain.wav"));
}

// The disk blocks a file takes, in bytes.
std::int64_t allocatedBytes(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

// The room reserved for the samples as a render starts (the plain path reserves none) leaves nothing
// behind: the file takes no more of the disk than the same file written without it, also where the
// input holds fewer frames than its header promises.
TEST(ReservedRoomTest, AnOutputTakesNoMoreOfTheDiskThanWrittenWithoutReservation)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    ScratchDirectory dir;
    const auto whole = dir / "whole.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 4 -b 24 " + whole.string() +
                           " synth 3 pinknoise sine 300 2>/dev/null")
                              .c_str()),
              0);
    std::vector<std::uint8_t> cut = fileBytes(whole);
    cut.resize(cut.size() / 3);
    writeBytes(dir / "cut.wav", cut);
    const struct {
        const char* input;
        const char* extension;
        std::vector<std::string> more;
    } cases[] = {
        {"whole.wav", ".wav", {}},
        {"whole.wav", ".aiff", {"--repeat", "3"}},
        {"whole.wav", ".w64", {"--subtype", "float"}},
        {"cut.wav", ".wav", {}},
        {"whole.wav", ".flac", {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.input) + " to " + each.extension);
        const auto fast = dir / ("fast" + std::string(each.extension));
        const auto plain = dir / ("plain" + std::string(each.extension));
        std::vector<std::string> arguments = {"render", (dir / each.input).string(), "-o", fast, "--gain", "all=-3dB"};
        arguments.insert(arguments.end(), each.more.begin(), each.more.end());
        const auto [fastRun, plainRun] = runFastAndPlain(arguments, fast, plain);
        ASSERT_EQ(fastRun.status, 0) << fastRun.err;
        ASSERT_EQ(plainRun.status, 0) << plainRun.err;
        EXPECT_GT(fs::file_size(fast), 0u);
        EXPECT_LE(allocatedBytes(fast), allocatedBytes(plain));
    }
}

}  // namespace
}  // namespace vorlanix::cli
