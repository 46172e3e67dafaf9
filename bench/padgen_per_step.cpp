// The straightforward generator, for the benchmark to compare against: the
// whole block in memory, one Schrage step per byte, then one write into the
// same kind of file as padgen's.
#include <cstdlib>

#include "pad.h"
#include "pad_file.h"
#include "pad_seed.h"

int main(int argc, char** argv)
{
    const auto n = static_cast<std::size_t>(std::strtoull(argc > 1 ? argv[1] : "1048576", nullptr, 10));
    auto* block = static_cast<std::uint8_t*>(std::malloc(n));
    if (block == nullptr)
        return 2;
    generate_pad_reference(seed_from_ticks(), block, n);
    PadTarget target;
    int error = open_pad_target(target);
    if (error == 0)
        error = write_pad_bytes(target, block, n);
    if (error == 0)
        error = finish_pad_target(target);
    else
        abandon_pad_target(target);
    std::free(block);
    return error == 0 ? 0 : 2;
}
