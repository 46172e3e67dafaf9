// padgen: writes pad.txt, n pseudo-random bytes, and says how many it wrote.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "no_exception.h"
#include "pad_file.h"
#include "pad_seed.h"
#include "pad_size.h"
#include "pad_stream.h"
#include "threads.h"
#include "write_all.h"

namespace {

// The command tail: the arguments joined by single spaces.
std::string command_tail(int argc, char** argv)
{
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            tail += ' ';
        tail += argv[i];
    }
    return tail;
}

// The message line, ended by a carriage return and a line feed.
int say(const std::string& text, int status)
{
    const std::string line = text + "\r\n";
    if (write_all(STDOUT_FILENO, line.data(), line.size()) != 0) {
        std::fprintf(stderr, "padgen: cannot write standard output: %s\n", std::strerror(errno));
        return 2;
    }
    return status;
}

// Streams the pad into its target. Returns 0 or the errno of the failure,
// after which pad.txt is as it was. After success the signals that would end
// the run stay held back to its end, so that a run that replaced pad.txt
// always ends with its message and status 0.
int write_pad(PadRing& ring, std::uint32_t seed, std::uint64_t n, int threads)
{
    PadTarget target;
    if (const int error = open_pad_target(target); error != 0)
        return error;
    const int error = stream_pad(ring, seed, n, threads, [&target](const std::uint8_t* bytes, std::size_t length) {
        return write_pad_bytes(target, bytes, length);
    });
    if (error != 0) {
        abandon_pad_target(target);
        return error;
    }
    return finish_pad_target(target);
}

}  // namespace

int main(int argc, char** argv)
{
    // Like every message of padgen's, on the standard output.
    end_without_exceptions_by(STDOUT_FILENO, "Cannot allocate memory\r\n");
    const PadSize size = size_from_number(parse_number(command_tail(argc, argv).c_str()));
    if (size.n < 1)
        return say("Size " + std::to_string(size.n) + " is out of range (1 to 2147483647), nothing written", 2);

    const std::uint32_t seed = seed_from_ticks();
    const auto n = static_cast<std::uint64_t>(size.n);
    PadRing ring = allocate_pad_ring(n);
    if (!ring.memory) {
        // What could not be had is the ring, not the pad: at most 16 MiB.
        const std::size_t ring_bytes = ring.buffer_bytes * static_cast<std::size_t>(ring.buffers);
        return say("Cannot allocate " + std::to_string(ring_bytes) + " bytes for the buffers, nothing written", 2);
    }

    if (const int error = write_pad(ring, seed, n, thread_count(std::getenv("PADGEN_THREADS"), available_cpus())); error != 0)
        return say(std::string("Cannot write ") + pad_file_name + ": " + std::strerror(error), 2);

    if (size.is_default)
        return say("No command line size specified, default 1 meg written", 0);
    return say("User specified " + std::to_string(n) + " bytes written", 0);
}
