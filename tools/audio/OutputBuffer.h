// The output file as libsndfile's virtual I/O: one large buffer, written out whole, by a thread of its own
// if asked.
#pragma once

#include <sndfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/system/OutputFile.h"
#include "tools/system/WriteBehind.h"

namespace vorlanix::tool {

// The output file as libsndfile's virtual I/O: writes gather in a large buffer that goes to the file
// descriptor in one write when full, when libsndfile seeks elsewhere (to a header) or reads, and at the end.
// With a thread of its own, a full buffer is written by that thread while the next one fills, so that
// libsndfile's work on the samples and the system's on the file overlap; the first failure is kept and
// refuses every later write, so libsndfile (and then the render) sees it.
// Into a stream (a pipe, a character device) the bytes go in order and once: a write to what is still
// buffered changes it, a write to what has gone out already (a header completed at the end) is dropped,
// and `markLengthUnknown` may mark the header of a stream whose start goes out before its end is known.
class OutputBuffer {
public:
    OutputBuffer(const OutputFile& output, bool ownThread, std::function<void(char*, std::size_t)> markLengthUnknown)
        : descriptor_(output.descriptor()), stream_(!output.seekable()), base_(output.start()),
          markLengthUnknown_(std::move(markLengthUnknown)), filling_(new char[kCapacity]),
          writeBehind_(output.descriptor(), output.kind() == OutputFile::Kind::Temporary)
    {
        if (ownThread) {
            written_.reset(new char[kCapacity]);
            thread_ = std::thread([this] { writeInTurn(); });
        }
    }

    ~OutputBuffer()
    {
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
    }

    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // libsndfile's calls into the buffer, all on the thread that writes the sink. [writing]
    static SF_VIRTUAL_IO callbacks()
    {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* self) { return static_cast<OutputBuffer*>(self)->length(); };
        io.seek = [](sf_count_t offset, int whence, void* self) {
            return static_cast<OutputBuffer*>(self)->seek(offset, whence);
        };
        io.read = [](void* data, sf_count_t count, void* self) {
            return static_cast<OutputBuffer*>(self)->read(data, count);
        };
        io.write = [](const void* data, sf_count_t count, void* self) {
            return static_cast<OutputBuffer*>(self)->write(data, count);
        };
        io.tell = [](void* self) { return static_cast<OutputBuffer*>(self)->position_; };
        return io;
    }

    // Writes out what is buffered and waits until it is written; false (and error() set) if the system
    // refused this or an earlier write. [writing, or once the writes are done]
    bool flush()
    {
        hand(true);
        return settle();
    }

    // errno of the first failed write (0: none); meaningful after flush().
    int error() const { return error_; }

    // Called before the file is closed: nothing touches it afterwards.
    void stopWriteBehind() { writeBehind_.stop(); }
    // Before the first write, for a file whose every block is allocated ahead: its rename has no allocation
    // to complete and so nothing to write out, and the system is left to write it out in its own time.
    void leaveWritingOut() { writeBehind_.disable(); }

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;
    static constexpr std::size_t kStraightThrough = kCapacity / 8;  // the render's chunks are larger
    static constexpr sf_count_t kAlignment = sf_count_t{64} << 10;  // where large writes to a file end

