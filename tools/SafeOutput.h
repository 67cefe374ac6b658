// Safe writing of outputs: every output is written to a temporary file beside its target and renamed into
// place only when the render has succeeded, so a failed or interrupted render never leaves a partial file.
// SIGINT, SIGTERM and SIGHUP only raise a flag that renders check between blocks; the temporary file is then
// removed as the render unwinds. A second signal ends the program at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorlanix::tool {

namespace interruption {
void install();      // handlers for SIGINT, SIGTERM and SIGHUP
bool requested();    // a signal has arrived
int signalNumber();  // which one, or 0
void throwIfRequested();
}  // namespace interruption

// A temporary file in the target's directory, created exclusively; removed on destruction unless committed.
class TemporaryOutput {
public:
    explicit TemporaryOutput(std::filesystem::path target);  // throws ToolError (output)
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    int descriptor() const { return descriptor_; }
    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }

    // Closes and renames the temporary file onto the target. Throws ToolError (output).
    void commit();

private:
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int descriptor_ = -1;
    bool committed_ = false;
};

// Refuses (ToolError, output) a target that is the same file as any of `inputs`.
void refuseOutputNamingInput(const std::filesystem::path& target, const std::vector<std::string>& inputs);

}  // namespace vorlanix::tool
