/*
 * Opens a non-blocking UDP socket on the loopback interface and turns an incoming datagram into
 * one command line of text. Receiving deserialises the OSC message, takes the command from its
 * address and writes its arguments out as words; a datagram that does not fit yields a request
 * with an error in place of a line. The request also holds the sender's address, so the caller
 * hands the same request back to have the answer sent there. Both directions share the one socket,
 * which lives from constructor to destructor.
 */
#include "tools/live/OscControl.h"

#include <arpa/inet.h>
#include <lo/lo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tools/live/Commands.h"

namespace vorlanix::live {

namespace {

constexpr const char* kPrefix = "/vorlanix/";

std::string number(const char* format, double value)
{
    // The longest "%.17g" text is 24 characters (sign, 17 digits, point, "e-308"), so 40 bytes
    // hold it with its NUL.
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

template <class T>
T valueAt(const void* address)
{
    T value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

// The words of a message's arguments; bypass and mute take a number or a boolean as on or off.
std::optional<std::string> words(const std::string& command, lo_message message, std::string& error)
{
    const char* types = lo_message_get_types(message);
    lo_arg** arguments = lo_message_get_argv(message);
    const int count = lo_message_get_argc(message);
    const bool onOff = command == "bypass" || command == "mute";
    std::string line = command;
    for (int i = 0; i < count; ++i) {
        // An argument lies where the message put it, 4-byte aligned: read as bytes, never as an lo_arg.
        const void* argument = arguments[i];
        std::string word;
        switch (types[i]) {
        case LO_INT32: {
            const auto value = valueAt<std::int32_t>(argument);
            word = onOff ? (value != 0 ? "on" : "off") : std::to_string(value);
            break;
        }
        case LO_INT64: {
            const auto value = valueAt<std::int64_t>(argument);
            word = onOff ? (value != 0 ? "on" : "off") : std::to_string(value);
            break;
        }
        case LO_FLOAT: {
            const auto value = valueAt<float>(argument);
            // Nine significant digits bring a float back exactly, as 17 do a double: 0.1f becomes
            // "0.100000001".
            word = onOff ? (value != 0.0f ? "on" : "off") : number("%.9g", value);
            break;
        }
        case LO_DOUBLE: {
            const auto value = valueAt<double>(argument);
            word = onOff ? (value != 0.0 ? "on" : "off") : number("%.17g", value);
            break;
        }
        case LO_STRING:
        case LO_SYMBOL: word = static_cast<const char*>(argument); break;
        // These two tags carry no data, so the argument's address is not read.
        case LO_TRUE: word = "on"; break;
        case LO_FALSE: word = "off"; break;
        default:
            error = std::string("argument ") + std::to_string(i + 1) + " of type '" + types[i] +
                    "': send numbers, strings or booleans";
            return std::nullopt;
        }
        // Words are joined by single spaces, so a blank inside an argument would look like a
        // separator.
        if (word.find_first_of(" \t\r\n") != std::string::npos) {
            error = "argument " + std::to_string(i + 1) + " holds a blank; one word an argument";
            return std::nullopt;
        }
        line += " " + word;
    }
    return line;
}

}  // namespace

OscControl::OscControl(int port)
{
    // Checked before the cast to 16 bits, where 65536 would become 0 and bind a free port.
    if (port < 0 || port > 65535) throw CommandError("--osc " + std::to_string(port) + ": a UDP port is 0 to 65535");
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The text is taken before close, which may change errno. The destructor does not run when
        // a constructor throws, so the socket is closed here.
        const std::string reason = std::strerror(errno);
        if (socket_ >= 0) ::close(socket_);
        throw CommandError("--osc " + std::to_string(port) + ": cannot listen on 127.0.0.1:" + std::to_string(port) +
                           " (" + reason + ")");
    }
    // For port 0 the number is known only after bind, so it is read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

OscControl::~OscControl() { ::close(socket_); }

std::optional<OscControl::Request> OscControl::receive()
{
    // More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    alignas(8) char data[65536];
    Request request;
    socklen_t length = sizeof request.from;
    const ssize_t size =
        ::recvfrom(socket_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&request.from), &length);
    if (size < 0) return std::nullopt;
    int result = 0;
    const std::unique_ptr<std::remove_pointer_t<lo_message>, void (*)(lo_message)> message(
        lo_message_deserialise(data, static_cast<std::size_t>(size), &result), lo_message_free);
    const char* path = message ? lo_get_path(data, size) : nullptr;
    if (path == nullptr) {
        request.error = "a datagram that is no OSC message";
        return request;
    }
    const std::string address = path;
    // Refuses another prefix, the bare prefix, and a further level such as /vorlanix/gain/0.
    if (address.rfind(kPrefix, 0) != 0 || address.size() == std::strlen(kPrefix) ||
        address.find('/', std::strlen(kPrefix)) != std::string::npos) {
        request.error = "OSC address " + address + ": expected /vorlanix/COMMAND, e.g. /vorlanix/gain";
        return request;
    }
    // The prefix has 10 characters, so /vorlanix/gain passes "gain" on.
    if (const auto line = words(address.substr(std::strlen(kPrefix)), message.get(), request.error)) {
        request.line = *line;
    } else {
        request.error = address + ": " + request.error;
    }
    return request;
}

void OscControl::reply(const Request& request, const std::string& answer)
{
    const std::unique_ptr<std::remove_pointer_t<lo_message>, void (*)(lo_message)> message(lo_message_new(),
                                                                                          lo_message_free);
    lo_message_add_string(message.get(), answer.c_str());
    std::size_t size = 0;
    // Given no buffer, liblo allocates one, which is freed below.
    void* data = lo_message_serialise(message.get(), "/vorlanix/reply", nullptr, &size);
    if (data == nullptr) return;
    ::sendto(socket_, data, size, 0, reinterpret_cast<const sockaddr*>(&request.from), sizeof request.from);
    std::free(data);
}

}  // namespace vorlanix::live
