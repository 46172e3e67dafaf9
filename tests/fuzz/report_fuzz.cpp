// Random figures, including the marks, zero, huge, negative, infinite and
// subnormal values, never overflow a buffer or print "nan".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "report.h"

namespace {

// A double from eight input bytes; the few NaNs become one of the values a
// report must cope with instead.
double figure(const std::uint8_t* p)
{
    double v;
    std::memcpy(&v, p, sizeof v);
    if (std::isnan(v)) {
        static const double specials[] = {undefined_figure, undefined_threshold, 0.0, -0.0,
                                          std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::denorm_min(), 1e308, -1e308};
        v = specials[p[0] % 8];
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 41)
        return 0;
    Options options;
    options.bit_mode = data[0] & 1;
    options.counts = (data[0] >> 1) & 1;
    options.terse = (data[0] >> 2) & 1;
    const StatsResult r{figure(data + 1), figure(data + 9), figure(data + 17), figure(data + 25),
                        figure(data + 33)};
    // Counts as the driver keeps them: non-negative, adding up to the total.
    OccurrenceCounts counts;
    for (std::size_t i = 41; i + 4 <= size && i < 41 + 4 * 256; i += 4) {
        std::uint32_t c;
        std::memcpy(&c, data + i, 4);
        counts.value[options.bit_mode ? (i / 4) % 2 : ((i - 41) / 4) % 256] += c;
    }
    for (const std::int64_t c : counts.value)
        counts.total += c;
    if (counts.total == 0) {
        counts.value[0] = 1;
        counts.total = 1;
    }

    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    const int status = print_report(out, options, options.bit_mode ? "bit" : "byte", counts, r);
    std::fclose(out);
    const std::string text(buffer, length);
    std::free(buffer);
    if (status != 0 || text.find("nan") != std::string::npos) {
        std::fprintf(stderr, "status %d, report:\n%s", status, text.c_str());
        std::abort();
    }
    return 0;
}
