// Safe writing of outputs. A regular file (or a path that does not exist yet) is written to a temporary
// file beside it (kTemporaryPrefix and six random characters) and renamed into place only when the render
// has succeeded, so that a failed or interrupted render never leaves a partial file; a symbolic link is
// followed to the file it names, and an existing file keeps its permissions. An existing file that this
// user could not open for writing is refused, not replaced; one that is replaced reaches the disk before
// the rename. Devices, FIFOs and standard output ("-") are written straight through, as any tool writes
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/system/StandardStreams.h"

namespace vorlanix::tool {

// How the temporary file beside a target begins.
inline constexpr const char* kTemporaryPrefix = ".vorlanix-";

// Where an output's bytes go.
class OutputFile {
public:
    enum class Kind {
        Temporary,  // a temporary file beside the target, renamed onto it by commit()
        Direct,     // straight into what can seek (standard output redirected to a file, a block device, /dev/null)
        Stream,     // straight into a pipe, FIFO, terminal or character device: written in order, never seeks
    };

    // Opens `target` ("-": standard output). With `noClobber`, an existing target is refused; so is one
    // that this user may not write ("write-protected"). Throws ToolError (output).
    OutputFile(std::filesystem::path target, bool noClobber);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Kind kind() const { return kind_; }
    bool seekable() const { return kind_ != Kind::Stream; }
    int descriptor() const { return descriptor_; }
    // The offset in the descriptor's file where the output starts (standard output may be a file that
    // already holds something).
    std::int64_t start() const { return start_; }
    const std::filesystem::path& target() const { return target_; }
    std::string name() const { return outputName(target_); }

    // Finishes the output: closes the temporary file and renames it onto the target (a new file
    // appearing at the target meanwhile is refused under noClobber). Where it replaces a file, its data and
    // then the rename are synced to the disk first. Throws ToolError (output).
    void commit();

private:
    void openTemporary(const std::filesystem::path& file, bool exists, unsigned mode, unsigned owner,
                       unsigned group);
    void discard() noexcept;

    std::filesystem::path target_;     // as given
    std::filesystem::path file_;       // the file a temporary output replaces (a symbolic link followed)
    std::filesystem::path temporary_;
    Kind kind_ = Kind::Temporary;
    int descriptor_ = -1;
    std::int64_t start_ = 0;
    bool noClobber_ = false;
    bool replaces_ = false;            // the temporary file replaces one that exists
    bool committed_ = false;
};

// Refuses (ToolError, output) a target that is the same file as any of `inputs`.
void refuseOutputNamingInput(const std::filesystem::path& target, const std::vector<std::string>& inputs);

}  // namespace vorlanix::tool
