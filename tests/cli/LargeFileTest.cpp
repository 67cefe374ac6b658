// Outputs past 4 GiB, which a WAV file's 32-bit sizes cannot describe: written as RF64 whose header holds
// the true sizes, whether the length is known beforehand (a file) or not (standard input); an AIFF file of
// a length not known beforehand is refused when it reaches 4 GiB. An input past 4 GiB whose WAV sizes
// wrapped around is rendered as far as they go, with a warning; a WAV stream is read to its end past what
// its sizes can give. Each writes about 4.3 GB and takes
// several seconds, so these run under the ctest label "large" (./run large), not in the default test run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

// 8.4 million mono frames by sox, rendered to 64 outputs of 64-bit reals: 4.3 GB of samples.
constexpr std::int64_t kFrames = 175 * 48000;
constexpr int kOutputs = 64;
constexpr std::uintmax_t kRoomNeeded = 2 * (static_cast<std::uintmax_t>(kFrames) * kOutputs * 8 + 200000000);

class LargeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Room for this test's output and one more running beside it (./run large runs two at once).
        const std::uintmax_t available = fs::space(dir.path()).available;
        if (available < kRoomNeeded) {
            GTEST_SKIP() << "needs " << kRoomNeeded / 1000000000 << " GB free beside " << dir.path() << ", has "
                         << available / 1000000000 << " GB";
        }
        const auto made = runShell("sox -n -r 48000 -c 1 -b 16 in.wav synth 175 sine 440 gain -1", dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // The file is RF64 with every frame; its last frames are the input's, on every output; ffprobe, an
    // outside reader, finds every sample too.
    void expectRf64WithEveryFrame(const fs::path& output)
    {
        SF_INFO info{};
        SNDFILE* file = sf_open(output.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE);
        EXPECT_EQ(info.channels, kOutputs);
        EXPECT_EQ(info.frames, kFrames);
        const auto in = readAudio<double>(dir / "in.wav");
        constexpr sf_count_t kTail = 1000;
        std::vector<double> tail(static_cast<std::size_t>(kTail * kOutputs));
        ASSERT_EQ(sf_seek(file, kFrames - kTail, SEEK_SET), kFrames - kTail);
        ASSERT_EQ(sf_readf_double(file, tail.data(), kTail), kTail);
        sf_close(file);
        for (sf_count_t j = 0; j < kTail; ++j) {
            for (int k = 0; k < kOutputs; ++k) {
                ASSERT_EQ(tail[static_cast<std::size_t>(j * kOutputs + k)], in.at(kFrames - kTail + j, 0))
                    << "frame " << kFrames - kTail + j << " output " << k;
            }
        }
        const auto probe = runShell("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " +
                                        quoted(output.string()),
                                    dir.path());
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.out, std::to_string(kFrames) + "\n");
    }

    ScratchDirectory dir;
};

TEST_F(LargeFileTest, AWavInputPast4GiBWhoseSizesWrappedIsRenderedAsTheyGiveWithAWarning)
{
    // SoX writes a WAV file past 4 GiB with its sizes modulo 2^32: 4 300 800 000 bytes of samples, of which
    // the header gives 5 832 704 (182 272 frames of 8 x 32 bits), which is what libsndfile reads.
    const auto made = runShell("sox -n -r 48000 -c 8 -b 32 big.wav synth 2800 sine 440 gain -3", dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const auto result = runTool({"render", dir / "big.wav", "-o", "/dev/null"});
    fs::remove(dir / "big.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("182272 frames"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("warning: " + (dir / "big.wav").string() +
                              ": 4294967296 bytes follow the samples that its header gives: a WAV file past 4 "
                              "GiB, whose 32-bit sizes wrapped around; rendered the 182272 frames they give"),
              std::string::npos)
        << result.err;
}

