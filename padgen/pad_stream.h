// The pad in buffers: generated ahead on several threads, handed over in
// order to one writer, with memory that does not grow with the pad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

// A ring of buffers: 32 of 512 KiB keep any pad within 16 MiB, and let up to
// 16 generator threads work while as many filled buffers wait for the writer.
inline constexpr std::size_t pad_buffer_bytes = std::size_t{1} << 19;
inline constexpr int pad_ring_buffers = 32;

struct FreeRing {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
struct PadRing {
    // From malloc: even the nothrow form of new reports a failure by way
    // of an exception inside the C++ library, which under a tight limit may
    // not be had either, and then the run would end by a signal.
    std::unique_ptr<std::uint8_t[], FreeRing> memory;  // null when it could not be had
    std::size_t buffer_bytes;
    int buffers;
};
// The ring for a pad of n bytes: no more buffers, and no larger ones, than
// the pad needs.
PadRing allocate_pad_ring(std::uint64_t n, std::size_t buffer_bytes = pad_buffer_bytes,
                          int buffers = pad_ring_buffers);

// Takes the next piece of the pad, in order; returns 0 or an errno that ends
// the stream.
using PadSink = std::function<int(const std::uint8_t* bytes, std::size_t n)>;

// Generates the n bytes of the pad of `seed` on up to `threads` threads and
// hands them to `sink` on the calling thread, buffer by buffer. The bytes are
// the same for every thread count and ring. Returns 0, or the first nonzero
// result of the sink, after which nothing more is generated or handed over.
int stream_pad(PadRing& ring, std::uint32_t seed, std::uint64_t n, int threads, const PadSink& sink);

