// The straightforward design, for the benchmark to compare against: one
// buffered getc and one accumulator call per byte, through the per-byte
// reference path. Prints terse record 1 so the script can check that it
// agrees with vux.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "stats.h"

int main(int argc, char** argv)
{
    const bool bits = argc == 3 && std::strcmp(argv[1], "-b") == 0;
    std::FILE* in = std::fopen(argv[argc - 1], "rb");
    if (argc < 2 || in == nullptr)
        return 2;
    SampleStats s;
    stats_begin(s, bits ? 1 : 0);
    for (int c; (c = std::getc(in)) != EOF;) {
        const auto b = static_cast<std::uint8_t>(c);
        stats_add_reference(s, &b, 1);
    }
    std::fclose(in);
    const StatsResult r = stats_finish(s);
    std::printf("1,%" PRId64 ",%f,%f,%f,%f,%f\n", s.sample_count, r.entropy, r.chi_square, r.mean,
                r.monte_carlo_pi, r.serial_correlation);
    return 0;
}
