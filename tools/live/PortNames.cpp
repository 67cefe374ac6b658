#include "tools/live/PortNames.h"

#include <jack/jack.h>

namespace vorlanix::live {

std::string portName(const std::string& pinName)
{
    std::string name;
    for (const char c : pinName) {
        const auto byte = static_cast<unsigned char>(c);
        name += (byte < 0x20 || byte >= 0x7f || c == ':') ? '_' : c;
    }
    // A full name is "client:port" within jack_port_name_size() bytes, NUL included, and the client's name
    // takes at most jack_client_name_size() of them.
    const int room = jack_port_name_size() - jack_client_name_size() - 1;
    if (room > 0 && static_cast<int>(name.size()) > room) name.resize(static_cast<std::size_t>(room));
    return name.empty() ? std::string("_") : name;
}

}  // namespace vorlanix::live
