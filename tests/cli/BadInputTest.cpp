// Bad input: every case is a one-line error on standard error and a non-zero status, leaves no output or
// temporary file behind and leaves the inputs as they were (compared by hash). A corpus of damaged files
// is generated here from valid ones; outputs on a read-only place and on a full one; renders interrupted
// by a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "CliSupport.h"

namespace vorlanix::cli {
namespace {

// A valid file, a damaged one, and a fixture that checks that a failing run changed nothing.
class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<short> samples;
        for (int j = 0; j < 2000; ++j) samples.insert(samples.end(), {static_cast<short>(j * 7), static_cast<short>(-j)});
        writeAudio(dir / "good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, samples);
    }

    // Hashes of every file in the directory, to compare after a run.
    std::map<std::string, std::uint64_t> snapshot() const
    {
        std::map<std::string, std::uint64_t> hashes;
        for (const auto& name : dir.names()) {
            if (fs::is_regular_file(dir / name)) hashes[name] = fileHash(dir / name);
            else hashes[name] = 0;
        }
        return hashes;
    }

    // Runs the tool and checks a clean failure: the status, one "error: " line holding `phrase`, and the
    // directory exactly as before (no output, no temporary file, inputs untouched).
    void expectCleanFailure(const std::vector<std::string>& arguments, int status, const std::string& phrase,
                            const RunOptions& options = {})
    {
        const auto before = snapshot();
        const auto result = runTool(arguments, options);
        std::string shown;
        for (const auto& argument : arguments) shown += argument + ' ';
        EXPECT_EQ(result.status, status) << shown << '\n' << result.err;
        ASSERT_EQ(result.errLines().size(), 1u) << shown << '\n' << result.err;
        EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(phrase), std::string::npos) << shown << "\nexpected: " << phrase << "\ngot: "
                                                             << result.err;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(snapshot(), before) << shown;
    }

    ScratchDirectory dir;
};

