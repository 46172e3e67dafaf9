// Reading an input on several threads leaves the state that one pass of the
// per-byte reference leaves: regular files around the piece boundaries, pipes
// around the ring's buffer size, a non-blocking pipe, and the failures. Read
// as a map, every block's state is that of its bytes alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "blocks.h"
#include "threads.h"
#include "fold.h"
#include "read.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ThreadCount, FromTheSetting)
{
    constexpr int cpus = 6;
    const struct {
        const char* setting;
        int threads;
    } cases[] = {
        {nullptr, cpus}, {"", cpus},     {"1", 1},        {"3", 3},       {"007", 7},
        {"64", 64},      {"65", 64},     {"99999999999999999999999", 64},
        // Not a positive integer: the default stands.
        {"0", cpus},     {"-2", cpus},   {"+2", cpus},    {" 2", cpus},   {"2 ", cpus},
        {"1x", cpus},    {"abc", cpus},  {"1.5", cpus},   {"0x10", cpus},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thread_count(c.setting, cpus), c.threads) << (c.setting ? c.setting : "unset");
}

struct Mode {
    const char* name;
    Options options;
};

std::vector<Mode> modes()
{
    Options bits;
    bits.bit_mode = 1;
    Options fold;
    fold.fold = 1;
    return {{"bytes", Options{}}, {"bits", bits}, {"fold", fold}};
}

SampleStats reference_state(const Bytes& bytes, const Options& options)
{
    Bytes input = bytes;
    if (options.fold) {
        for (std::uint8_t& b : input)
            b = lower_letter(b);
    }
    SampleStats s;
    stats_begin(s, options.bit_mode);
    stats_add_reference(s, input.data(), static_cast<std::ptrdiff_t>(input.size()));
    return s;
}

// A file in the test's own directory, removed when the test ends.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes)
    {
        char name[] = "/tmp/vux-read-test-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int open_at(off_t offset, int flags = O_RDONLY) const
    {
        const int fd = open(path_.c_str(), flags);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(lseek(fd, offset, SEEK_SET), offset);
        return fd;
    }

private:
    std::string path_;
};

TEST(ReadInput, RegularFilesAroundThePieces)
{
    // Just below two pieces a file is read on the calling thread alone; from
    // two pieces on it is cut up among the threads, and the last piece may
    // end anywhere.
    // Every size in byte mode, the other modes at one size: they take the
    // same paths.
    const std::size_t piece = min_piece_size;
    for (const std::size_t size : {2 * piece - 1, 2 * piece, 2 * piece + 1, 3 * piece + 7}) {
        const Bytes bytes = random_bytes(static_cast<std::uint32_t>(size), size);
        const TempFile file(bytes);
        for (const Mode& mode : modes()) {
            if (size != 2 * piece + 1 && mode.options.bit_mode + mode.options.fold != 0)
                continue;
            const SampleStats expected = reference_state(bytes, mode.options);
            for (const int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + mode.name + ", " +
                             std::to_string(threads) + " threads");
                const int fd = file.open_at(0);
                SampleStats s;
                ReadTrace trace;
                EXPECT_TRUE(read_input(fd, mode.options, threads, s, &trace).ok());
                close(fd);
                EXPECT_TRUE(same_state(s, expected));
                // No more threads than pieces.
                const bool pieces = threads > 1 && size >= 2 * piece;
                EXPECT_EQ(trace.path, pieces ? ReadPath::file_pieces : ReadPath::sequential);
                if (pieces) {
                    EXPECT_GE(trace.threads, 2);
                    EXPECT_LE(trace.threads, std::min<int>(threads, static_cast<int>((size + piece - 1) / piece)));
                } else {
                    EXPECT_EQ(trace.threads, 1);
                }
            }
        }
    }
}

// Standard input may be a file that something has read from already: the
// analysis starts where the descriptor stands, and the pieces count their
// Monte Carlo points from there.
TEST(ReadInput, FileFromWhereTheDescriptorStands)
{
    const std::size_t size = 2 * min_piece_size + 1001;
    const Bytes bytes = random_bytes(5, size);
    const TempFile file(bytes);
    const Bytes rest(bytes.begin() + 5, bytes.end());
    for (const Mode& mode : modes()) {
        const int fd = file.open_at(5);
        SampleStats s;
        EXPECT_TRUE(read_input(fd, mode.options, 4, s).ok());
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(size)) << "left at the end";
        close(fd);
        EXPECT_TRUE(same_state(s, reference_state(rest, mode.options))) << mode.name;
    }
}

