// The block size when the command line names none. A regular file gets
// about a thousand blocks whatever its size: the smallest power of two that
// cuts what is left of it into at most 1024 blocks, and at least 1 KiB. A
// stream, whose length is not known in advance, gets 1 MiB blocks.
#pragma once

#include <cstdint>

inline constexpr std::uint64_t least_default_block = 1024;
inline constexpr std::uint64_t most_default_blocks = 1024;
inline constexpr std::uint64_t stream_block_size = std::uint64_t{1} << 20;

constexpr std::uint64_t default_block_size(bool regular_file, std::uint64_t bytes_left)
{
    if (!regular_file)
        return stream_block_size;
    std::uint64_t size = least_default_block;
    while (size * most_default_blocks < bytes_left)
        size *= 2;
    return size;
}

static_assert(default_block_size(true, 0) == 1024);
static_assert(default_block_size(true, 1024 * 1024) == 1024);
static_assert(default_block_size(true, 1024 * 1024 + 1) == 2048);
static_assert(default_block_size(true, 10'000'000'000) == std::uint64_t{1} << 24);
static_assert(default_block_size(false, 0) == stream_block_size);