TEST_F(BadInputTest, InputsThatCannotBeRendered)
{
    writeBytes(dir / "text.wav", std::vector<std::uint8_t>(100, 'x'));
    const auto good = fileBytes(dir / "good.wav");
    writeBytes(dir / "header.wav", std::vector<std::uint8_t>(good.begin(), good.begin() + 30));
    writeAudio(dir / "wide.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 65, std::vector<short>(65 * 10, 1));
    fs::create_directory(dir / "folder.wav");
    const auto out = (dir / "out.wav").string();

    expectCleanFailure({"render", dir / "missing.wav", "-o", out}, 4, "missing.wav: cannot open");
    expectCleanFailure({"render", dir / "text.wav", "-o", out}, 4, "text.wav: not a readable audio file");
    expectCleanFailure({"render", dir / "header.wav", "-o", out}, 4, "header.wav: not a readable audio file");
    expectCleanFailure({"render", dir / "wide.wav", "-o", out}, 4, "65 channels; the effect takes at most 64");
    expectCleanFailure({"render", dir / "folder.wav", "-o", out}, 4, "is a directory");
}

TEST_F(BadInputTest, SettingsThatDoNotFitTheCommandOrTheFile)
{
    const auto in = (dir / "good.wav").string();
    const auto out = (dir / "out.wav").string();
    expectCleanFailure({"render", in, "-o", out, "--gain", "2=0.5"}, 2, "--gain 2=0.5: " + in + " has 2 channels (0 to 1)");
    expectCleanFailure({"render", in, "-o", out, "--gain", "0=loud"}, 2, "--gain 0=loud: value 'loud'");
    expectCleanFailure({"render", in, "-o", out, "--gain", "left=1"}, 2, "channel 'left'");
    expectCleanFailure({"render", in, "-o", out, "--gain", "0"}, 2, "expected CH=VALUE");
    // Decimal numbers only: no hexadecimal, infinity or NaN, no spaces; and within the range the effect
    // registers for the gain's value.
    for (const char* value : {"0x10", "nan", "inf", "-infdB", " 1", "1e", ".", "1.5.2", "--1", "0.5dBdB"}) {
        expectCleanFailure({"render", in, "-o", out, "--gain", std::string("0=") + value}, 2,
                           std::string("value '") + value + "' is neither a decimal factor");
    }
    expectCleanFailure({"render", in, "-o", out, "--gain", "0=1e999"}, 2, "finite");
    for (const char* value : {"3e9", "-2147483648", "2147483648dB"}) {
        expectCleanFailure({"render", in, "-o", out, "--gain", std::string("all=") + value}, 2,
                           "outside the range of Gain Channel Value, -2147483647 to 2147483647");
    }
    expectCleanFailure({"render", in, "-o", out, "--block", "16385"}, 2, "not in range 1 to 16384");
    expectCleanFailure({"info", "--block", "16385"}, 2, "not in range 1 to 16384");
    // One CH=VALUE per --gain: a second word is an input, and with two inputs -o is wrong.
    expectCleanFailure({"render", "--gain", "0=0.5", "1=0.5", in, "-o", out}, 2, "use -d DIR");
    expectCleanFailure({"render", in, "-o", out, "--couple", "5"}, 2, "--couple 5: " + in + " has 2 channels");
    expectCleanFailure({"render", in, "-o", out, "--pins", "int12"}, 2, "--pins");
    expectCleanFailure({"render", in, "-o", out, "--block", "0"}, 2, "--block");
    expectCleanFailure({"render", in, "-o", out, "--loud"}, 2, "--loud");
    expectCleanFailure({"render", in}, 2, "exactly one of -o OUT");
    expectCleanFailure({"render", in, in, "-o", out}, 2, "use -d DIR");
    // A command that is none is named with the commands there are, whatever follows it.
    for (const auto& line : std::vector<std::vector<std::string>>{
             {"frobnicate"}, {"rendr", in, "-o", out}, {"batch", "--help"}, {"--trace", "--module", "x.so", "batch"}}) {
        expectCleanFailure(line, 2, "unknown command '" + line[line[0] == "--trace" ? 3 : 0] +
                                        "' (commands: demo, render, info, ");
    }
}

TEST_F(BadInputTest, OutputsThatCannotBeWrittenOrNameAnInput)
{
    const auto in = (dir / "good.wav").string();
    ASSERT_EQ(::link(in.c_str(), (dir / "link.wav").c_str()), 0);
    expectCleanFailure({"render", in, "-o", in}, 5, "is the input");
    expectCleanFailure({"render", in, "-o", dir.path() / "." / "good.wav"}, 5, "is the input");
    expectCleanFailure({"render", in, "-o", dir / "link.wav"}, 5, "is the input");
    expectCleanFailure({"render", in, "-d", dir.path()}, 5, "is the input");
    expectCleanFailure({"render", in, "-o", dir / "missing" / "out.wav"}, 5, "cannot write");
    expectCleanFailure({"render", in, "-d", dir / "missing"}, 5, "does not exist");
    expectCleanFailure({"render", in, "-d", in}, 5, "-d " + in + ": not a directory; -d names a directory");
    fs::create_directory(dir / "folder");
    expectCleanFailure({"render", in, "-o", dir / "folder"}, 5, "is a directory; -o names a file");
    expectCleanFailure({"render", in, "-o", (dir / "folder").string() + "/"}, 5, "is a directory; -o names a file");
    expectCleanFailure({"render", in, "-o", (dir / "new").string() + "/"}, 5, "ends in '/' but is no directory");
    expectCleanFailure({"render", "-", "-d", dir / "folder"}, 2, "standard input (-) has no name");
    expectCleanFailure({"render", in, "-o", dir / "out.flac", "--repeat", "8"}, 5,
                       "FLAC does not take 16 channels");
    // A read-only place: /proc takes no new files, not even from root.
    expectCleanFailure({"render", in, "-o", "/proc/vorlanix-out.wav"}, 5, "cannot write /proc/vorlanix-out.wav");
    EXPECT_FALSE(fs::exists("/proc/vorlanix-out.wav"));
}

// What file permissions protect, through a user whom they stop: the tool runs as nobody where the test runs
// as root. Every refusal leaves the protected file as it was.
class PermissionTest : public BadInputTest {
protected:
    void SetUp() override
    {
        if (const auto why = whyNoUnprivilegedRun()) GTEST_SKIP() << *why;
        BadInputTest::SetUp();
        dir.shareWithEveryone();
        asUser.unprivileged = true;
    }

    // A file of the user nobody (or of this user), as its owner left it, with `mode`.
    void ownedFile(const fs::path& path, mode_t mode) const
    {
        fs::copy_file(dir / "good.wav", path, fs::copy_options::overwrite_existing);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    RunOptions asUser;
};

TEST_F(PermissionTest, AWriteProtectedOutputIsRefusedAndKeptWhateverNamesIt)
{
    fs::create_directory(dir / "masters");
    ::chmod((dir / "masters").c_str(), 0777);
    ownedFile(dir / "masters" / "master.wav", 0444);  // chmod 444 master.wav, by its owner
    fs::create_symlink(dir / "masters" / "master.wav", dir / "link.wav");
    fs::create_directory(dir / "out");
    ::chmod((dir / "out").c_str(), 0777);
    ownedFile(dir / "out" / "good.wav", 0444);
    const std::uint64_t master = fileHash(dir / "masters" / "master.wav");
    const std::uint64_t protectedOutput = fileHash(dir / "out" / "good.wav");

    const struct {
        const char* how;
        std::vector<std::string> arguments;
        fs::path named;
    } cases[] = {
        {"-o", {"render", dir / "good.wav", "-o", dir / "masters" / "master.wav"}, dir / "masters" / "master.wav"},
        {"a symbolic link", {"render", dir / "good.wav", "-o", dir / "link.wav"}, dir / "link.wav"},
        {"-d", {"render", dir / "good.wav", "-d", dir / "out"}, dir / "out" / "good.wav"},
        {"-d --jobs 2", {"render", dir / "good.wav", "-d", dir / "out", "--jobs", "2"}, dir / "out" / "good.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        expectCleanFailure(c.arguments, 5, "cannot write " + c.named.string() + ": it is write-protected", asUser);
        EXPECT_EQ(fileHash(dir / "masters" / "master.wav"), master);
        EXPECT_EQ(fileHash(dir / "out" / "good.wav"), protectedOutput);
        EXPECT_EQ(fs::directory_iterator(dir / "masters")->path().filename(), "master.wav");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    }
    // Where the owner allows writing again, the same user replaces it.
    ASSERT_EQ(::chmod((dir / "masters" / "master.wav").c_str(), 0644), 0);
    const auto result = runTool({"render", dir / "good.wav", "-o", dir / "link.wav", "--gain", "all=0.5"}, asUser);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(fileHash(dir / "masters" / "master.wav"), master);
}

TEST_F(PermissionTest, ADirectoryWithoutWritePermissionIsNamedAsWhatStopsTheOutput)
{
    // Its files may be writable: the temporary file that replaces one cannot be made there.
    fs::create_directory(dir / "locked");
    ownedFile(dir / "locked" / "writable.wav", 0666);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    const std::uint64_t writable = fileHash(dir / "locked" / "writable.wav");
    const std::string named = "cannot make a temporary file in the directory " + (dir / "locked").string() +
                              " (Permission denied)";
    expectCleanFailure({"render", dir / "good.wav", "-o", dir / "locked" / "out.wav"}, 5, named, asUser);
    expectCleanFailure({"render", dir / "good.wav", "-o", dir / "locked" / "writable.wav"}, 5, named, asUser);
    EXPECT_EQ(fileHash(dir / "locked" / "writable.wav"), writable);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "locked"), fs::directory_iterator()), 1);
    ::chmod((dir / "locked").c_str(), 0755);
}