// A descriptor that stands past the end of a file has nothing to read, and
// a file of size 0 in /proc, read from part-way, holds its bytes all the
// same: neither is a file that shrank.
TEST(ReadInput, PastTheEndAndFilesOfNoSize)
{
    const Bytes bytes = random_bytes(6, 1000);
    const TempFile file(bytes);
    for (const int threads : {1, 4}) {
        const int fd = file.open_at(1100);
        SampleStats s;
        EXPECT_TRUE(read_input(fd, Options{}, threads, s).ok()) << threads << " threads";
        EXPECT_EQ(s.sample_count, 0);
        close(fd);
        const int proc = open("/proc/self/status", O_RDONLY);
        ASSERT_GE(proc, 0);
        ASSERT_EQ(lseek(proc, 10, SEEK_SET), 10);
        SampleStats p;
        EXPECT_TRUE(read_input(proc, Options{}, threads, p).ok()) << threads << " threads";
        EXPECT_GT(p.sample_count, 0);
        close(proc);
    }
}

// Writes `bytes` into the pipe in runs of random length, now and then
// pausing, then closes it. A reader that has gone, say after an early
// failure, ends the writing: SIGPIPE is blocked on this thread, so the write
// fails with EPIPE instead of blocking or ending the test program.
void feed_pipe(int fd, const Bytes& bytes, unsigned seed, bool pause)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::mt19937 rng(seed);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 70000);
        const ssize_t put = write(fd, bytes.data() + at, n);
        if (put <= 0)
            break;  // the reader has gone; what it read is the test's to judge
        at += static_cast<std::size_t>(put);
        if (pause && rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
}

SampleStats read_pipe(const Bytes& bytes, const Options& options, int threads, bool nonblocking,
                      ReadResult& error)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    if (nonblocking)
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    std::thread writer(feed_pipe, ends[1], std::cref(bytes), static_cast<unsigned>(bytes.size()),
                       nonblocking);
    SampleStats s;
    ReadTrace trace;
    error = read_input(ends[0], options, threads, s, &trace);
    // The read end goes first, so that a writer left with bytes to write
    // after a reading that stopped early is released, never waited on.
    close(ends[0]);
    writer.join();
    EXPECT_EQ(trace.path, threads > 1 ? ReadPath::stream_ring : ReadPath::sequential);
    return s;
}

TEST(ReadInput, PipesAroundTheRingBuffers)
{
    const std::size_t buffer = stream_buffer_size;
    for (const std::size_t size : {std::size_t{1}, buffer - 1, buffer, buffer + 1, 5 * buffer + 3}) {
        const Bytes bytes = random_bytes(static_cast<std::uint32_t>(size), size);
        for (const Mode& mode : modes()) {
            const SampleStats expected = reference_state(bytes, mode.options);
            for (const int threads : {1, 2, 4, 16}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + mode.name + ", " +
                             std::to_string(threads) + " threads");
                ReadResult error = ReadResult::failure(EINVAL);
                const SampleStats s = read_pipe(bytes, mode.options, threads, false, error);
                EXPECT_TRUE(error.ok());
                EXPECT_TRUE(same_state(s, expected));
            }
        }
    }
}

// A non-blocking descriptor with no data yet is waited on, not a failure.
TEST(ReadInput, NonBlockingPipeIsWaitedOn)
{
    const Bytes bytes = random_bytes(17, 3 * stream_buffer_size + 11);
    for (const int threads : {1, 3}) {
        ReadResult error = ReadResult::failure(EINVAL);
        const SampleStats s = read_pipe(bytes, Options{}, threads, true, error);
        EXPECT_TRUE(error.ok()) << threads << " threads";
        EXPECT_TRUE(same_state(s, reference_state(bytes, Options{}))) << threads << " threads";
    }
}

// A descriptor that cannot be read fails the same way on every path.
TEST(ReadInput, ReadErrorOnEveryPath)
{
    const TempFile file(random_bytes(9, 2 * min_piece_size + 5));
    for (const int threads : {1, 2, 5}) {
        const int fd = file.open_at(0, O_WRONLY);
        SampleStats s;
        EXPECT_EQ(read_input(fd, Options{}, threads, s), ReadResult::failure(EBADF)) << threads << " threads";
        close(fd);
    }
}

// Checks each block handed back against the reference state of its bytes
// alone, and that they come in order and cover the input.
struct BlockChecker {
    const Bytes& bytes;
    const Options& options;
    std::uint64_t block_size;
    std::uint64_t next = 0;
    int wrong = 0;

