// The live commands over OSC, on a UDP port of the loopback interface only (127.0.0.1): a message to
// /vorlanix/COMMAND with the command's words as its arguments is the line "COMMAND ARG...", e.g.
// /vorlanix/gain ,is 0 "-6dB" is "gain 0 -6dB" and /vorlanix/bypass ,i 1 is "bypass on". The answer goes back
// to the sender as /vorlanix/reply with the answer's line as one string.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

namespace vorlanix::live {

class OscControl {
public:
    // Binds 127.0.0.1:`port` (0: a free port the system picks). Throws CommandError if it cannot.
    explicit OscControl(int port);
    ~OscControl();
    OscControl(const OscControl&) = delete;
    OscControl& operator=(const OscControl&) = delete;

    int descriptor() const { return socket_; }
    int port() const { return port_; }

    struct Request {
        std::string line;   // the command line the message carries, or empty with `error`
        std::string error;  // why the datagram is no command
        sockaddr_in from{};
    };
    // [main-thread] The next datagram, or nothing when none is waiting.
    std::optional<Request> receive();
    // [main-thread] Sends `answer` to the request's sender.
    void reply(const Request& request, const std::string& answer);

private:
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace vorlanix::live