TEST_F(LargeFileTest, AWavStreamIsReadToItsEndPastWhatItsSizesCanGive)
{
    // A stream's WAV header gives the most its 32-bit sizes hold: SoX 0x7FFFF000 bytes, FFmpeg 0xFFFFFFFF, and
    // libsndfile reads that far; the render reads on from the pipe. Standard input from sox (2.3 GB of 8 x 32
    // bits): the frames past 0x7FFFF000 bytes render as the same frames do from a stream that starts there.
    const std::string sox = "sox -D -n -r 48000 -c 8 -b 32 -e signed-integer -t wav - synth 1500 sine 440 sine 555 "
                            "gain -3";
    const std::string tail = " | tail -c " + std::to_string(std::int64_t{4891264} * 32) + " | md5sum";
    const auto whole = runShell(sox + " 2>/dev/null | $HOST render - -o - --gain all=-1dB 2>report.txt" + tail, dir.path());
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto report = fileBytes(dir / "report.txt");
    const std::string said(report.begin(), report.end());
    EXPECT_NE(said.find("8 outputs, 48000 Hz, 72000000 frames"), std::string::npos) << said;
    EXPECT_EQ(said.find("warning"), std::string::npos) << said;
    const auto onward = runShell(sox + " trim 67108736s 2>/dev/null | $HOST render - -o - --gain all=-1dB 2>/dev/null" +
                                     tail,
                                 dir.path());
    ASSERT_EQ(onward.status, 0) << onward.err;
    EXPECT_EQ(whole.out, onward.out) << "the frames read on from the pipe";

    // A FIFO from ffmpeg (4.3 GB), past 0xFFFFFFFF bytes.
    const auto fromFfmpeg = runShell("$HOST render <(ffmpeg -nostdin -v error -f lavfi -i anullsrc=r=48000:cl=7.1 -t "
                                     "2800 -c:a pcm_s32le -f wav -) -o /dev/null",
                                     dir.path());
    ASSERT_EQ(fromFfmpeg.status, 0) << fromFfmpeg.err;
    EXPECT_NE(fromFfmpeg.out.find("8 outputs, 48000 Hz, 134400000 frames"), std::string::npos) << fromFfmpeg.out;
    EXPECT_EQ(fromFfmpeg.err, "");

    // 64-bit reals, which libsndfile converts itself, are rendered as far as it reads them, with a warning.
    const auto reals = runShell("{ sox -D -n -r 48000 -c 8 -b 64 -e floating-point -t wav - synth 750 sine 440 "
                                "2>/dev/null || true; } | $HOST render - -o /dev/null",
                                dir.path());
    ASSERT_EQ(reals.status, 0) << reals.err;
    EXPECT_NE(reals.out.find("33554368 frames"), std::string::npos) << reals.out;
    EXPECT_NE(reals.err.find("warning: standard input: the stream went on past the 33554368 frames that its WAV "
                             "header can give"),
              std::string::npos)
        << reals.err;
}

TEST_F(LargeFileTest, AWavOutputPast4GiBIsWrittenAsRf64)
{
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "out.wav", "--repeat", "64", "--subtype",
                                 "double"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("written as RF64 double"), std::string::npos) << result.out;
    expectRf64WithEveryFrame(dir / "out.wav");
}

TEST_F(LargeFileTest, AWavOutputOfUnknownLengthPast4GiBIsWrittenAsRf64)
{
    // A pipe: the tool cannot know the length before the end.
    const auto result =
        runShell("cat in.wav | $HOST render - -o out.wav --repeat 64 --subtype double | grep 'written as'", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("written as RF64 double"), std::string::npos) << result.out;
    expectRf64WithEveryFrame(dir / "out.wav");
}

TEST_F(LargeFileTest, AnAiffOutputOfUnknownLengthFailsAt4GiBAndLeavesNothing)
{
    // Its length shows only as it is written: the render stops where AIFF's sizes end, and the unfinished
    // file is removed.
    const auto result = runShell("cat in.wav | $HOST render - -o out.aiff --repeat 64 --subtype double", dir.path());
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.err.find("cannot write out.aiff: AIFF holds at most 4 GiB of samples"), std::string::npos)
        << result.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"in.wav"});
}

}  // namespace
}  // namespace vorlanix::cli
