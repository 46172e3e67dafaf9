// vux: how random is a stream of data? Options, input, figures, report.
#include <cstdio>

#include "driver.h"
#include "options.h"
#include "report.h"
#include "stats.h"

int main(int argc, char** argv)
{
    Options options;
    const char* file_name = nullptr;
    const int status = scan_command_line(argc, argv, options, file_name, stdout);
    if (status >= 0)
        return finish_output(status);

    const char* const unit = options.bit_mode ? "bit" : "byte";
    OccurrenceCounts counts;
    if (!analyse_input(file_name, options, counts))
        return finish_output(2);
    if (counts.total == 0) {
        std::printf("Input is empty: nothing to analyse.\n");
        return finish_output(2);
    }

    StatsResult result;
    stats_finish(result);
    return finish_output(print_report(stdout, options, unit, counts, result));
}