TEST_F(BadInputTest, AnyNameTheFileSystemTakesIsAnOutputName)
{
    // NAME_MAX bytes, the longest a name can be, and one byte more, which the file system refuses.
    const std::string longest = std::string(255 - 4, 'n') + ".wav";
    const auto result = runTool({"render", dir / "good.wav", "-o", dir / longest});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readAudio<short>(dir / longest).samples, readAudio<short>(dir / "good.wav").samples);
    fs::remove(dir / longest);
    expectCleanFailure({"render", dir / "good.wav", "-o", dir / ("n" + longest)}, 5, "File name too long");
}

TEST_F(BadInputTest, AFullPlaceFailsTheWriteAndLeavesNoPartialFile)
{
    // RLIMIT_FSIZE makes writes beyond 64 KiB fail with EFBIG part-way through, as a full disk does: for
    // the smaller file when what is buffered goes out at the end, for the larger one while the render
    // is still writing (on the sink's writing thread, on a machine of two or more processors).
    for (const std::size_t frames : {200'000, 3'000'000}) {
        SCOPED_TRACE(frames);
        writeAudio(dir / "big.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>(2 * frames, 1234));
        RunOptions options;
        options.fileSizeLimit = 64 * 1024;
        expectCleanFailure({"render", dir / "big.wav", "-o", dir / "out.wav"}, 5,
                           "cannot write " + (dir / "out.wav").string() + ": System error : File too large.", options);
    }
}

TEST_F(BadInputTest, ABadFileAmongSeveralFailsAloneAndTheOthersAreWritten)
{
    writeBytes(dir / "text.wav", std::vector<std::uint8_t>(100, 'x'));
    fs::create_directory(dir / "out");
    const auto result = runTool({"render", dir / "good.wav", dir / "text.wav", "-d", dir / "out", "--jobs", "2"});
    EXPECT_EQ(result.status, 4);
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find("text.wav: not a readable audio file"), std::string::npos) << result.err;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir / "out")) written.push_back(entry.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{"good.wav"});
}

