// A bounded queue between exactly one producing and one consuming thread, with its storage allocated once at
// construction: push and pop never allocate, lock or wait, so either side may be an audio thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace vorlanix::live {

template <class T>
class SpscQueue {
    static_assert(std::is_trivially_copyable_v<T>, "items are copied in and out as they are");

public:
    // Room for `capacity` items (rounded up to a power of two).
    explicit SpscQueue(std::size_t capacity)
    {
        std::size_t size = 2;
        while (size < capacity) size *= 2;
        mask_ = size - 1;
        items_ = std::make_unique<T[]>(size);
    }

    // [producer] Copies `item` in; false (and nothing stored) when the queue is full.
    bool push(const T& item)
    {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) > mask_) return false;
        items_[tail & mask_] = item;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // [consumer] Moves the oldest item into `item`; false when the queue is empty.
    bool pop(T& item)
    {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = items_[head & mask_];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    std::size_t capacity() const { return mask_ + 1; }

private:
    // Apart, so that the two threads do not share a cache line for their own index.
    alignas(64) std::atomic<std::size_t> head_{0};  // next item to pop; written by the consumer
    alignas(64) std::atomic<std::size_t> tail_{0};  // next free place; written by the producer
    alignas(64) std::size_t mask_ = 0;
    std::unique_ptr<T[]> items_;
};

}  // namespace vorlanix::live
