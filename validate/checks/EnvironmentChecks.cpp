// Level 5: what a module leaves around it: nothing on standard output or error, and the floating-point
// environment's control bits as it found them.
#include <cstdint>

#include "validate/Check.h"
#include "validate/checks/Exercise.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace vorlanix::validate {

namespace {

// The life runs here; the driver judges what the process wrote (the runner itself writes nothing there).
void silent(Session& session) { exercise(session); }

// The control bits of the floating-point environment: rounding, flush-to-zero, denormals-are-zero and
// the exception masks; the sticky exception flags are left out, since ordinary arithmetic sets them.
struct FloatControl {
    std::uint32_t sse = 0;
    std::uint32_t x87 = 0;
    bool operator==(const FloatControl&) const = default;
};

bool readFloatControl(FloatControl& control)
{
#if defined(__x86_64__) || defined(__i386__)
    control.sse = _mm_getcsr() & 0xFFC0u;
    std::uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    control.x87 = word;
    return true;
#elif defined(__aarch64__)
    std::uint64_t fpcr = 0;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    control.sse = static_cast<std::uint32_t>(fpcr);
    return true;
#else
    static_cast<void>(control);
    return false;
#endif
}

void writeFloatControl(const FloatControl& control)
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr((_mm_getcsr() & 0x3Fu) | control.sse);
    const auto word = static_cast<std::uint16_t>(control.x87);
    __asm__ volatile("fldcw %0" : : "m"(word));
#elif defined(__aarch64__)
    const std::uint64_t fpcr = control.sse;
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
#else
    static_cast<void>(control);
#endif
}

std::string hexWord(std::uint32_t value) { return hex(value); }

void floatEnvironment(Session& session)
{
    FloatControl start;
    if (!readFloatControl(start)) {
        session.skip("this processor's floating-point control is not read here");
        return;
    }
    // Watched after every outermost operation of a whole life; put back after a change, so that one
    // fault is reported once, by the operation that made it.
    Session* reporting = &session;
    auto watch = [reporting, start](Instance& instance) {
        FloatControl created;
        readFloatControl(created);
        if (!(created == start)) {
            reporting->fail("LoadEffect left MXCSR or FPCR " + hexWord(created.sse) + " (was " + hexWord(start.sse) + ")");
            writeFloatControl(start);
        }
        instance.afterCall = [reporting, start](const std::string& operation) {
            FloatControl now;
            readFloatControl(now);
            if (now == start) return;
#if defined(__x86_64__) || defined(__i386__)
            std::string what;
            if ((now.sse ^ start.sse) & 0x8000u) what += " flush-to-zero";
            if ((now.sse ^ start.sse) & 0x0040u) what += " denormals-are-zero";
            if ((now.sse ^ start.sse) & 0x6000u) what += " rounding";
            if ((now.sse ^ start.sse) & 0x1F80u) what += " exception masks";
            reporting->fail(operation + " left MXCSR " + hexWord(now.sse) + " (was " + hexWord(start.sse) +
                            "), x87 control " + hexWord(now.x87) + " (was " + hexWord(start.x87) + ")" +
                            (what.empty() ? "" : ":" + what));
#else
            reporting->fail(operation + " left FPCR " + hexWord(now.sse) + " (was " + hexWord(start.sse) + ")");
#endif
            writeFloatControl(start);
        };
    };
    exercise(session, watch);
}

}  // namespace

void addEnvironmentChecks(std::vector<Check>& checks)
{
    Check check{"environment.silent", "",
                "the module writes nothing to standard output or error, from loading to unloading", 5,
                Severity::Error, silent};
    check.silentProcess = true;
    checks.push_back(check);
    checks.push_back({"environment.float-control", "",
                      "every operation leaves the floating-point control bits (MXCSR and the x87 control word, "
                      "FPCR on ARM) as it found them",
                      5, Severity::Error, floatEnvironment});
}

}  // namespace vorlanix::validate
