// The pipeline that runs a render's stages over chunks: one after the other on one thread, or the three at
// once on threads of their own with bounded queues of recycled chunks between them. It knows nothing of
// audio: only the stages' lifecycle (PipelineStages) and the two fields of a chunk that it reads.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorlanix::tool {

// What the pipeline requires of a render's stages, and the order it calls them in:
//   prepare(chunk)  once for every chunk there will be, before anything is read [the calling thread];
//   read(chunk)     fills the next chunk, or marks it `last` (nothing more, and nothing in it) [reading];
//   process(chunk)  works on a chunk that was read [processing: always the calling thread];
//   write(chunk)    writes a processed chunk out [writing];
//   finish()        once every chunk before the last has been written, and only if none failed [the calling
//                   thread].
// Chunks go through read, process and write in the order they were read; a chunk is recycled (read again)
// only after it was written (and let go by whoever holds it: ChunkHold). A chunk carries `last` and `error`:
// a stage's failure travels with its chunk, so that every chunk before it is still written and the first
// failure in the stream's order is raised.
template <class Work>
concept PipelineStages = requires(Work& work, typename Work::Item& chunk) {
    work.prepare(chunk);
    work.read(chunk);
    work.process(chunk);
    work.write(chunk);
    work.finish();
    { chunk.last } -> std::convertible_to<bool>;
    { chunk.error } -> std::convertible_to<std::exception_ptr>;
};

// Who holds each chunk besides the pipeline: measuring threads that read a chunk's samples where they lie
// after a stage handed it on. With the stages at once, a chunk is recycled only once it was written and
// every holder let it go, and the chunks go away only once no holder is left; on one thread there is
// nobody to hold them (holdable() is false) and a holder copies what it needs.
class ChunkHolds;
class ChunkHold {
public:
    bool holdable() const { return holds_ != nullptr; }
    inline void take();     // [the stage that has the chunk]
    inline void release();  // once for each take [any thread]

private:
    friend class ChunkHolds;
    ChunkHolds* holds_ = nullptr;
    void* item_ = nullptr;
    int holders_ = 0;  // the pipeline's own hold and every take not yet released, under holds_->mutex_
};

class ChunkHolds {
public:
    // `recycle`: hands a chunk back to reading, once nobody holds it.
    explicit ChunkHolds(std::function<void(void*)> recycle) : recycle_(std::move(recycle)) {}
    ~ChunkHolds() { waitForHolders(); }
    ChunkHolds(const ChunkHolds&) = delete;
    ChunkHolds& operator=(const ChunkHolds&) = delete;

    void bind(ChunkHold& hold, void* item)  // [the calling thread, before the stages start]
    {
        hold.holds_ = this;
        hold.item_ = item;
    }
    // The pipeline's own hold, as the chunk is about to be read. [reading]
    void arm(ChunkHold& hold)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        hold.holders_ = 1;
    }
    void take(ChunkHold& hold)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++hold.holders_;
        ++taken_;
    }
    // The pipeline's own hold let go (`taken` false) or a holder's.
    // All of it under the lock: once the last holder's is let go, the chunks may go away at once.
    void release(ChunkHold& hold, bool taken)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--hold.holders_ == 0) recycle_(hold.item_);
        if (taken && --taken_ == 0) released_.notify_all();
    }
    // Until every holder let its chunks go. [the calling thread, once the stages have stopped]
    void waitForHolders()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return taken_ == 0; });
    }

private:
    std::function<void(void*)> recycle_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t taken_ = 0;  // takes not yet released
};

void ChunkHold::take() { holds_->take(*this); }
void ChunkHold::release() { holds_->release(*this, true); }

// Whether a render's chunks carry a hold (ChunkHold) that others may take.
template <class Item>
concept HoldableChunk = requires(Item& chunk) {
    { chunk.hold } -> std::convertible_to<ChunkHold&>;
};

// On one thread: chunk after chunk read, processed and written.
template <PipelineStages Work>
void runInTurn(Work& work)
{
    typename Work::Item chunk;
    work.prepare(chunk);
    for (;;) {
        work.read(chunk);
        if (chunk.last) break;
        work.process(chunk);
        work.write(chunk);
    }
    work.finish();
}

