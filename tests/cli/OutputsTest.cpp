// Where outputs go and where inputs come from: symbolic links, devices, FIFOs and standard output are
// written as they are and never replaced; an existing file keeps its permissions; --no-clobber; standard
// input and output in pipelines with the real sox and ffmpeg; formats that stream and those that cannot;
// RF64 files from ffmpeg as input, and what libsndfile misreads from a pipe; WAV past 4 GiB refused for AIFF
// before anything is written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

const double kMinus6dB = std::pow(10.0, -6.0 / 20.0);

class OutputsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<short> samples;
        // Even samples, which halve exactly.
        for (int j = 0; j < 48000; ++j) {
            samples.insert(samples.end(),
                           {static_cast<short>((j * 74) % 20000 - 10000), static_cast<short>(-2 * (j % 4500))});
        }
        writeAudio(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, samples);
    }

    // The output's samples are the input's halved.
    void expectHalved(const fs::path& output) const
    {
        const auto in = readAudio<short>(dir / "in.wav");
        const auto out = readAudio<short>(output);
        ASSERT_EQ(out.samples.size(), in.samples.size()) << output;
        for (std::size_t s = 0; s < in.samples.size(); ++s) {
            ASSERT_EQ(out.samples[s], in.samples[s] / 2) << output << " sample " << s;
        }
    }

    // Runs `command` in the scratch directory and expects success.
    RunResult shell(const std::string& command) const
    {
        auto result = runShell(command, dir.path());
        EXPECT_EQ(result.status, 0) << command << '\n' << result.err;
        return result;
    }

    ScratchDirectory dir;
};

// ---- paths that are not plain new files -------------------------------------------------------------------

TEST_F(OutputsTest, ASymbolicLinkIsWrittenThroughToTheFileItNamesWhichKeepsItsPermissions)
{
    struct Case {
        mode_t mode;
        bool existing;  // the file the link names exists already
    };
    for (const Case c : {Case{0640, true}, Case{0600, true}, Case{0755, true}, Case{0644, false}}) {
        SCOPED_TRACE(c.mode);
        fs::create_directory(dir / "real");
        if (c.existing) {
            writeBytes(dir / "real" / "target.wav", {'o', 'l', 'd'});
            ASSERT_EQ(::chmod((dir / "real" / "target.wav").c_str(), c.mode), 0);
        }
        fs::create_symlink("real/target.wav", dir / "link.wav");
        const auto result = runTool({"render", dir / "in.wav", "-o", dir / "link.wav", "--gain", "all=0.5"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
        EXPECT_EQ(fs::read_symlink(dir / "link.wav"), "real/target.wav");
        expectHalved(dir / "real" / "target.wav");
        struct stat status {};
        ASSERT_EQ(::stat((dir / "real" / "target.wav").c_str(), &status), 0);
        if (c.existing) {
            EXPECT_EQ(status.st_mode & 07777, c.mode);
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "real")) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"target.wav"}) << "no temporary file is left";
        fs::remove(dir / "link.wav");
        fs::remove_all(dir / "real");
    }
}

TEST_F(OutputsTest, AnInterruptedRenderThroughASymbolicLinkLeavesTheFileItNamesAsItWas)
{
    // Long enough that a render block by block of one sample is still running when the signal comes.
    writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(4'000'000, 100));
    fs::create_directory(dir / "real");
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    writeBytes(dir / "real" / "target.wav", old);
    fs::create_symlink("real/target.wav", dir / "link.wav");
    ScratchDirectory logs;

    const pid_t child = startTool({"render", dir / "long.wav", "-o", dir / "link.wav", "--block", "1"},
                                  logs / "out", logs / "err");
    // Wait until the render writes (into a temporary file beside the target, or wrongly into the target),
    // then interrupt it.
    const auto writing = [&] {
        for (const auto& entry : fs::directory_iterator(dir / "real")) {
            if (entry.path().filename() != "target.wav") return true;
        }
        return fileBytes(dir / "real" / "target.wav") != old;
    };
    bool started = false;
    for (int attempt = 0; attempt < 1000 && !(started = writing()); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started) << "the render did not start";
    ::kill(child, SIGINT);
    EXPECT_EQ(waitFor(child), 128 + SIGINT);

    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(fs::read_symlink(dir / "link.wav"), "real/target.wav");
    EXPECT_TRUE(fileBytes(dir / "real" / "target.wav") == old) << "the file the link names keeps its old bytes";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "real")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"target.wav"}) << "no temporary file is left";
}

