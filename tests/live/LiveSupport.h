// A JACK server of the test's own, test clients that play and record on it, and vorlanix-host live run as
// a user runs it, with its standard input and output as pipes.
#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlanix::livetest {

namespace fs = std::filesystem;

// `jackd --no-realtime -d dummy` under a name of its own (so that tests run side by side), for as long as
// it lives; JACK_DEFAULT_SERVER names it for this process and the programs it starts.
class JackServer {
public:
    explicit JackServer(int period = 256, int rate = 48000);
    ~JackServer();  // stops it (SIGTERM, then SIGKILL) unless it was killed
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    void kill();  // SIGKILL, as a crash ends it
    pid_t pid() const { return pid_; }

private:
    void start(int period, int rate);
    std::filesystem::path logPath() const;  // what jackd says

    std::string name_;
    pid_t pid_ = -1;
    int nameLock_ = -1;  // the lock on the name, held while the server lives
};

// A client of the test server: output ports that play a signal (one per channel, the same length) from the
// period after play() and then silence, input ports that record every period from activation; a client
// may stall its own process callback every few periods, to make the server miss its deadline.
class TestClient {
public:
    struct Options {
        std::string name = "tester";
        std::vector<std::vector<float>> play;  // one signal per output port "out_N"
        int recordPorts = 0;                   // input ports "in_N"
        std::size_t recordFrames = 0;          // frames each records at most
        int stallEvery = 0;                    // 0: never; else every N-th period sleeps stallMilliseconds
        int stallMilliseconds = 0;
    };
    explicit TestClient(Options options);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    jack_client_t* client() const { return client_; }
    std::string outputName(int index) const;  // "tester:out_N"
    std::string inputName(int index) const;
    void connect(const std::string& source, const std::string& target);

    void play() { playing_.store(true); }
    bool finishedPlaying() const { return played_.load() >= length_; }
    std::size_t recorded() const { return recorded_.load(); }
    // What input port `index` recorded (call once the recording has stopped or while it runs on).
    std::vector<float> recording(int index) const;
    void stopRecording() { recording_.store(false); }
    // Where the recording stood when the server reported each xrun to this client (the first few). The
    // report comes on another thread, a little after the late period.
    std::vector<std::size_t> xrunPositions() const;

private:
    static int process(jack_nframes_t frames, void* self);
    static int onXrun(void* self);

    Options options_;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> outputs_, inputs_;
    std::vector<std::vector<float>> recordings_;
    std::size_t length_ = 0;
    std::atomic<bool> playing_{false}, recording_{true};
    std::atomic<std::size_t> played_{0}, recorded_{0};
    std::uint64_t periods_ = 0;
    static constexpr std::size_t kMaxXruns = 256;
    std::atomic<std::size_t> xrunPositions_[kMaxXruns];
    std::atomic<std::size_t> xruns_{0};
};

// Waits until `port` exists on the server (true), or gives up after `limit`.
bool waitForPort(jack_client_t* client, const std::string& port,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// vorlanix-host live with its standard input and output as pipes; standard error goes to a file.
class LiveTool {
public:
    LiveTool(const std::vector<std::string>& arguments, const fs::path& errorFile);
    ~LiveTool();  // kills the tool if it still runs
    LiveTool(const LiveTool&) = delete;
    LiveTool& operator=(const LiveTool&) = delete;

    // Sends one line and returns the one line that answers it (empty if none comes within `limit`).
    std::string ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    void send(const std::string& text);  // without waiting for an answer
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    void signal(int number);
    void closeInput();
    // The exit status (128 + signal if killed), or nothing if it has not ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::vector<std::string> errorLines() const;

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string pending_;
    fs::path errorFile_;
    std::optional<int> status_;
};

// An OSC client on 127.0.0.1: sends a message to the tool's port and waits for the one reply.
class OscClient {
public:
    explicit OscClient(int port);  // the tool's port
    ~OscClient();
    OscClient(const OscClient&) = delete;
    OscClient& operator=(const OscClient&) = delete;

    // Sends `path` with the arguments `types` ("is": an int32 and a string, "i", "T", "f", ...) taken in turn
    // from `ints`, `strings` and `reals`, and returns the string of the reply (empty if none comes).
    std::string ask(const std::string& path, const std::string& types, const std::vector<int>& ints = {},
                    const std::vector<std::string>& strings = {}, const std::vector<double>& reals = {});
    std::string askRaw(const std::string& bytes);  // a datagram as it is

private:
    std::string awaitReply();
    int socket_ = -1;
    int port_ = 0;
};

// The tool's OSC port, from the first line it writes.
int oscPort(const std::vector<std::string>& errorLines);

// The frames of a test signal, never zero and different on every channel: a sine plus an offset and a
// small ramp, except on the clock channel, which carries each frame's own number: (frame + 1) / 65536,
// exact in 32-bit reals. Played at unity gain, the clock tells which input frame every recorded frame
// came from, whatever the server did in between (a late client, a period played twice).
constexpr int kClockChannel = 1;
std::vector<float> testSignal(std::size_t frames, int channel);
inline float clockSample(std::size_t frame) { return static_cast<float>(static_cast<double>(frame + 1) / 65536.0); }
// The frame number a clock sample carries, or nothing for silence or a sample that is not one.
std::optional<std::size_t> clockFrame(float sample);

}  // namespace vorlanix::livetest
