// The writing-out of an output file to the disk, on a thread of its own, as the file is written.
#pragma once

#include <fcntl.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vorlanix::tool {

// The writing-out of the output to the disk, started on a thread of its own as the output is written.
// The rename that replaces an existing target makes the filesystem (ext4, for one) write out first whatever
// of the file it has not allocated yet, so that a crash cannot leave an empty target; started early, that
// is mostly done by then. Not needed where the file's room was reserved ahead (FileSink::reserveRoom).
// Only a hint to the system: whether it takes it changes nothing else.
class WriteBehind {
public:
    WriteBehind(int descriptor, bool enabled) : descriptor_(descriptor), enabled_(enabled) {}
    ~WriteBehind() { stop(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The file's bytes before `end` are written. [writing]
    void written(std::int64_t end)
    {
#if defined(__linux__)
        if (!enabled_) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (end <= end_) return;
            end_ = end;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        ready_.notify_one();
#else
        (void)end;
#endif
    }

    // Before the first write: nothing is to be started.
    void disable() { enabled_ = false; }

    // Waits for the thread, if any, to finish what it started; nothing more is started. [writing, or once
    // the writes are done]
    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr std::int64_t kStep = std::int64_t{4} << 20;

#if defined(__linux__)
    void run()
    {
        std::int64_t started = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return stopping_ || end_ - started >= kStep; });
            if (stopping_) return;
            const std::int64_t from = started, to = end_;
            lock.unlock();
            ::sync_file_range(descriptor_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE);
            started = to;
            lock.lock();
        }
    }
#endif

    int descriptor_;
    bool enabled_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::int64_t end_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorlanix::tool