TEST_F(BadInputTest, AClosedStandardOutputDoesNotCutARenderShortButFailsItsReport)
{
    // The trace goes to standard output while the temporary file is open; nobody reads it. The output is
    // written all the same, and the run fails for the report it could not write, as GNU tools fail.
    RunOptions options;
    options.closedStandardOutput = true;
    const auto result = runTool({"--trace", "render", dir / "good.wav", "-o", dir / "out.wav"}, options);
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_EQ(result.err, "error: cannot write the report to standard output: Broken pipe\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"good.wav", "out.wav"}));
    EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, readAudio<short>(dir / "good.wav").samples);
}

TEST_F(BadInputTest, AFullStandardOutputFailsEveryCommandWithOneLine)
{
    const std::string host = quoted(toolPath()) + " --module " + quoted(modulePath());
    const struct {
        const char* command;
        const char* said;
    } cases[] = {
        {" render good.wav -o out.wav", "error: cannot write the report to standard output: No space left on device\n"},
        {" info", "error: cannot write to standard output: No space left on device\n"},
        {" --version", "error: cannot write to standard output: No space left on device\n"},
        {" render --help", "error: cannot write to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult result = runShell(host + c.command + " >/dev/full", dir.path());
        EXPECT_EQ(result.status, 5);
        EXPECT_EQ(result.err, c.said);
    }
    EXPECT_EQ(readAudio<short>(dir / "out.wav").samples, readAudio<short>(dir / "good.wav").samples);
}

// ---- a corpus of damaged files --------------------------------------------------------------------------

void putLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Damaged {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool mustFail;   // damage that no reading can hide; the others may still be a readable file
    // Holds fewer frames than its header promises: rendered with a warning (unknown for random damage).
    std::optional<bool> cutShort = false;
};

std::vector<Damaged> corpus(const std::vector<std::uint8_t>& good)
{
    std::vector<Damaged> files;
    // Cut anywhere: in the RIFF header, in the fmt chunk, at the data header, in the samples.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{8}, std::size_t{11},
                                     std::size_t{12}, std::size_t{16}, std::size_t{20}, std::size_t{35},
                                     std::size_t{36}, std::size_t{40}, std::size_t{43}, std::size_t{44},
                                     std::size_t{45}, std::size_t{1000}, good.size() / 2, good.size() - 1}) {
        // Cut before the data chunk: not a file libsndfile opens; cut in its header or among the samples: what
        // is left is rendered (nothing at all, at the start of the samples).
        files.push_back({"cut-" + std::to_string(length), {good.begin(), good.begin() + static_cast<long>(length)},
                         length <= 40, length >= 44});
    }
    // Wrong chunk sizes: RIFF at offset 4, fmt at 16, data at 40.
    const struct {
        const char* chunk;
        std::size_t offset;
        std::uint32_t value;
        bool mustFail;
        bool cutShort;
    } sizes[] = {
        {"riff", 4, 0, false, false},          {"riff", 4, 8, false, false},
        {"riff", 4, 0x7FFFFFFF, false, false}, {"riff", 4, 0xFFFFFFFF, false, false},
        {"fmt", 16, 0, true, false},           {"fmt", 16, 14, false, false},
        {"fmt", 16, 1000, true, false},        {"fmt", 16, 0xFFFFFFFF, true, false},
        {"data", 40, 1, false, false},         {"data", 40, 100000, false, true},
        {"data", 40, 0x7FFFFFFF, false, true}, {"data", 40, 0xFFFFFFFF, false, false},  // streamed: size unknown
    };
    for (const auto& size : sizes) {
        Damaged file{std::string(size.chunk) + "-size-" + std::to_string(size.value), good, size.mustFail,
                     size.cutShort};
        putLittleEndian(file.bytes, size.offset, size.value);
        files.push_back(std::move(file));
    }
    // Random bytes: whole files of them, and random bytes over the header of a valid file.
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const std::size_t length : {std::size_t{3}, std::size_t{44}, std::size_t{512}, std::size_t{8000}}) {
        Damaged file{"random-" + std::to_string(length), std::vector<std::uint8_t>(length), true};
        for (auto& b : file.bytes) b = static_cast<std::uint8_t>(byte(random));
        files.push_back(std::move(file));
    }
    std::uniform_int_distribution<std::size_t> headerOffset(0, 43);
    for (int seed = 0; seed < 16; ++seed) {
        Damaged file{"header-noise-" + std::to_string(seed), good, false, std::nullopt};
        for (int n = 0; n < 1 + seed % 4; ++n) file.bytes[headerOffset(random)] = static_cast<std::uint8_t>(byte(random));
        files.push_back(std::move(file));
    }
    return files;
}

