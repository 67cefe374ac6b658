/*
 * Runs a JACK server with the dummy driver and the live tool as child processes, and gives tests a
 * JACK client and an OSC client to drive them. A JackServer must exist first: it puts its name in
 * the environment, where later JACK clients and the forked tool find it. TestClient's process
 * callback plays and records on JACK's thread and shares its positions with the test through
 * atomics. LiveTool speaks to its child through pipes and sends the child's error output to a
 * file, in which oscPort finds the port an OscClient needs. The signal functions at the end make
 * samples that can be traced back to their frame.
 */
#include "LiveSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorlanix::livetest {

namespace {

using Clock = std::chrono::steady_clock;

// Swallows JACK's messages, since start opens probes again and again until the server answers and
// the failed ones would fill the test's output.
void quiet(const char*) {}

jack_client_t* openClient(const std::string& name)
{
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    // A failed open must not start a server of its own, and a name already taken must fail instead
    // of being altered, because outputName and inputName build port names from the name asked for.
    return jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
}

// A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, number 9, gives
// 137.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

// JACK keeps at most eight servers on a machine, in a registry whose entry of a server that died is
// reclaimed only by a server of the same name. So the tests take their names from a small pool, each held
// by a lock on a file while its server lives, and start their servers one at a time (servers that start at
// the same moment contend for the registry, and some then end at once).
constexpr int kServerNames = 6;

// Returns a descriptor that holds the lock until it is closed, or -1 if another holder has it and
// wait is false. The close-on-exec flag matters: a lock belongs to the open file that a forked
// child shares, so without it a started program would keep the lock after the test closed its own
// descriptor.
int lockFile(const std::string& name, bool wait)
{
    const auto path = std::filesystem::temp_directory_path() / ("vorlanix-" + name + ".lock");
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) throw std::runtime_error("cannot open " + path.string());
    if (::flock(descriptor, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return descriptor;
    ::close(descriptor);
    return -1;
}

JackServer::JackServer(int period, int rate)
{
    // Held until the server answers, so other tests' starts queue here. The 60 s below begin once
    // this lock is taken and cover both the search for a name and the start attempts.
    const int starting = lockFile("jackd-start", true);
    const auto until = Clock::now() + std::chrono::seconds(60);
    try {
        while (nameLock_ < 0) {
            // Takes the first free name; if all are in use, the outer loop tries them again after
            // a pause.
            for (int slot = 0; slot < kServerNames && nameLock_ < 0; ++slot) {
                nameLock_ = lockFile("jackd-" + std::to_string(slot), false);
                if (nameLock_ >= 0) name_ = "vorlanix-test-" + std::to_string(slot);
            }
            if (nameLock_ < 0) {
                if (Clock::now() > until) throw std::runtime_error("no JACK server name free for 60 s");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        for (;;) {
            try {
                start(period, rate);
                break;
            } catch (const std::exception&) {
                if (Clock::now() > until) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so both locks must be
        // given up here.
        if (nameLock_ >= 0) ::close(nameLock_);
        ::close(starting);
        throw;
    }
    ::close(starting);
}

std::filesystem::path JackServer::logPath() const
{
    return std::filesystem::temp_directory_path() / (name_ + ".log");
}

// Forks the server and returns once a client can open on it. Throws if the child ends early, with
// its log in the message, or if 10 s pass.
void JackServer::start(int period, int rate)
{
    const std::string periodText = std::to_string(period), rateText = std::to_string(rate);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(nothing, STDIN_FILENO);
        // Truncated at each attempt, so the log tells of the latest one.
        const int log = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execlp("jackd", "jackd", "--no-realtime", "-n", name_.c_str(), "-d", "dummy", "-r", rateText.c_str(), "-p",
                 periodText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready once a client can open on it.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (jack_client_t* probe = openClient("probe")) {
            jack_client_close(probe);
            return;
        }
        int raw = 0;
        // Looked at after each failed probe, so a server that ended at once is reported without
        // waiting out the 10 s.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            // The child has been reaped, so its number must not be signalled or waited for again.
            pid_ = -1;
            std::ifstream in(logPath());
            std::string said, line;
            while (std::getline(in, line)) said += line + " | ";
            throw std::runtime_error("jackd ended at once (status " + std::to_string(statusOf(raw)) + "): " + said);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("jackd " + name_ + " did not start within 10 s");
}

JackServer::~JackServer()
{
    // Asks with SIGTERM, allows 5 s, then kills. The child is reaped either way.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(5);
        int raw = 0;
        while (::waitpid(pid_, &raw, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::unsetenv("JACK_DEFAULT_SERVER");
    // Released last, so no other test takes the name while this server still runs.
    if (nameLock_ >= 0) ::close(nameLock_);
}

// Ends the server abruptly and returns after it is gone. With pid_ at -1, a second call and the
// destructor's shutdown do nothing, but the name stays locked until destruction.
void JackServer::kill()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
}

TestClient::TestClient(Options options) : options_(std::move(options))
{
    client_ = openClient(options_.name);
    if (client_ == nullptr) throw std::runtime_error("cannot open the test client " + options_.name);
    // Ports and recording buffers are set up before activation, because from then on process reads
    // these vectors on JACK's thread. Recordings get their full size here, so the callback
    // allocates nothing.
    for (std::size_t i = 0; i < options_.play.size(); ++i) {
        outputs_.push_back(jack_port_register(client_, ("out_" + std::to_string(i)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                              JackPortIsOutput, 0));
        length_ = options_.play[i].size();
    }
    for (int i = 0; i < options_.recordPorts; ++i) {
        inputs_.push_back(jack_port_register(client_, ("in_" + std::to_string(i)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsInput, 0));
        recordings_.emplace_back(options_.recordFrames, 0.0f);
    }
    jack_set_process_callback(client_, &TestClient::process, this);
    jack_set_xrun_callback(client_, &TestClient::onXrun, this);
    if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the test client");
}

TestClient::~TestClient()
{
    // Stops the callbacks before the members they use are destroyed.
    jack_deactivate(client_);
    jack_client_close(client_);
}

std::string TestClient::outputName(int index) const { return options_.name + ":out_" + std::to_string(index); }
std::string TestClient::inputName(int index) const { return options_.name + ":in_" + std::to_string(index); }

void TestClient::connect(const std::string& source, const std::string& target)
{
    if (jack_connect(client_, source.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot connect " + source + " to " + target);
    }
}

std::vector<float> TestClient::recording(int index) const
{
    const auto& all = recordings_[static_cast<std::size_t>(index)];
    // Copies just the frames recorded so far. process raises the count after the samples are in
    // place, so this may be called while recording goes on.
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(recorded_.load())};
}

int TestClient::onXrun(void* self)
{
    auto* test = static_cast<TestClient*>(self);
    // The fetch-and-add gives each xrun its own slot. Those past kMaxXruns are still counted, but
    // their positions are not kept.
    const std::size_t slot = test->xruns_.fetch_add(1);
    if (slot < kMaxXruns) test->xrunPositions_[slot].store(test->recorded_.load());
    return 0;
}

std::vector<std::size_t> TestClient::xrunPositions() const
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < xruns_.load() && i < kMaxXruns; ++i) positions.push_back(xrunPositions_[i].load());
    return positions;
}

// Runs once per period on JACK's thread: fills the outputs, stores the inputs, and then stalls if
// the options ask for it.
int TestClient::process(jack_nframes_t frames, void* self)
{
    auto* test = static_cast<TestClient*>(self);
    const std::size_t at = test->played_.load(std::memory_order_relaxed);
    const bool playing = test->playing_.load();
    for (std::size_t i = 0; i < test->outputs_.size(); ++i) {
        auto* out = static_cast<float*>(jack_port_get_buffer(test->outputs_[i], frames));
        const auto& signal = test->options_.play[i];
        for (jack_nframes_t j = 0; j < frames; ++j) {
            // The buffer is written even when there is nothing to play, since it may hold old
            // samples. Past the signal's end it gets silence.
            out[j] = playing && at + j < signal.size() ? signal[at + j] : 0.0f;
        }
    }
    // Advances by whole periods, even past the end: with 256 frames a period, a signal of 1000
    // frames leaves the count at 1024 after four periods.
    if (playing) test->played_.store(at + frames);
    const std::size_t done = test->recorded_.load(std::memory_order_relaxed);
    // A period is recorded whole or not at all. With room for 1000 frames and periods of 256,
    // recording stops at 768, because a fourth period would need 1024.
    if (test->recording_.load() && done + frames <= test->options_.recordFrames) {
        for (std::size_t i = 0; i < test->inputs_.size(); ++i) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(test->inputs_[i], frames));
            std::memcpy(test->recordings_[i].data() + done, in, sizeof(float) * frames);
        }
        // Stored after the copies, so a reader that sees the new count also sees the samples.
        test->recorded_.store(done + frames);
    }
    // Sleeping in the callback holds up the JACK cycle on every stallEvery-th period; 0 turns this
    // off.
    if (test->options_.stallEvery > 0 && ++test->periods_ % static_cast<std::uint64_t>(test->options_.stallEvery) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(test->options_.stallMilliseconds));
    }
    return 0;
}

// Polls until the port appears; false means that the limit ran out first.
bool waitForPort(jack_client_t* client, const std::string& port, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (jack_port_by_name(client, port.c_str()) != nullptr) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

LiveTool::LiveTool(const std::vector<std::string>& arguments, const fs::path& errorFile) : errorFile_(errorFile)
{
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the tool, while the copies made by dup2
    // stay open. Otherwise the tool would hold the writing end of its own input and never see its
    // end after closeInput.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        ::unsetenv("VORLANIX_MODULE");
        // execv wants a null-terminated array of pointers. They point into strings that live until
        // the program is replaced.
        std::vector<char*> argv;
        static std::string program = VORLANIX_HOST_PATH;
        argv.push_back(program.data());
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed above, a read from output_ reports the end once the tool's side
    // is closed.
    input_ = in[1];
    output_ = out[0];
}

LiveTool::~LiveTool()
{
    // Ended as a user ends it, so that the server is not left waiting for a client that vanished.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
        }
    }
    // closeInput leaves -1 here, so the descriptor is not closed twice.
    if (input_ >= 0) ::close(input_);
    ::close(output_);
}

void LiveTool::send(const std::string& text)
{
    const std::string line = text + "\n";
    // A short write counts as a failure too. The exception carries what the tool wrote to its
    // error file.
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::string said;
        for (const auto& l : errorLines()) said += "\n" + l;
        throw std::runtime_error("cannot write to the tool, which said:" + said);
    }
}

// Gives one line without its newline, or nothing on a timeout or the end of the output. Bytes
// beyond the newline wait in pending_: if "a\nb" arrives, this call gives "a", and "b" stays until
// its own newline comes.
std::optional<std::string> LiveTool::readLine(std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd watched{output_, POLLIN, 0};
        // Also reached when a signal interrupts the poll; the loop then works out the time left
        // anew.
        if (::poll(&watched, 1, static_cast<int>(left)) <= 0) continue;
        char bytes[4096];
        const ssize_t count = ::read(output_, bytes, sizeof bytes);
        if (count <= 0) return std::nullopt;
        pending_.append(bytes, static_cast<std::size_t>(count));
    }
}

// Takes the next line as the answer, so earlier output must have been read first. An empty result
// can mean an empty line or no answer in time.
std::string LiveTool::ask(const std::string& line, std::chrono::milliseconds limit)
{
    send(line);
    return readLine(limit).value_or("");
}

void LiveTool::signal(int number) { ::kill(pid_, number); }

void LiveTool::closeInput()
{
    ::close(input_);
    input_ = -1;
}

std::optional<int> LiveTool::wait(std::chrono::milliseconds limit)
{
    // A child can be reaped just once, so its status is kept for later calls. A timeout gives
    // nothing and leaves the child running.
    if (status_) return status_;
    const auto until = Clock::now() + limit;
    int raw = 0;
    while (Clock::now() < until) {
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = statusOf(raw);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::vector<std::string> LiveTool::errorLines() const
{
    // Read from the start at each call, so a test can call again until an expected line appears.
    std::ifstream in(errorFile_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

OscClient::OscClient(int port) : port_(port)
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system choose a free one on the loopback interface.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no UDP socket for the OSC client");
    }
}

OscClient::~OscClient() { ::close(socket_); }

// Sends the bytes as they are, so a test can also send something that is not a valid OSC message.
std::string OscClient::askRaw(const std::string& bytes)
{
    sockaddr_in tool{};
    tool.sin_family = AF_INET;
    tool.sin_port = htons(static_cast<std::uint16_t>(port_));
    tool.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&tool), sizeof tool);
    return awaitReply();
}

std::string OscClient::ask(const std::string& path, const std::string& types, const std::vector<int>& ints,
                           const std::vector<std::string>& strings, const std::vector<double>& reals)
{
    lo_message message = lo_message_new();
    std::size_t i = 0, s = 0, r = 0;
    // The type string sets the order, and each list is used up from its front: "isi" takes the
    // first integer, the first string, then the second integer. T, F and N carry no value. A list
    // that is too short throws through at().
    for (const char type : types) {
        switch (type) {
        case 'i': lo_message_add_int32(message, ints.at(i++)); break;
        case 's': lo_message_add_string(message, strings.at(s++).c_str()); break;
        case 'f': lo_message_add_float(message, static_cast<float>(reals.at(r++))); break;
        case 'd': lo_message_add_double(message, reals.at(r++)); break;
        case 'T': lo_message_add_true(message); break;
        case 'F': lo_message_add_false(message); break;
        case 'N': lo_message_add_nil(message); break;
        default: throw std::runtime_error("an OSC type the test client does not send");
        }
    }
    std::size_t size = 0;
    // Given no buffer, liblo allocates one that the caller must free, so the bytes are copied out
    // first.
    void* data = lo_message_serialise(message, path.c_str(), nullptr, &size);
    const std::string bytes(static_cast<const char*>(data), size);
    std::free(data);
    lo_message_free(message);
    return askRaw(bytes);
}

// Waits up to 5 s for one datagram. Silence, an unreadable message, another path or other
// arguments all give an empty string.
std::string OscClient::awaitReply()
{
    pollfd watched{socket_, POLLIN, 0};
    if (::poll(&watched, 1, 5000) <= 0) return "";
    alignas(8) char data[65536];
    const ssize_t size = ::recv(socket_, data, sizeof data, 0);
    if (size <= 0) return "";
    lo_message reply = lo_message_deserialise(data, static_cast<std::size_t>(size), nullptr);
    if (reply == nullptr) return "";
    std::string text;
    const char* path = lo_get_path(data, size);
    if (path != nullptr && std::string(path) == "/vorlanix/reply" && lo_message_get_argc(reply) == 1 &&
        lo_message_get_types(reply)[0] == 's') {
        text = reinterpret_cast<const char*>(lo_message_get_argv(reply)[0]);  // 4-byte aligned: no lo_arg
    }
    // The string lies inside the message, so it had to be copied into text before this.
    lo_message_free(reply);
    return text;
}

int oscPort(const std::vector<std::string>& errorLines)
{
    const std::string marker = "osc.udp://127.0.0.1:";
    for (const auto& line : errorLines) {
        const auto at = line.find(marker);
        // stoi stops at the first character that is not a digit, so "9000/" after the marker gives
        // 9000.
        if (at != std::string::npos) return std::stoi(line.substr(at + marker.size()));
    }
    return -1;
}

// Outside the clock channel, each channel has its own pitch and offset: channel 1 is 440 Hz around
// 0.51. The values stay near 0.1 or above, so they differ from the zeros process writes for
// silence, and the small ramp sets apart samples at the same phase.
std::vector<float> testSignal(std::size_t frames, int channel)
{
    std::vector<float> samples(frames);
    for (std::size_t j = 0; j < frames; ++j) {
        if (channel == kClockChannel) {
            samples[j] = clockSample(j);
        } else {
            const double phase = 2.0 * M_PI * (220.0 * (channel + 1)) * static_cast<double>(j) / 48000.0;
            samples[j] = static_cast<float>(0.4 * std::sin(phase) + 0.5 + 1e-6 * static_cast<double>(j % 1000) +
                                            0.01 * channel);
        }
    }
    return samples;
}

// Reads a frame number back from a clock sample, which is a whole number of 1/65536 steps, one
// more than the frame: 0.5 is 32768 steps, so frame 32767. Silence is 0 steps and gives nothing,
// as does a value between steps, such as a mixed or scaled sample may have.
std::optional<std::size_t> clockFrame(float sample)
{
    const double steps = std::round(static_cast<double>(sample) * 65536.0);
    if (steps < 1.0 || static_cast<float>(steps / 65536.0) != sample) return std::nullopt;
    return static_cast<std::size_t>(steps) - 1;
}

}  // namespace vorlanix::livetest