TEST_F(OutputsTest, AReplacedFileReachesTheDiskBeforeTheRenameAndANewOneDoesNotWait)
{
    if (!haveProgram("strace")) GTEST_SKIP() << "strace is not installed";
    // The calls that make data durable and the rename, in the order the tool makes them (every thread).
    const auto calls = [&](const std::string& output) {
        // (LeakSanitizer, in a sanitized build, cannot run under a tracer.)
        shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2 "
              "-o calls.txt \"$HOST\" render in.wav -o " + output + " --gain all=0.5 >/dev/null");
        std::ifstream in(dir / "calls.txt");
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) {
            const std::size_t call = line.find_first_not_of("0123456789 ");
            if (call == std::string::npos) continue;
            const std::string name = line.substr(call, line.find('(', call) - call);
            if (name.find("sync") != std::string::npos || name.find("rename") != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    };
    const std::vector<std::string> fresh = calls("new.wav");
    EXPECT_EQ(fresh, std::vector<std::string>{"rename"});
    // The file's data before the rename, the directory's entry after it.
    const std::vector<std::string> replacing = calls("new.wav");
    EXPECT_EQ(replacing, (std::vector<std::string>{"fsync", "rename", "fsync"}));
    expectHalved(dir / "new.wav");
}

TEST_F(OutputsTest, ACharacterDeviceIsWrittenThroughAndStaysADevice)
{
    // The null device's numbers, made here: written to, it takes everything and stays what it is.
    if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "mknod needs privileges: " << std::strerror(errno);
    }
    for (const fs::path& device : {dir / "null", fs::path("/dev/null")}) {
        const auto result = runTool({"render", dir / "in.wav", "-o", device, "--gain", "all=-6dB"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("in.wav -> " + device.string()), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Gain[0]"), std::string::npos) << "the report, and only the report";
        struct stat status {};
        ASSERT_EQ(::stat(device.c_str(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode)) << device;
        EXPECT_EQ(status.st_rdev, makedev(1, 3)) << device;
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "null"}));
}

