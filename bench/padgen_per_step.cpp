// The straightforward generator, for the benchmark to compare against: one
// Schrage step per byte, then the same file writing as padgen.
#include <cstdlib>

#include "pad.h"
#include "pad_file.h"

int main(int argc, char** argv)
{
    const auto n = static_cast<std::size_t>(std::strtoull(argc > 1 ? argv[1] : "1048576", nullptr, 10));
    auto* block = static_cast<std::uint8_t*>(std::malloc(n));
    if (block == nullptr)
        return 2;
    generate_pad_reference(seed_of_ticks(tick_count()), block, n);
    const int error = write_pad_file(block, n);
    std::free(block);
    return error == 0 ? 0 : 2;
}
