// What the validator needs of the operating system, behind small interfaces: memory that ends at a guard
// page, a fault handler that names what a faulting access hit, and child processes with a time limit.
// posix/ implements them for Linux, windows/ what the runner needs of them on Windows (the driver, which
// starts children, runs on Linux only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlanix::validate {

// Where the inaccessible page of a guarded block lies.
enum class GuardSide { After, Before };

// A block of memory with an inaccessible page right after its last byte (or right before its first), so
// that an access one byte outside faults at once; the fault handler names the block by its label. The
// block can also be made read-only, or retired: inaccessible in place, for a record that the module must
// not touch after the call that it was given to.
class GuardedBlock {
public:
    GuardedBlock(std::size_t size, GuardSide side, std::string label);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    template <class T>
    T* as() const { return reinterpret_cast<T*>(data_); }

    void fill(std::uint8_t byte);
    void readOnly();                  // writes fault ("read-only <label>, byte N")
    void writable();                  // back to read and write
    void retire();                    // every access faults ("<label>, kept past its call, byte N")

private:
    std::uint8_t* map_ = nullptr;
    std::size_t mapSize_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int slot_ = -1;
};

// Installs the handler of memory faults and other fatal signals: it writes one "crash" line to `fd`
// naming the signal, the guarded block hit (if any) and the last operation, then lets the signal end the
// process. Not installed under --in-process, where a debugger wants the fault itself.
void installFaultHandler(int fd);

// The last operation, kept where the fault handler can read it (no allocation).
void setLastOperation(const std::string& text);

// A child process run to its end or to its time limit.
struct ChildOutcome {
    bool timedOut = false;
    bool signalled = false;
    int status = 0;  // exit status, or the signal's number when signalled
    std::chrono::milliseconds elapsed{0};
};

// Runs `argv` (argv[0] the program's path) with standard input from the null device and standard output
// and error into the named files; kills it (and anything it started) when `limit` has passed.
ChildOutcome runChild(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
                      std::chrono::milliseconds limit);

// The directory of the running executable.
std::string executableDirectory();

// A fresh private directory for one run's files, and its removal.
std::string makeScratchDirectory();
void removeScratchDirectory(const std::string& path);

}  // namespace vorlanix::validate

namespace vorlanix::validate {

// Whether two code addresses lie in the same loaded image (the module's), and the image that holds one.
bool sameImage(const void* address, const void* anchor);
std::string imageName(const void* address);  // "(in libc.so.6)", or "(in no loaded image)"

// A path as the driver gave it, in this system's form: a Windows runner under Wine takes "/tmp/a" as
// "Z:\tmp\a" (drive Z: is the Linux file system); elsewhere the path itself.
std::string localPath(const std::string& path);

}  // namespace vorlanix::validate

namespace vorlanix::validate {

// Runs `work` on a thread of its own that no system call leaves: each one it attempts fails (ENOSYS) and is
// recorded by number. False (with `why`) where the system offers no such filter. The thread is not
// joined: it waits, making no system call, until the process ends.
bool runWithoutSystemCalls(void (*work)(void*), void* context, std::vector<long>& calls, std::string& why);

}  // namespace vorlanix::validate
