// vux: how random is a stream of data? Options, the input's state, the
// figures, the report, the exit status.
#include <cstdio>
#include <cstdlib>

#include "driver.h"
#include "finish_stdout.h"
#include "options.h"
#include "report.h"
#include "stats.h"

int main(int argc, char** argv)
{
    Options options;
    const char* file_name = nullptr;
    if (const int status = scan_command_line(argc, argv, options, file_name, stdout); status >= 0)
        return finish_stdout("vux", status);

    const int threads = thread_count(std::getenv("VUX_THREADS"), available_cpus());
    SampleStats state;
    if (!analyse_input(file_name, options, threads, state))
        return finish_stdout("vux", 2);
    if (state.sample_count == 0) {
        std::printf("Input is empty: nothing to analyse.\n");
        return finish_stdout("vux", 2);
    }

    const StatsResult figures = stats_finish(state);
    print_report(stdout, options, state, figures);
    return finish_stdout("vux", 0);
}