TEST_F(OutputsTest, TheNullDeviceTakesTheFormatsThatSeekBackToTheirHeaders)
{
    // A report alone, for inputs whose format cannot stream: /dev/null named, and standard output sent there.
    for (const auto& [type, name] : {std::pair{"aiff", "AIFF"}, {"w64", "W64"}, {"caf", "CAF"}}) {
        SCOPED_TRACE(type);
        const std::string input = std::string("in.") + type;
        shell("sox in.wav " + input);
        const auto named = shell("$HOST render " + input + " -o /dev/null");
        EXPECT_NE(named.out.find(std::string("written as ") + name + " pcm16"), std::string::npos) << named.out;
        const auto redirected = shell("$HOST render " + input + " -o - > /dev/null");
        EXPECT_NE(redirected.err.find(std::string("written as ") + name + " pcm16"), std::string::npos)
            << redirected.err;
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.aiff", "in.caf", "in.w64", "in.wav"}));
}

TEST_F(OutputsTest, AFifoIsWrittenForItsReaderAndStaysAFifo)
{
    // Longer than what the tool buffers before its first write (1 MiB), so that the stream's header goes out
    // before its end is known.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    shell("sox -D -n -r 48000 -c 2 -b 16 long.wav synth 8 sine 440 sine 660 gain -3");
    // The reader's end is open before the tool starts, and read until the tool has ended and nothing is
    // left (so that a tool that replaced the FIFO fails the test instead of leaving the reader waiting).
    const int fifo = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    std::atomic<bool> ended{false};
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const bool last = ended;
            const ssize_t got = ::read(fifo, buffer, sizeof buffer);
            if (got > 0) {
                received.insert(received.end(), buffer, buffer + got);
            } else if (last) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const auto result = runTool({"render", dir / "long.wav", "-o", dir / "fifo"});
    ended = true;
    reader.join();
    ::close(fifo);
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    // The stream says that its length is not known, as FFmpeg's do; sox reads all of it.
    ASSERT_GT(received.size(), 44u);
    const std::vector<std::uint8_t> unknownSizes = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
    EXPECT_EQ(std::vector<std::uint8_t>(received.begin(), received.begin() + 12), unknownSizes);
    writeBytes(dir / "received.wav", received);
    shell("sox -t wav received.wav -t wav copy.wav");
    const auto in = readAudio<short>(dir / "long.wav");
    const auto copy = readAudio<short>(dir / "copy.wav");
    ASSERT_EQ(copy.samples.size(), in.samples.size());
    EXPECT_EQ(copy.samples, in.samples);
}

TEST_F(OutputsTest, DevStdoutIsTheStandardOutputItNamesWithTheReportOnStandardError)
{
    // Standard output a pipe, and a file the shell opened.
    const auto piped = shell("$HOST render in.wav -o /dev/stdout --gain all=0.5 2>report.txt | cat > piped.wav");
    const auto redirected = shell("$HOST render in.wav -o /dev/stdout --gain all=0.5 2>report2.txt > redirected.wav");
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    expectHalved(dir / "piped.wav");
    expectHalved(dir / "redirected.wav");
    for (const char* report : {"report.txt", "report2.txt"}) {
        const auto bytes = fileBytes(dir / report);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("in.wav -> /dev/stdout"), std::string::npos) << text;
    }
}

TEST_F(OutputsTest, NoClobberRefusesAnExistingOutputAndWritesANewOne)
{
    writeBytes(dir / "old.wav", {'k', 'e', 'e', 'p'});
    fs::create_symlink("missing.wav", dir / "dangling.wav");
    for (const char* flag : {"-n", "--no-clobber"}) {
        for (const char* existing : {"old.wav", "dangling.wav"}) {
            const auto result = runTool({"render", dir / "in.wav", "-o", dir / existing, flag});
            EXPECT_EQ(result.status, 5) << flag << ' ' << existing;
            EXPECT_EQ(result.errLines().size(), 1u) << result.err;
            EXPECT_NE(result.err.find("exists (-n/--no-clobber"), std::string::npos) << result.err;
        }
        EXPECT_EQ(fileBytes(dir / "old.wav"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling.wav", "in.wav", "old.wav"}));
    const auto result = runTool({"render", dir / "in.wav", "-o", dir / "new.wav", "-n", "--gain", "all=0.5"});
    ASSERT_EQ(result.status, 0) << result.err;
    expectHalved(dir / "new.wav");
}

// ---- standard input and output ----------------------------------------------------------------------------

TEST_F(OutputsTest, TheFfmpegToSoxPipelineRendersFromStandardInputToStandardOutput)
{
    // 30 s: much more than the tool buffers, so that ffmpeg's stream and the tool's both have headers
    // that do not know their length.
    shell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=30 -ac 2 -f wav - "
          "| $HOST render - -o - --gain all=-6dB 2>report.txt | sox -t wav - out.flac");
    shell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=30 -ac 2 reference.wav");
    const auto reference = readAudio<double>(dir / "reference.wav");
    const auto out = readAudio<double>(dir / "out.flac");
    ASSERT_EQ(out.channels, 2);
    EXPECT_EQ(out.sampleRate, 44100);
    ASSERT_EQ(out.frames(), 30 * 44100);
    ASSERT_EQ(out.frames(), reference.frames());
    for (std::size_t s = 0; s < out.samples.size(); ++s) {
        ASSERT_NEAR(out.samples[s], kMinus6dB * reference.samples[s], 1.0 / 32768) << s;  // to 16 bits
    }
    const auto bytes = fileBytes(dir / "report.txt");
    const std::string report(bytes.begin(), bytes.end());
    EXPECT_NE(report.find("standard input -> standard output"), std::string::npos) << report;
    EXPECT_NE(report.find("1323000 frames"), std::string::npos) << report;
}

TEST_F(OutputsTest, AnExtensibleStreamFromFfmpegStreamsOnWithItsChannelLayout)
{
    // 5.1 in 24 bits: ffmpeg streams it with the extensible header, which the output keeps.
    shell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=20 -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' "
          "-c:a pcm_s24le -f wav - | $HOST render - -o - --gain all=-6dB 2>report.txt | cat > out.wav");
    shell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=20 -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' "
          "-c:a pcm_s24le reference.wav");
    shell("sox -t wav out.wav -b 24 decoded.wav 2>/dev/null; test -s decoded.wav");
    const auto reference = readAudio<double>(dir / "reference.wav");
    const auto out = readAudio<double>(dir / "decoded.wav");
    ASSERT_EQ(out.channels, 6);
    ASSERT_EQ(out.frames(), reference.frames());
    for (std::size_t s = 0; s < out.samples.size(); ++s) {
        ASSERT_NEAR(out.samples[s], kMinus6dB * reference.samples[s], 1.0 / (1 << 23)) << s;
    }
    const auto header = fileBytes(dir / "out.wav");
    ASSERT_GT(header.size(), 44u);
    EXPECT_EQ(std::string(header.begin() + 4, header.begin() + 8), "\xFF\xFF\xFF\xFF");
    std::uint16_t formatTag = 0;
    std::memcpy(&formatTag, header.data() + 20, 2);
    EXPECT_EQ(formatTag, 0xFFFE);  // WAVE_FORMAT_EXTENSIBLE
}