    // Writes the `count` pieces one after the other from `at`, whole; false (and error set) if the system
    // refused. The pieces are used up as they go.
    bool writeOut(iovec* pieces, int count, sf_count_t at, int& error)
    {
        while (count > 0) {
            if (pieces->iov_len == 0) {
                ++pieces;
                --count;
                continue;
            }
            const ssize_t done = stream_ ? ::writev(descriptor_, pieces, count)
                                         : ::pwritev(descriptor_, pieces, count, static_cast<off_t>(base_ + at));
            if (done < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            at += done;
            auto left = static_cast<std::size_t>(done);
            for (; count > 0 && left >= pieces->iov_len; ++pieces, --count) left -= pieces->iov_len;
            if (count > 0) {
                pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
                pieces->iov_len -= left;
            }
        }
        writeBehind_.written(at);
        return true;
    }

    // Writes `bytes` at `at`, whole; false (and error_ set) if the system refused.
    bool writeOut(const char* data, std::size_t bytes, sf_count_t at, int& error)
    {
        iovec piece{const_cast<char*>(data), bytes};
        return writeOut(&piece, 1, at, error);
    }

    // Where the bytes buffered so far and `more` after them are cut for a write to a file: at the last
    // multiple of kAlignment of the file's offsets that they reach, the bytes after it kept for the next
    // write; at their end where they reach none. A file is cached in pages as large as the writes that fill
    // it, where those begin and end on such multiples: a write that begins or ends inside a page leaves that
    // page as one of its own, and smaller ones after and before it.
    sf_count_t cutAfter(std::size_t more) const
    {
        const sf_count_t end = start_ + static_cast<sf_count_t>(used_ + more);
        const sf_count_t cut = (base_ + end) / kAlignment * kAlignment - base_;
        return cut > start_ ? cut : end;
    }

    // A large write to a file, with what is buffered before it, in one call up to cutAfter; the bytes after
    // the cut stay buffered.
    bool writeAligned(const char* data, std::size_t bytes)
    {
        if (!settle()) return false;  // the thread's writing, if any, is done first
        const sf_count_t cut = std::max(cutAfter(bytes), position_);
        const auto through = static_cast<std::size_t>(cut - position_);
        iovec pieces[2] = {{filling_.get(), used_}, {const_cast<char*>(data), through}};
        if (!writeOut(pieces, 2, start_, error_)) return false;
        used_ = bytes - through;
        std::memcpy(filling_.get(), data + through, used_);
        start_ = cut;
        position_ += static_cast<sf_count_t>(bytes);
        return true;
    }

    // The filling buffer's bytes on their way to the file, up to cutAfter unless `last` (nothing more is to
    // come) or a stream, the rest kept: on the thread, once it has written the ones before; here, without one.
    void hand(bool last = false)
    {
        if (used_ == 0) return;
        if (stream_ && start_ == 0 && !last && markLengthUnknown_) markLengthUnknown_(filling_.get(), used_);
        const std::size_t out = stream_ || last ? used_ : static_cast<std::size_t>(cutAfter(0) - start_);
        const std::size_t kept = used_ - out;
        if (!thread_.joinable()) {
            if (error_ == 0) writeOut(filling_.get(), out, start_, error_);
            std::memmove(filling_.get(), filling_.get() + out, kept);
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            filling_.swap(written_);
            std::memcpy(filling_.get(), written_.get() + out, kept);
            writtenBytes_ = out;
            writtenAt_ = start_;
            busy_ = true;
            lock.unlock();
            changed_.notify_all();
        }
        start_ += static_cast<sf_count_t>(out);
        used_ = kept;
    }

    // Waits for the thread to write what it has; whether every write so far succeeded.
    bool settle()
    {
        if (thread_.joinable()) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            if (error_ == 0) error_ = threadError_;
        }
        return error_ == 0;
    }

