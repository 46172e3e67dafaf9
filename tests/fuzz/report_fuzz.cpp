// Random figures, including the marks, zero, huge, negative, infinite and
// subnormal values, never overflow a buffer or print "nan".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "report.h"
#include "report_capture.h"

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
    // Counts as an analysis keeps them: non-negative, adding up to the total.
    SampleStats state;
    stats_begin(state, options.bit_mode);
    for (std::size_t i = 41; i + 4 <= size && i < 41 + 4 * 256; i += 4) {
        std::uint32_t c;
        std::memcpy(&c, data + i, 4);
        state.value_counts[options.bit_mode ? (i / 4) % 2 : ((i - 41) / 4) % 256] += c;
    }
    for (const std::int64_t c : state.value_counts)
        state.sample_count += c;
    if (state.sample_count == 0) {
        state.value_counts[0] = 1;
        state.sample_count = 1;
    }

    const std::string text = captured_report(options, state, r);
    if (text.find("nan") != std::string::npos) {
        std::fprintf(stderr, "report:\n%s", text.c_str());
        std::abort();
    }
    return 0;
}