    void operator()(const Block& b)
    {
        if (b.offset != next || b.length == 0 || b.length > block_size ||
            (b.length < block_size && b.offset + b.length != bytes.size())) {
            ADD_FAILURE() << "block at " << b.offset << " of " << b.length << " bytes, expected "
                          << next;
            ++wrong;
        }
        next = b.offset + b.length;
        const Bytes alone(bytes.begin() + static_cast<std::ptrdiff_t>(b.offset),
                          bytes.begin() + static_cast<std::ptrdiff_t>(next));
        const SampleStats expected = reference_state(alone, options);
        if (wrong < 3 && (!same_state(b.state, expected) ||
                          !same_figures(b.figures, stats_finish(expected)))) {
            ADD_FAILURE() << "block at " << b.offset << ": " << same_state(b.state, expected).message();
            ++wrong;
        }
    }
};

void check_map(int fd, const Bytes& bytes, const Mode& mode, int threads, std::uint64_t block_size,
               ReadPath path)
{
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes in blocks of " +
                 std::to_string(block_size) + ", " + mode.name + ", " + std::to_string(threads) +
                 " threads");
    BlockChecker checker{bytes, mode.options, block_size};
    SampleStats whole;
    ReadTrace trace;
    EXPECT_TRUE(read_blocks_traced(fd, mode.options, threads, block_size, std::ref(checker), whole,
                                   &trace)
                    .ok());
    EXPECT_EQ(checker.next, bytes.size()) << "the blocks cover the input";
    EXPECT_TRUE(same_state(whole, reference_state(bytes, mode.options)));
    EXPECT_EQ(trace.path, path);
}

// Block sizes around the ways of reading: one byte, seven, a multiple of six
// (whose points start where the whole input's do), around a read of a file,
// a buffer of the ring and a piece of the file; each leaves a short block.
TEST(ReadBlocks, EveryBlockAsIfAlone)
{
    const Bytes small = random_bytes(41, 20'001);
    const TempFile small_file(small);
    for (const Mode& mode : modes()) {
        for (const std::uint64_t block : {1, 7, 6000, 20'000, 30'000}) {
            const int fd = small_file.open_at(0);
            check_map(fd, small, mode, 4, block, ReadPath::sequential);
            close(fd);
        }
    }
    const std::size_t piece = min_piece_size;
    const Bytes large = random_bytes(43, 2 * piece + 12'345);
    const TempFile large_file(large);
    // Each size in one mode and with one thread count, so that the case
    // stays quick under the sanitizers; the modes and the sizes share no code.
    const std::vector<Mode> all = modes();
    const struct {
        std::uint64_t block;
        int threads;
        const Mode& mode;
    } cases[] = {
        {4093, 3, all[0]}, {4093, 1, all[2]}, {file_read_size + 1, 3, all[1]},
        {piece - 1, 2, all[2]},
    };
    for (const auto& c : cases) {
        const int fd = large_file.open_at(0);
        check_map(fd, large, c.mode, c.threads, c.block,
                  c.threads > 1 ? ReadPath::file_pieces : ReadPath::sequential);
        close(fd);
    }
}

TEST(ReadBlocks, PipesInBlocks)
{
    const Bytes large = random_bytes(47, 2 * stream_buffer_size + 999);
    const Bytes small(large.begin(), large.begin() + 70'001);
    for (const Mode& mode : modes()) {
        for (const std::uint64_t block : {std::uint64_t{7}, std::uint64_t{4096},
                                          std::uint64_t{stream_buffer_size - 1}}) {
            const Bytes& bytes = block < 64 ? small : large;
            for (const int threads : {1, 4}) {
                int ends[2];
                ASSERT_EQ(pipe(ends), 0);
                std::thread writer(feed_pipe, ends[1], std::cref(bytes), 5u, false);
                // Blocks of seven bytes make chunks smaller than a page: the
                // calling thread reads those alone.
                const bool ring = threads > 1 && block * 64 >= page_size;
                check_map(ends[0], bytes, mode, threads, block,
                          ring ? ReadPath::stream_ring : ReadPath::sequential);
                // The read end first: a check that stopped the reading early
                // releases the writer rather than wait on it.
                close(ends[0]);
                writer.join();
            }
        }
    }
}

TEST(ReadBlocks, EmptyInputHasNoBlock)
{
    const TempFile file(Bytes{});
    const int fd = file.open_at(0);
    int blocks = 0;
    SampleStats whole;
    EXPECT_TRUE(read_blocks(fd, Options{}, 4, 1024, [&](const Block&) { ++blocks; }, whole).ok());
    close(fd);
    EXPECT_EQ(blocks, 0);
    EXPECT_EQ(whole.sample_count, 0);
}

}  // namespace
