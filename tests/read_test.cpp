// Reading an input on several threads leaves the state that one pass of the
// per-byte reference leaves: regular files around the piece boundaries, pipes
// around the ring's buffer size, a non-blocking pipe, and the failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver.h"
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
    // Just below two pieces a file is read on one thread; from two pieces on
    // it is cut up, and the last piece may end anywhere.
    const std::size_t piece = min_piece_size;
    for (const std::size_t size : {2 * piece - 1, 2 * piece, 2 * piece + 1, 3 * piece + 7}) {
        const Bytes bytes = random_bytes(static_cast<std::uint32_t>(size), size);
        const TempFile file(bytes);
        for (const Mode& mode : modes()) {
            const SampleStats expected = reference_state(bytes, mode.options);
            for (const int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + mode.name + ", " +
                             std::to_string(threads) + " threads");
                const int fd = file.open_at(0);
                SampleStats s;
                EXPECT_EQ(read_input(fd, mode.options, threads, s), 0);
                close(fd);
                EXPECT_TRUE(same_state(s, expected));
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
        EXPECT_EQ(read_input(fd, mode.options, 4, s), 0);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(size)) << "left at the end";
        close(fd);
        EXPECT_TRUE(same_state(s, reference_state(rest, mode.options))) << mode.name;
    }
}

// Writes `bytes` into the pipe in runs of random length, now and then
// pausing, then closes it.
void feed_pipe(int fd, const Bytes& bytes, unsigned seed, bool pause)
{
    std::mt19937 rng(seed);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 70000);
        const ssize_t put = write(fd, bytes.data() + at, n);
        ASSERT_GT(put, 0);
        at += static_cast<std::size_t>(put);
        if (pause && rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
}

SampleStats read_pipe(const Bytes& bytes, const Options& options, int threads, bool nonblocking,
                      int& error)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    if (nonblocking)
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    std::thread writer(feed_pipe, ends[1], std::cref(bytes), static_cast<unsigned>(bytes.size()),
                       nonblocking);
    SampleStats s;
    error = read_input(ends[0], options, threads, s);
    writer.join();
    close(ends[0]);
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
                int error = -2;
                const SampleStats s = read_pipe(bytes, mode.options, threads, false, error);
                EXPECT_EQ(error, 0);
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
        int error = -2;
        const SampleStats s = read_pipe(bytes, Options{}, threads, true, error);
        EXPECT_EQ(error, 0) << threads << " threads";
        EXPECT_TRUE(same_state(s, reference_state(bytes, Options{}))) << threads << " threads";
    }
}

// A file that ends before the length it was to be read to: the pieces would
// leave a hole, so the read fails instead of giving figures.
TEST(ReadInput, FileEndingBeforeItsSizeIsChanged)
{
    const std::size_t size = 2 * min_piece_size + 5;
    const TempFile file(random_bytes(3, size));
    for (const int threads : {1, 4}) {
        const int fd = file.open_at(0);
        SampleStats s;
        stats_begin(s, 0);
        EXPECT_EQ(read_file_pieces(fd, 0, size + min_piece_size, Options{}, threads, s),
                  input_changed)
            << threads << " threads";
        close(fd);
    }
}

// A descriptor that cannot be read fails the same way on every path.
TEST(ReadInput, ReadErrorOnEveryPath)
{
    const TempFile file(random_bytes(9, 2 * min_piece_size + 5));
    for (const int threads : {1, 2, 5}) {
        const int fd = file.open_at(0, O_WRONLY);
        SampleStats s;
        EXPECT_EQ(read_input(fd, Options{}, threads, s), EBADF) << threads << " threads";
        close(fd);
    }
}

}  // namespace
