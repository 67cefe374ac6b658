#include "tools/system/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

#include "tools/system/PageCache.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

std::string systemReason(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] void cannotWrite(const std::filesystem::path& target, const std::string& reason)
{
    throw ToolError(kExitOutput, "cannot write " + outputName(target) + ": " + reason);
}

// Refuses a file that this user could not open for writing (its owner made it read-only, or it belongs to
// another user): renaming a temporary file over it would replace it all the same, where sox, ffmpeg and cp
// refuse. The check takes the effective user and groups, as open() would.
void refuseWriteProtected(const std::filesystem::path& target, const std::filesystem::path& file)
{
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) return;
    const int error = errno;
    if (error == EACCES || error == EPERM) {
        cannotWrite(target, "it is write-protected (" + systemReason(error) + "); it is not replaced");
    }
    cannotWrite(target, systemReason(error));
}

// Makes a file's data, or a directory's entries, reach the disk.
bool synced(int descriptor) { return ::fsync(descriptor) == 0; }

bool syncDirectory(const std::filesystem::path& directory)
{
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool done = synced(descriptor);
    ::close(descriptor);
    return done;
}

std::filesystem::path directoryOf(const std::filesystem::path& file)
{
    const std::filesystem::path directory = file.parent_path();
    return directory.empty() ? std::filesystem::path(".") : directory;
}

mode_t creationMode()
{
    // The mode a plain new file gets under the process's umask; the temporary file starts as 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file a path names once its symbolic links are followed (the last one may name nothing yet).
std::filesystem::path followLinks(const std::filesystem::path& target)
{
    std::filesystem::path path = target;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(path, error);
        if (error) cannotWrite(target, error.message());
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    cannotWrite(target, systemReason(ELOOP));
}

// The null device takes every byte and every seek, so a format that seeks back to its header goes there
// too (`-o /dev/null` for the report alone, whatever the input).
bool isNullDevice(const struct stat& status)
{
    struct stat null {};
    return S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           status.st_rdev == null.st_rdev;
}

bool endsWithSlash(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    return !text.empty() && text.back() == '/';
}

// The replaced file's cached pages are of no more use once the rename has removed its only name: dropped
// now (where none is unwritten), they make the pages that the replacement is written into, instead of new
// ones beside them. The file itself is untouched, and stays if the render fails.
void releaseCachedPages(const std::filesystem::path& file) noexcept
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return;
    dropCleanPages(descriptor);
    ::close(descriptor);
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path target, bool noClobber)
    : target_(std::move(target)), noClobber_(noClobber)
{
    if (target_ == kStandardStream) {
        // Standard output redirected to a file is written in place from where that file stands (unless
        // it appends, which allows no rewriting of a header); anything else is a stream.
        descriptor_ = STDOUT_FILENO;
        struct stat status {};
        const int flags = ::fcntl(descriptor_, F_GETFL);
        const off_t at = ::lseek(descriptor_, 0, SEEK_CUR);
        const bool known = ::fstat(descriptor_, &status) == 0;
        const bool inPlace = known && S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 && at >= 0;
        kind_ = inPlace || (known && isNullDevice(status)) ? Kind::Direct : Kind::Stream;
        start_ = inPlace ? static_cast<std::int64_t>(at) : 0;
        return;
    }

    struct stat status {};
    if (noClobber_ && ::lstat(target_.c_str(), &status) == 0) {
        throw ToolError(kExitOutput, "output " + target_.string() + " exists (-n/--no-clobber: not replaced)");
    }
    if (::stat(target_.c_str(), &status) != 0) {
        if (errno != ENOENT) cannotWrite(target_, systemReason(errno));
        if (endsWithSlash(target_)) {
            throw ToolError(kExitOutput, "output " + target_.string() +
                                             " ends in '/' but is no directory; -o names a file (-d DIR writes "
                                             "into a directory)");
        }
        file_ = followLinks(target_);  // a link to a file yet to be made makes it
        openTemporary(file_, false, creationMode(), 0, 0);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        throw ToolError(kExitOutput, "output " + target_.string() +
                                         " is a directory; -o names a file (-d DIR writes into a directory)");
    }
    if (endsWithSlash(target_)) cannotWrite(target_, systemReason(ENOTDIR));
    if (S_ISREG(status.st_mode)) {
        file_ = followLinks(target_);
        struct stat followed {};
        if (::lstat(file_.c_str(), &followed) == 0 && followed.st_dev == status.st_dev &&
            followed.st_ino == status.st_ino) {
            refuseWriteProtected(target_, file_);
            openTemporary(file_, true, status.st_mode & 07777, status.st_uid, status.st_gid);
            if (followed.st_nlink == 1) releaseCachedPages(file_);
            return;
        }
        // A name the system resolves itself (/dev/stdout of a redirected standard output, /proc/self/fd/N):
        // the open file it stands for, written in place.
        descriptor_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        if (descriptor_ < 0) cannotWrite(target_, systemReason(errno));
        kind_ = Kind::Direct;
        return;
    }
    // A device, FIFO or socket: written as it is. Opening a FIFO waits for its reader, as for any tool.
    descriptor_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor_ < 0) cannotWrite(target_, systemReason(errno));
    kind_ = S_ISBLK(status.st_mode) || isNullDevice(status) ? Kind::Direct : Kind::Stream;
}

