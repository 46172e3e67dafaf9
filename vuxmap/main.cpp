// vuxmap: where in a file does the data stop looking random? Options, then
// each input mapped in turn onto standard output and into the picture, then
// the exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "finish_stdout.h"
#include "map.h"
#include "names.h"
#include "no_exception.h"
#include "options.h"
#include "output.h"
#include "plot.h"
#include "printers.h"
#include "run_files.h"
#include "threads.h"

namespace {

// Maps every input and gives the exit status; the picture, if any, is open.
int map_all(const MapOptions& options, PlotFile* plot)
{
    const int threads = thread_count(std::getenv("VUX_THREADS"), available_cpus());
    auto out = std::make_unique<Output>();
    out->fd = STDOUT_FILENO;
    print_start(*out, options);
    bool mapped_all = true;
    for (std::size_t k = 0; k < options.files.size(); ++k) {
        if (!map_input(options, options.files[k], k == 0, threads, *out, plot))
            mapped_all = false;
        // Nothing more can be printed: the rest is not read. A picture that
        // cannot be written fails the run at its end, but the tables of the
        // other inputs are still wanted.
        if (out->error != 0)
            break;
    }
    output_flush(*out);
    int status = mapped_all ? 0 : 2;
    if (out->error != 0) {
        std::fprintf(stderr, "vuxmap: cannot write standard output: %s\n", std::strerror(out->error));
        status = 2;
    }

    // The picture is the whole run's or none: after any failure an older
    // picture of that name stays as it was.
    if (plot != nullptr) {
        std::string why;
        if (status == 0) {
            if (plot_commit(*plot, why))
                return 0;
        } else {
            plot_abandon(*plot);
            why = out->error != 0 ? "standard output could not be written"
                                  : "an input could not be mapped";
        }
        std::fprintf(stderr, "vuxmap: the plot %s was not written: %s\n",
                     readable_name(options.plot_path).c_str(), why.c_str());
        return 2;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    end_without_exceptions_by(STDERR_FILENO, "vuxmap: Cannot allocate memory\n");
    // Before any file is opened, so that none takes the number of a closed
    // standard stream.
    const StandardDescriptors standard = hold_standard_descriptors();
    MapOptions options;
    switch (scan_command_line(argc, argv, options, stdout, stderr)) {
    case Command::done: return finish_stdout("vuxmap", 0);  // after --help or --version
    case Command::refused: return 2;
    case Command::map: break;
    }
    if (const std::string why = coinciding_files(options, standard); !why.empty()) {
        std::fprintf(stderr, "vuxmap: %s\n", why.c_str());
        return 2;
    }

    PlotFile plot;
    try {
        if (options.plot_path != nullptr) {
            std::string why;
            if (!plot_open(plot, options.plot_path, static_cast<int>(options.files.size()),
                           options.force, why)) {
                std::fprintf(stderr, "vuxmap: cannot write the plot %s: %s\n",
                             readable_name(options.plot_path).c_str(), why.c_str());
                return 2;
            }
        }
        return map_all(options, options.plot_path != nullptr ? &plot : nullptr);
    } catch (const std::bad_alloc&) {
        // Whatever was begun is given up: the picture's file goes, and the
        // run ends with its message, never a signal.
        if (options.plot_path != nullptr)
            plot_abandon(plot);
        std::fprintf(stderr, "vuxmap: %s\n", std::strerror(ENOMEM));
        return 2;
    }
}
