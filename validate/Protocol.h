// The lines a runner writes while it runs checks, and their reading by the driver. One line per event,
// fields separated by tabs, text fields escaped (\t, \n, \\), so that runners of every platform (a native
// one, a 32-bit one, a Windows one under Wine) speak the same protocol through a plain file:
//
//   vorlanix-validate 1        first line: the protocol and its version
//   check <id>                 a check begins
//   op <text>                  the operation about to be called (the last one names where a crash or a
//                              hang happened)
//   infer <text>               something the check assumed about the module (pin counts, block length)
//   finding <kind> <text>      kind: fail, warn, note or skip; text: a one-line reason naming the item
//   digest <label> <hex>       a digest of bytes a check produced (its outputs), for the driver to compare
//                              between two processes
//   crash <text>               written by the fault handler: what the faulting access hit
//   done <id>                  the check ended normally
//   usable <text>              (--probe) the module loads and has its three exports
//   unusable <text>            (--probe) why it cannot be validated: a one-line reason
//
// Each line is written with one system call, so a line is either whole in the file or absent.
#pragma once

#include <string>
#include <vector>

namespace vorlanix::validate {

inline constexpr int kProtocolVersion = 1;
inline constexpr const char* kProtocolMagic = "vorlanix-validate";
// The exit status of a runner whose fault handler wrote its "crash" line, where a fault cannot end the
// process by its own signal (Windows).
inline constexpr int kFaultExitStatus = 70;

// Where a runner's lines go: a file in a runner process, memory for --in-process.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void line(const std::string& text) = 0;  // text without its newline
};

std::string escapeField(const std::string& text);
std::string unescapeField(const std::string& text);

// The fields of one line, unescaped.
std::vector<std::string> splitLine(const std::string& line);

// One line from its fields (the first is the keyword, written as it is).
std::string joinLine(const std::vector<std::string>& fields);

}  // namespace vorlanix::validate
