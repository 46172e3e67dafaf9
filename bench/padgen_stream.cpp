// The pad generated to memory only: the threaded stream with a sink that
// keeps nothing, for each thread count given, so that generation alone can
// be set against writing the file. Prints one line a thread count: threads,
// seconds, GB/s.
// Usage: padgen_stream BYTES THREADS...
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pad_stream.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: padgen_stream BYTES THREADS...\n");
        return 2;
    }
    const std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
    PadRing ring = allocate_pad_ring(n);
    if (!ring.memory)
        return 2;
    for (int i = 2; i < argc; ++i) {
        const int threads = std::atoi(argv[i]);
        unsigned sum = 0;  // one byte a buffer, so that nothing is optimised away
        const auto start = std::chrono::steady_clock::now();
        stream_pad(ring, 0x12345678u, n, threads, [&sum](const std::uint8_t* bytes, std::size_t length) {
            sum += bytes[length - 1];
            return 0;
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%d %.4f %.2f %u\n", threads, seconds, static_cast<double>(n) / seconds / 1e9, sum);
    }
    return 0;
}