// A bounded queue of chunks between two stages. Each holds at most every chunk there is, so a push never
// waits; a pop waits for a chunk or for the render to be called off (then gives null).
template <class Item>
class ChunkQueue {
public:
    ChunkQueue(std::size_t capacity, const std::atomic<bool>& cancelled)
        : ring_(capacity), cancelled_(cancelled)
    {
    }

    void push(Item* item)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ring_[(head_ + size_) % ring_.size()] = item;
            ++size_;
        }
        ready_.notify_one();
    }

    Item* pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return size_ > 0 || cancelled_.load(); });
        if (cancelled_.load()) return nullptr;
        Item* item = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return item;
    }

    void wake()
    {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        ready_.notify_all();
    }

private:
    std::vector<Item*> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    const std::atomic<bool>& cancelled_;
};

// The three stages at once, each on its own thread: reading, processing (on the calling thread, so that the
// one instance is driven exactly as on one thread) and writing, with only compact samples handed between
// them. A failure travels with its chunk, so that everything before it is still written and the first
// failure in the stream's order is the one raised.
template <PipelineStages Work>
void runAtOnce(Work& work)
{
    using Item = typename Work::Item;
    // Enough chunks in flight for the stages, and as many again for what holds them while it measures.
    std::size_t count = 8;
    if constexpr (requires { work.chunksHeld(); }) count += work.chunksHeld();
    std::vector<Item> chunks(count);
    for (auto& chunk : chunks) work.prepare(chunk);
    std::atomic<bool> cancelled{false};
    ChunkQueue<Item> free(count, cancelled), toProcess(count, cancelled), toWrite(count, cancelled);
    // Declared after the chunks and the queues, so that it waits for the holders before those go away.
    ChunkHolds holds([&free](void* item) { free.push(static_cast<Item*>(item)); });
    for (auto& chunk : chunks) {
        if constexpr (HoldableChunk<Item>) holds.bind(chunk.hold, &chunk);
        free.push(&chunk);
    }
    const auto cancel = [&] {
        cancelled = true;
        free.wake();
        toProcess.wake();
        toWrite.wake();
    };

    const auto readChunks = [&] {
        for (;;) {
            Item* chunk = free.pop();
            if (chunk == nullptr) return;
            if constexpr (HoldableChunk<Item>) holds.arm(chunk->hold);
            try {
                work.read(*chunk);
            } catch (...) {
                chunk->error = std::current_exception();
            }
            const bool done = chunk->last || chunk->error;
            toProcess.push(chunk);
            if (done) return;
        }
    };

    std::exception_ptr failure;  // what the writing stage raised
    const auto writeChunks = [&] {
        for (;;) {
            Item* chunk = toWrite.pop();
            if (chunk == nullptr) return;
            try {
                if (chunk->error) std::rethrow_exception(chunk->error);
                if (chunk->last) return;
                work.write(*chunk);
            } catch (...) {
                failure = std::current_exception();
                cancel();
                return;
            }
            if constexpr (HoldableChunk<Item>) holds.release(chunk->hold, false);
            else free.push(chunk);
        }
    };

    // The threads are always called off and joined before the chunks they use go away.
    struct Threads {
        std::thread reader, writer;
        ~Threads()
        {
            if (reader.joinable()) reader.join();
            if (writer.joinable()) writer.join();
        }
    };
    struct Cancel {
        const std::function<void()> cancel;
        bool armed = true;
        ~Cancel()
        {
            if (armed) cancel();
        }
    };
    Threads threads;
    Cancel onFailure{cancel};
    threads.reader = std::thread(readChunks);
    threads.writer = std::thread(writeChunks);

    for (;;) {
        Item* chunk = toProcess.pop();
        if (chunk == nullptr) break;
        if (!chunk->error && !chunk->last) {
            try {
                work.process(*chunk);
            } catch (...) {
                chunk->error = std::current_exception();
            }
        }
        const bool done = chunk->last || chunk->error;
        toWrite.push(chunk);
        if (done) break;
    }
    onFailure.armed = false;
    threads.reader.join();
    threads.writer.join();
    if (failure) std::rethrow_exception(failure);
    work.finish();
}

}  // namespace vorlanix::tool