TEST_F(BadInputTest, DamagedFilesAreAClearErrorOrARenderOfWhatTheyHoldNeverAPartialOutput)
{
    const auto files = corpus(fileBytes(dir / "good.wav"));
    int refused = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const auto input = dir / (file.name + ".wav");
        writeBytes(input, file.bytes);
        const std::uint64_t hash = fileHash(input);
        const auto output = dir / "out.wav";
        const auto result = runTool({"render", input, "-o", output, "--gain", "all=0.5"});
        EXPECT_EQ(fileHash(input), hash);
        if (result.status == 0) {
            EXPECT_FALSE(file.mustFail) << "rendered a file that cannot be whole";
            // Whatever was rendered is complete: it reads back with all the frames that the input holds.
            SF_INFO info{};
            SNDFILE* in = sf_open(input.c_str(), SFM_READ, &info);
            ASSERT_NE(in, nullptr);
            sf_close(in);
            const auto out = readAudio<short>(output);
            EXPECT_EQ(out.frames(), info.frames);
            const bool warned = result.err.find("warning: " + input.string() + ": truncated: the header promises ") !=
                                std::string::npos;
            if (file.cutShort) {
                EXPECT_EQ(warned, *file.cutShort) << result.err;
            }
            fs::remove(output);
        } else {
            ++refused;
            EXPECT_EQ(result.status, 4) << result.err;
            ASSERT_EQ(result.errLines().size(), 1u) << result.err;
            EXPECT_EQ(result.err.rfind("error: " + input.string() + ": ", 0), 0u) << result.err;
        }
        fs::remove(input);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"good.wav"}) << "left behind after " << file.name;
    }
    EXPECT_GT(refused, static_cast<int>(files.size()) / 3);
}

// ---- interruption -------------------------------------------------------------------------------------------

class InterruptTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptTest, ASignalDuringARenderRemovesTheUnfinishedOutput)
{
    const int signal = GetParam();
    ScratchDirectory dir;
    ScratchDirectory logs;
    // Long enough that a render block by block of one sample is still running when the signal comes.
    writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(4'000'000, 100));
    const std::uint64_t hash = fileHash(dir / "long.wav");

    const pid_t child = startTool({"render", dir / "long.wav", "-o", dir / "out.wav", "--block", "1"},
                                  logs / "out", logs / "err");
    // Wait until the render writes its temporary file, then interrupt it.
    bool writing = false;
    for (int attempt = 0; attempt < 1000 && !writing; ++attempt) {
        for (const auto& name : dir.names()) writing = writing || name.rfind(".vorlanix-", 0) == 0;
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing) << "the render did not start";
    ::kill(child, signal);
    const int status = waitFor(child);

    EXPECT_EQ(status, 128 + signal);
    const auto err = fileBytes(logs / "err");
    const std::string message(err.begin(), err.end());
    EXPECT_EQ(message, std::string("error: interrupted by SIG") + sigabbrev_np(signal) +
                           "; unfinished outputs were removed\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"long.wav"});
    EXPECT_EQ(fileHash(dir / "long.wav"), hash);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

}  // namespace
}  // namespace vorlanix::cli