void OutputFile::openTemporary(const std::filesystem::path& file, bool exists, unsigned mode, unsigned owner,
                               unsigned group)
{
    kind_ = Kind::Temporary;
    replaces_ = exists;
    // A short name of its own, whatever the target's length: any name the file system takes for the target
    // is taken, up to NAME_MAX bytes.
    const std::filesystem::path directory = directoryOf(file);
    const std::string pattern = (directory / kTemporaryPrefix).string() + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    descriptor_ = ::mkstemp(name.data());
    if (descriptor_ < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS) {
            // The file may be writable; its directory, where the temporary file must be made, is not.
            cannotWrite(target_, "cannot make a temporary file in the directory " + directory.string() + " (" +
                                     systemReason(error) + ")");
        }
        cannotWrite(target_, systemReason(error));
    }
    temporary_ = name.data();
    // The replacement keeps the replaced file's owner (where this user may give it) and permissions.
    if (exists && ::fchown(descriptor_, owner, group) != 0) {
        // Another user's file: the replacement is this user's, as with any editor that saves by renaming.
    }
    ::fchmod(descriptor_, static_cast<mode_t>(mode));
}

OutputFile::~OutputFile()
{
    if (!committed_) discard();
}

void OutputFile::discard() noexcept
{
    if (descriptor_ >= 0 && descriptor_ != STDOUT_FILENO) ::close(descriptor_);
    descriptor_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::commit()
{
    const auto fail = [this](int error) { cannotWrite(target_, systemReason(error)); };
    // A render that fails or is interrupted never renames, so the target never holds a partial file. A file
    // that replaces another reaches the disk before the rename, and the rename before the render ends, so
    // that a power cut leaves the old file or the new one, never neither; a new file has nothing to lose,
    // and reaches the disk when the system writes it back, as any ordinary tool's output.
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (kind_ == Kind::Temporary && replaces_ && !synced(descriptor)) {
        const int error = errno;
        ::close(descriptor);
        fail(error);
    }
    if (descriptor != STDOUT_FILENO && ::close(descriptor) != 0) fail(errno);
    if (kind_ == Kind::Temporary) {
        if (noClobber_) {
            if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, file_.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == EEXIST) {
                    throw ToolError(kExitOutput, "output " + target_.string() +
                                                     " appeared during the render (-n/--no-clobber: not replaced)");
                }
                fail(errno);
            }
        } else if (::rename(temporary_.c_str(), file_.c_str()) != 0) {
            fail(errno);
        }
        temporary_.clear();
        if (replaces_ && !syncDirectory(directoryOf(file_))) fail(errno);
    }
    committed_ = true;
}

void refuseOutputNamingInput(const std::filesystem::path& target, const std::vector<std::string>& inputs)
{
    std::error_code error;
    if (target == kStandardStream || !std::filesystem::exists(target, error)) return;
    for (const auto& input : inputs) {
        if (input == kStandardStream) continue;
        if (std::filesystem::equivalent(target, input, error)) {
            throw ToolError(kExitOutput, "output " + target.string() + " is the input " + input +
                                             "; choose another output name");
        }
    }
}

}  // namespace vorlanix::tool
