// SIGINT, SIGTERM and SIGHUP as a flag that long work checks: the handlers and the flag.
#include "tools/system/Interruption.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace interruption {

namespace {
std::atomic<int> arrived{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into this atomic");

extern "C" void onSignal(int number)
{
    arrived.store(number);
}
}  // namespace

void install()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;  // the render loop notices the flag; a second signal ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool requested()
{
    return arrived.load() != 0;
}

int signalNumber()
{
    return arrived.load();
}

void throwIfRequested()
{
    if (requested()) {
        throw ToolError(128 + signalNumber(), std::string("interrupted by SIG") + sigabbrev_np(signalNumber()) + "; no output was written");
    }
}

}  // namespace interruption

}  // namespace vorlanix::tool