TEST_F(OutputsTest, StandardInputIsReadToItsEndWhateverItsHeaderSays)
{
    // sox's streamed header says 0x7FFFF000 bytes; a redirected file says its true length; the tool's
    // own stream says 0xFFFFFFFF.
    shell("sox -D -n -r 48000 -c 2 -b 16 -t wav - synth 7 sine 300 sine 500 | $HOST render - -o from-sox.wav");
    shell("sox -D -n -r 48000 -c 2 -b 16 long.wav synth 7 sine 300 sine 500");
    shell("$HOST render - -o from-file.wav < long.wav");
    shell("$HOST render long.wav -o - 2>/dev/null | $HOST render - -o from-tool.wav");
    const auto in = readAudio<short>(dir / "long.wav");
    for (const char* name : {"from-sox.wav", "from-file.wav", "from-tool.wav"}) {
        const auto out = readAudio<short>(dir / name);
        EXPECT_EQ(out.samples, in.samples) << name;
    }
    // A length not known beforehand: RF64 that became WAV at the end (with the extensible format chunk);
    // a known one: plain WAV.
    EXPECT_EQ(readAudio<short>(dir / "from-sox.wav").format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    EXPECT_EQ(readAudio<short>(dir / "from-file.wav").format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

TEST_F(OutputsTest, FormatsThatStreamReachSoxThroughAPipeAndTheOthersAreRefused)
{
    // Noise, so that even its FLAC is well over the 1 MiB the tool buffers before its first write.
    shell("sox -D -n -r 48000 -c 2 -b 16 long.wav synth 20 whitenoise sine 660 gain -3");
    const auto in = readAudio<short>(dir / "long.wav");
    for (const char* type : {"wav", "au", "flac"}) {
        SCOPED_TRACE(type);
        const std::string input = std::string("long.") + type;
        if (std::string(type) != "wav") shell("sox long.wav " + input);
        shell("$HOST render " + input + " -o - 2>/dev/null | sox -t " + type + " - -t wav streamed.wav");
        EXPECT_EQ(readAudio<short>(dir / "streamed.wav").samples, in.samples);
    }
    // Reals: no PEAK chunk, which a stream could not fill in at the end, and a fact chunk that does not
    // know the length either.
    shell("sox -D long.wav -e floating-point -b 32 float.wav");
    shell("$HOST render float.wav -o - 2>/dev/null | cat > float-stream.wav");
    const auto header = fileBytes(dir / "float-stream.wav");
    const std::string start(header.begin(), header.begin() + 100);
    EXPECT_EQ(start.find("PEAK"), std::string::npos);
    const auto fact = start.find("fact");
    ASSERT_NE(fact, std::string::npos);
    EXPECT_EQ(start.substr(fact + 8, 4), "\xFF\xFF\xFF\xFF");
    shell("sox -D -t wav float-stream.wav -e signed-integer -b 16 float-copy.wav");
    EXPECT_EQ(readAudio<short>(dir / "float-copy.wav").samples, in.samples);

    // Lossy streams: what a pipe receives decodes (by ffmpeg) to as many frames as the same render into a
    // file does.
    for (const char* type : {"ogg", "opus", "mp3"}) {
        SCOPED_TRACE(type);
        const std::string input = std::string("lossy.") + type;
        const std::string piped = std::string("piped.") + type, filed = std::string("file.") + type;
        shell("$HOST render long.wav -o " + input);
        shell("$HOST render " + input + " -o - 2>/dev/null | cat > " + piped);
        shell("$HOST render " + input + " -o " + filed);
        shell("ffmpeg -nostdin -v error -y -i " + piped + " piped.wav && ffmpeg -nostdin -v error -y -i " + filed +
              " filed.wav");
        const auto decoded = readAudio<short>(dir / "piped.wav");
        EXPECT_GT(decoded.frames(), 19 * 48000);
        EXPECT_EQ(decoded.frames(), readAudio<short>(dir / "filed.wav").frames());
    }

    // Each named as what it is (NIST SPHERE files share the extension .wav in libsndfile's list).
    for (const auto& [type, name] : {std::pair{"aiff", "AIFF"}, {"caf", "CAF"}, {"w64", "W64"}, {"sph", "NIST SPHERE"}}) {
        SCOPED_TRACE(type);
        const std::string input = std::string("long.") + type;
        shell("sox long.wav " + input);
        const auto result = runShell("$HOST render " + input + " -o - | wc -c", dir.path());
        EXPECT_EQ(result.status, 5) << result.err;
        EXPECT_NE(result.err.find(std::string("cannot write ") + name +
                                  " to standard output: it must seek back to its header"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "0\n") << "nothing is written";
    }
}

TEST_F(OutputsTest, Rf64FilesFromFfmpegAreRead)
{
    shell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=2 -ac 2 -rf64 always -c:a pcm_s16le rf64.wav");
    shell("ffmpeg -nostdin -loglevel error -i rf64.wav -c:a pcm_s16le plain.wav");
    const auto result = runTool({"render", dir / "rf64.wav", "-o", dir / "out.wav", "--gain", "all=-1"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto plain = readAudio<short>(dir / "plain.wav");
    const auto out = readAudio<short>(dir / "out.wav");
    ASSERT_EQ(out.samples.size(), plain.samples.size());
    for (std::size_t s = 0; s < out.samples.size(); ++s) {
        ASSERT_EQ(out.samples[s], std::max<int>(-plain.samples[s], -32768)) << s;  // inverted (clipped at -32768)
    }
}

TEST_F(OutputsTest, WhatLibsndfileMisreadsFromAPipeIsRefusedThereAndReadFromARedirectedFile)
{
    // ffmpeg's RF64 (with its LIST chunk) comes out of a pipe shifted by some bytes and short, a CAF file with
    // no samples at all, and FLAC does not open: each refused with what to do instead, and nothing written.
    shell("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=2 -ac 2 -rf64 always -c:a pcm_s16le rf64.wav");
    shell("ffmpeg -nostdin -loglevel error -i rf64.wav -c:a pcm_s16le plain.wav");
    shell("sox plain.wav in.caf && sox plain.wav in.flac");
    const auto plain = readAudio<short>(dir / "plain.wav");
    const struct {
        const char* file;
        std::string refusal;  // after the input's name
    } cases[] = {
        {"rf64.wav", ": RF64 cannot be read from a pipe (libsndfile opens it, but its samples would start at the "
                     "wrong byte): give the file itself, or redirect it (< FILE)"},
        {"in.caf", ": CAF cannot be read from a pipe"},
        {"in.flac", ": not a readable audio file (Error : flac decoder lost sync.); from a pipe libsndfile cannot "
                    "read FLAC, VOC or XI among others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Standard input a pipe, and a FIFO as the input's path (a shell's process substitution).
        for (const std::string& render : {std::string("cat ") + c.file + " | $HOST render - -o out.wav --gain all=-1",
                                          std::string("$HOST render <(cat ") + c.file + ") -o out.wav --gain all=-1"}) {
            const auto piped = runShell(render, dir.path());
            EXPECT_EQ(piped.status, 4) << render;
            ASSERT_EQ(piped.errLines().size(), 1u) << piped.err;
            EXPECT_NE(piped.err.find(c.refusal.substr(c.refusal.find(':'))), std::string::npos) << piped.err;
            EXPECT_FALSE(fs::exists(dir / "out.wav"));
        }

        shell(std::string("$HOST render - -o redirected.wav --gain all=-1 < ") + c.file);
        const auto out = readAudio<short>(dir / "redirected.wav");
        ASSERT_EQ(out.samples.size(), plain.samples.size());
        for (std::size_t s = 0; s < out.samples.size(); ++s) {
            ASSERT_EQ(out.samples[s], std::max<int>(-plain.samples[s], -32768)) << s;
        }
    }
    // What it reads from a pipe as from a file: WAV of every header, W64, AIFF and AU among them.
    for (const char* type : {"w64", "aiff", "au"}) {
        SCOPED_TRACE(type);
        const std::string input = std::string("in.") + type;
        shell("sox plain.wav " + input + " && cat " + input + " | $HOST render - -o piped.wav --gain all=-1");
        EXPECT_EQ(readAudio<short>(dir / "piped.wav").samples, readAudio<short>(dir / "redirected.wav").samples);
    }
}

TEST_F(OutputsTest, AFifoAsTheInputIsReadOnceFromItsFirstByte)
{
    // Nothing may open the path before the render does, nor read its header again after: a FIFO gives its
    // bytes once. A shell's process substitution, and a named FIFO whose writer starts before the tool.
    const auto substituted = shell("$HOST render <(cat in.wav) -o substituted.wav --gain all=0.5");
    EXPECT_NE(substituted.out.find("48000 frames"), std::string::npos) << substituted.out;
    expectHalved(dir / "substituted.wav");
    shell("mkfifo named.fifo && { cat in.wav > named.fifo & } && $HOST render named.fifo -o named.wav --gain all=0.5");
    expectHalved(dir / "named.wav");
}

TEST_F(OutputsTest, AnAiffOrAuOutputPast4GiBIsRefusedBeforeAnythingIsWritten)
{
    // 8.4 million frames to 64 outputs of 64-bit reals: 4.3 GB, beyond the 32-bit sizes of AIFF and AU.
    shell("sox -n -r 48000 -c 1 -b 8 in8.wav synth 175 sine 440");
    for (const char* name : {"out.aiff", "out.au"}) {
        const auto result = runTool({"render", dir / "in8.wav", "-o", dir / name, "--repeat", "64", "--subtype",
                                     "double"});
        EXPECT_EQ(result.status, 5) << name;
        ASSERT_EQ(result.errLines().size(), 1u) << result.err;
        EXPECT_NE(result.err.find("holds at most 4 GiB of samples and this output takes 4.0 GiB"), std::string::npos)
            << result.err;
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.wav", "in8.wav"}));
}

}  // namespace
}  // namespace vorlanix::cli
