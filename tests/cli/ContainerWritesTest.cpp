// Renders into every uncompressed container through the tool's fast paths (its own conversions, whole
// chunks of blocks handed to libsndfile at once and written straight to the file) are byte for byte the
// renders through the plain path (VORLANIX_PLAIN_CONVERSIONS=1: plain loops, one write per block, every
// write gathered in the sink's buffer), for files and for standard output into a pipe; the room a
// render reserves for its samples never outlasts it; and a file's large writes fall on whole stretches of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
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

struct FileWrite {
    std::int64_t offset;  // in the file, where the write began
    std::int64_t bytes;
};

// A line of strace's such as "pwritev(4, [...], 2, 0) = 524288": the call's descriptor, where it wrote (its
// last argument) and how many bytes. False for any other line.
bool parseWrite(const std::string& text, int& descriptor, FileWrite& write)
{
    const auto open = text.find('(');
    if (open == std::string::npos) return false;
    const std::string call = text.substr(0, open);
    const auto close = text.rfind(") ");
    if ((call != "pwrite64" && call != "pwritev") || close == std::string::npos) return false;
    const auto comma = text.rfind(", ", close);
    const auto equals = text.find("= ", close);
    if (comma == std::string::npos || equals == std::string::npos) return false;
    descriptor = std::stoi(text.substr(open + 1));
    write.offset = std::stoll(text.substr(comma + 2, close - comma - 2));
    write.bytes = std::stoll(text.substr(equals + 2));
    return true;
}

// The writes (pwrite, pwritev) that the tool made to the descriptor it wrote the most bytes to, as strace(1)
// shows them, in the order of the file's offsets; `command` runs it in `directory` where it says TRACED.
// Nothing where strace is missing or may not trace.
std::optional<std::vector<FileWrite>> tracedWrites(const std::string& command, const fs::path& directory)
{
    if (!haveProgram("strace") || runShell("strace -o /dev/null true", directory).status != 0) return std::nullopt;
    fs::create_directory(directory / "trace");
    // -ff: each thread's calls in a file of its own, each call on a line of its own.
    const std::string traced = "strace -ff -qq -s 0 -e trace=pwrite64,pwritev -o trace/writes \"$HOST\"";
    const std::string marker = "TRACED";
    std::string line = command;
    line.replace(line.find(marker), marker.size(), traced);
    // (A leak check cannot run under a tracer: an AddressSanitizer build leaves it to the other tests.)
    const RunResult run =
        runShell("export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 && " + line, directory);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<int, std::vector<FileWrite>> writes;
    std::map<int, std::int64_t> written;
    for (const auto& file : fs::directory_iterator(directory / "trace")) {
        std::ifstream lines(file.path());
        for (std::string text; std::getline(lines, text);) {
            int descriptor = -1;
            FileWrite each{};
            if (!parseWrite(text, descriptor, each)) continue;
            writes[descriptor].push_back(each);
            written[descriptor] += each.bytes;
        }
    }
    if (writes.empty()) return std::vector<FileWrite>{};
    const auto most = std::max_element(written.begin(), written.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<FileWrite> output = writes[most->first];
    std::stable_sort(output.begin(), output.end(),
                     [](const FileWrite& a, const FileWrite& b) { return a.offset < b.offset; });
    return output;
}

// A file is cached in pages as large as the writes that fill it, where a write begins and ends on a large
// boundary: the render writes its chunks, with what is buffered before each (the header, the last bytes of
// the chunk before), in pieces that begin and end on multiples of 64 KiB of the file's offsets. Only the
// first begins elsewhere, where the output begins; only the last ends elsewhere, at the file's end. The
// samples are those of the same render into a pipe, which is written in order as it comes.
TEST(FileWritesTest, LargeWritesBeginAndEndOnMultiplesOf64KiB)
{
    if (!haveProgram("sox")) GTEST_SKIP() << "needs sox";
    constexpr std::int64_t kStretch = 64 << 10;
    const struct {
        const char* name;
        const char* soxFormat;     // of the input: its frames' size decides where the chunks end
        const char* command;       // the render, where it says TRACED
        const char* output;        // the file it writes
        std::int64_t outputStart;  // where the output begins in it
        bool oneProcessor;         // the stages in turn on one thread, the sink's writing with them
    } cases[] = {
        {"8 channels of floats into a WAV file", "-c 8 -b 32 -e floating-point",
         "TRACED render in.wav --gain all=-6dB -o out.wav", "out.wav", 0, false},
        {"6 channels of 24-bit integers into a WAV file, on one processor", "-c 6 -b 24",
         "TRACED render in.wav --gain all=-6dB -o out.wav", "out.wav", 0, true},
        // libsndfile swaps the samples' bytes in pieces of its own, which gather in the sink's buffer.
        {"3 channels of 16-bit integers into an AIFF file", "-c 3 -b 16",
         "TRACED render in.wav --gain all=-6dB -o out.aiff", "out.aiff", 0, false},
        {"3 channels of 16-bit integers into an AIFF file, on one processor", "-c 3 -b 16",
         "TRACED render in.wav --gain all=-6dB -o out.aiff", "out.aiff", 0, true},
        {"standard output into a file after 1000 other bytes", "-c 6 -b 24",
         "{ head -c 1000 /dev/zero && TRACED render in.wav --gain all=-6dB -o -; } >out.raw", "out.raw", 1000, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ScratchDirectory dir;
        ASSERT_EQ(std::system(("sox -n -r 48000 " + std::string(each.soxFormat) + " " + (dir / "in.wav").string() +
                               " synth 10 pinknoise sine 300 whitenoise sine 200 2>/dev/null")
                                  .c_str()),
                  0);
        std::optional<OneProcessor> limit;
        if (each.oneProcessor) limit.emplace();
        const auto writes = tracedWrites(each.command, dir.path());
        limit.reset();
        if (!writes) GTEST_SKIP() << "strace cannot trace here";
        std::vector<FileWrite> large;
        std::copy_if(writes->begin(), writes->end(), std::back_inserter(large),
                     [&](const FileWrite& write) { return write.bytes >= kStretch; });
        ASSERT_GE(large.size(), 3U);
        EXPECT_EQ(large.front().offset, each.outputStart);
        for (std::size_t i = 0; i < large.size(); ++i) {
            SCOPED_TRACE("the write of " + std::to_string(large[i].bytes) + " bytes at " +
                         std::to_string(large[i].offset));
            if (i > 0) {
                EXPECT_EQ(large[i].offset % kStretch, 0);
            }
            if (i + 1 < large.size()) {
                EXPECT_EQ((large[i].offset + large[i].bytes) % kStretch, 0);
            }
        }

        const RunResult piped = runShell("\"$HOST\" render in.wav --gain all=-6dB -o - | cat >piped.wav", dir.path());
        ASSERT_EQ(piped.status, 0) << piped.err;
        std::vector<std::uint8_t> written = fileBytes(dir / each.output);
        written.erase(written.begin(), written.begin() + each.outputStart);
        writeBytes(dir / "written", written);
        EXPECT_EQ(readAudio<int>(dir / "written").samples, readAudio<int>(dir / "piped.wav").samples);
    }
}

}  // namespace
}  // namespace vorlanix::cli