    // The buffer's own thread: each full buffer handed to it written out. [the buffer's thread]
    void writeInTurn()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            const int failed = threadError_;
            lock.unlock();
            int error = failed;
            if (error == 0) writeOut(written_.get(), writtenBytes_, writtenAt_, error);
            lock.lock();
            threadError_ = error;
            busy_ = false;
            changed_.notify_all();
        }
    }

    sf_count_t length()
    {
        if (stream_) return start_ + static_cast<sf_count_t>(used_);
        settle();
        struct stat status {};
        const sf_count_t onDisk =
            ::fstat(descriptor_, &status) == 0 ? static_cast<sf_count_t>(status.st_size) - base_ : 0;
        return std::max(onDisk, start_ + static_cast<sf_count_t>(used_));
    }

    sf_count_t seek(sf_count_t offset, int whence)
    {
        const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length() : 0;
        if (base + offset < 0) return -1;
        position_ = base + offset;
        return position_;
    }

    sf_count_t read(void* data, sf_count_t count)
    {
        if (stream_) return 0;
        if (!flush()) return 0;
        start_ = position_;
        const ssize_t done = ::pread(descriptor_, data, static_cast<std::size_t>(count),
                                   static_cast<off_t>(base_ + position_));
        if (done <= 0) return 0;
        position_ += done;
        start_ = position_;
        return done;
    }

    sf_count_t write(const void* data, sf_count_t count)
    {
        const auto bytes = static_cast<std::size_t>(count);
        // Large writes go straight to a file, with what is buffered before them (writeAligned); into a
        // stream, after what is on its way, only those that the buffer cannot hold, so that the start of a
        // short stream is held back until its end.
        const bool straight = bytes > kCapacity || (!stream_ && bytes >= kStraightThrough);
        if (stream_ && position_ != start_ + static_cast<sf_count_t>(used_)) return rewrite(data, count);
        if (position_ != start_ + static_cast<sf_count_t>(used_)) {  // elsewhere (a header): in order
            if (!flush()) return 0;
            start_ = position_;
        }
        if (straight && !stream_) return writeAligned(static_cast<const char*>(data), bytes) ? count : 0;
        if (straight || used_ + bytes > kCapacity) hand();
        if (!fine()) return 0;
        if (straight) {
            if (!settle()) return 0;
            if (!writeOut(static_cast<const char*>(data), bytes, position_, error_)) return 0;
            position_ += count;
            start_ = position_;
            return count;
        }
        std::memcpy(filling_.get() + used_, data, bytes);
        used_ += bytes;
        position_ += count;
        return count;
    }

    // A stream's write elsewhere than at its end: what is still buffered takes it, what has gone out
    // keeps what it was sent with, and what reaches past the end (a header grown by strings before the
    // first samples) is appended. Nothing leaves a gap.
    sf_count_t rewrite(const void* data, sf_count_t count)
    {
        const sf_count_t end = start_ + static_cast<sf_count_t>(used_);
        if (position_ > end) return 0;
        const char* bytes = static_cast<const char*>(data);
        const sf_count_t before = std::min(position_ + count, end);
        const sf_count_t from = std::max(position_, start_);
        if (from < before) {
            std::memcpy(filling_.get() + (from - start_), bytes + (from - position_),
                        static_cast<std::size_t>(before - from));
        }
        const sf_count_t done = before - position_;
        position_ = before;
        if (done == count) return count;
        return write(bytes + done, count - done) == count - done ? count : 0;
    }

    // False once a write has failed, here or on the thread: nothing more is taken.
    bool fine()
    {
        if (error_ == 0 && thread_.joinable()) {
            const std::lock_guard<std::mutex> lock(mutex_);
            error_ = threadError_;
        }
        return error_ == 0;
    }

    int descriptor_;
    bool stream_;      // written in order with write(), never seeking
    sf_count_t base_;  // where the output starts in the descriptor's file
    std::function<void(char*, std::size_t)> markLengthUnknown_;
    // The buffers are left as allocated, not cleared: no byte of them is read before it is written, and a
    // short render touches only the pages that it fills.
    std::unique_ptr<char[]> filling_;
    sf_count_t start_ = 0;     // the file offset of the filling buffer's first byte
    std::size_t used_ = 0;     // bytes in the filling buffer
    sf_count_t position_ = 0;  // where libsndfile is in the file
    int error_ = 0;            // errno of the first failed write, as known here
    WriteBehind writeBehind_;

    // The writing thread's, under mutex_: the buffer it writes and where, whether it is at it, how it failed.
    std::unique_ptr<char[]> written_;
    std::size_t writtenBytes_ = 0;
    sf_count_t writtenAt_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    int threadError_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace vorlanix::tool
