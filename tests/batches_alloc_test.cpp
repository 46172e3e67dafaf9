// The records of a map on their way through the formatting threads, with
// allocations refused: each allocation in turn refused alone, and every
// allocation refused from each point on. Whatever is refused, the output
// is the same bytes as when the calling thread prints every record itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "record_batches.h"

namespace {

// The allocation that is refused first, counted from when the count is
// armed (-1: none), and whether every later one is refused too.
std::atomic<long> allocations{0};
std::atomic<long> refuse_at{-1};
std::atomic<bool> refuse_the_rest{false};

bool refused()
{
    const long at = refuse_at.load();
    if (at < 0)
        return false;
    const long k = allocations.fetch_add(1);
    return k == at || (refuse_the_rest.load() && k > at);
}

}  // namespace

void* operator new(std::size_t size)
{
    if (refused())
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Out of line, so that the compiler does not pair the malloc inside the
// replaced new with a free it sees here and warn of a mismatch.
[[gnu::noinline]] static void release(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

// What the records print as, through an output on a memory file.
std::string printed(const MapOptions& options, const NameForms& name, int workers, long refuse,
                    bool rest, long* counted = nullptr)
{
    const int fd = memfd_create("records", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    {
        auto out = std::make_unique<Output>();
        out->fd = fd;
        RecordBatches b;
        b.options = &options;
        b.name = &name;
        b.out = out.get();
        b.workers = workers;
        b.limit = 16;  // many batches, so that every step of one is met often
        allocations = 0;
        refuse_the_rest = rest;
        refuse_at = refuse;
        for (int k = 0; k < 3000; ++k) {
            Record r;
            r.row.offset = static_cast<std::uint64_t>(k) * 64;
            r.row.length = 64;
            r.row.figures = StatsResult{k / 400.0, k * 1.25, k % 256 + 0.5, 3.0 + k / 1e4, -k / 1e5};
            r.row.p_value = 1.0 / (k + 1);
            batches_add(b, r);
        }
        batches_finish(b);
        refuse_at = -1;
        if (counted != nullptr)
            *counted = allocations.load();
        output_flush(*out);
        EXPECT_EQ(out->error, 0);
    }
    std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    return text;
}

TEST(RecordBatches, NoRecordLostWhereMemoryIsRefused)
{
    MapOptions options;
    options.format = Format::csv;
    const NameForms name = name_forms("input.bin");
    const std::string want = printed(options, name, 0, -1, false);
    ASSERT_FALSE(want.empty());
    long total = 0;
    ASSERT_EQ(printed(options, name, 3, 1L << 40, false, &total), want);
    ASSERT_GT(total, 20) << "the batches allocate: the sweep below means something";
    // Every allocation up to the total, by a step that keeps the run short.
    const long step = std::max(1L, total / 400);
    for (const bool rest : {false, true}) {
        for (long at = 0; at <= total; at += step) {
            ASSERT_EQ(printed(options, name, 3, at, rest), want)
                << "allocation " << at << (rest ? " and every later one" : " alone") << " refused";
        }
    }
}

}  // namespace
