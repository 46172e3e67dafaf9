// The reading's allocation helpers: page-aligned buffers, and arrays made
// without exceptions, so that a run under a tight memory limit gives its
// message instead of ending by a signal.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "read.h"

namespace reading {

// Every buffer starts on a page boundary: the kernel copies into it with
// string moves, which run slower a few bytes off one (bench/measurements.md),
// and direct I/O needs it.
struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

inline Buffer new_buffer(std::size_t size)
{
    assert(size % page_size == 0);
    return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(page_size, size)));
}

// Everything is allocated before the reading starts, and without
// exceptions: under a tight memory limit there may be no memory left even to
// throw one, and then the run would end by a signal instead of its message.
// Its storage comes from malloc: even the nothrow form of new reports a
// failure by way of an exception inside the C++ library.
template <typename T>
class Array {
public:
    std::size_t size = 0;  // the items in use; may be set below the count made
    bool failed = false;   // an allocation that had to succeed did not

    bool items_ok() const { return !failed; }

    Array() = default;
    Array(Array&& other) noexcept
        : size(other.size), failed(other.failed), items_(other.items_), count_(other.count_)
    {
        other.items_ = nullptr;
        other.size = other.count_ = 0;
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array& operator=(Array&&) = delete;
    ~Array()
    {
        for (std::size_t k = 0; k < count_; ++k)
            items_[k].~T();
        std::free(items_);
    }

    // Only on an empty array.
    bool allocate(std::size_t n)
    {
        assert(items_ == nullptr);
        items_ = storage(n);
        if (items_ == nullptr)
            return false;
        for (; count_ < n; ++count_)
            new (&items_[count_]) T();
        size = n;
        return true;
    }
    // Storage alone, for items each of which is written whole before it is
    // read: then the thread that first uses an item takes its page faults,
    // and the faults of the few MiB of a map's block states are taken by
    // the threads side by side, not one after another before they start.
    // Such items are of an implicit-lifetime type, which the storage holds
    // as it comes from malloc.
    bool allocate_storage(std::size_t n)
    {
        assert(items_ == nullptr);
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        items_ = storage(n);
        if (items_ == nullptr)
            return false;
        count_ = size = n;
        return true;
    }
    T& operator[](std::size_t k)
    {
        assert(k < count_);
        return items_[k];
    }

private:
    // Room for n items, aligned as T asks (a memo's entries keep to cache
    // lines); free() gives either kind back.
    static T* storage(std::size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            return nullptr;
        if constexpr (alignof(T) <= alignof(std::max_align_t))
            return static_cast<T*>(std::malloc(n * sizeof(T)));
        else  // sizeof(T) is a multiple of alignof(T), as aligned_alloc needs
            return static_cast<T*>(std::aligned_alloc(alignof(T), n * sizeof(T)));
    }

    T* items_ = nullptr;
    std::size_t count_ = 0;
};

// Up to `count` buffers of `size` bytes, fewer where memory runs short: a
// thread without a buffer is one fewer thread, which changes the speed only.
inline Array<Buffer> new_buffers(std::size_t count, std::size_t size)
{
    Array<Buffer> buffers;
    if (!buffers.allocate(count))
        return buffers;
    for (std::size_t k = 0; k < count; ++k) {
        if (!(buffers[k] = new_buffer(size))) {
            buffers.size = k;
            break;
        }
    }
    return buffers;
}

}  // namespace reading
