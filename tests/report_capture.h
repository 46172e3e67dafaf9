// The report as text, for the tests and the fuzzers: print_report into a
// memory stream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "report.h"

inline std::string captured_report(const Options& options, const SampleStats& state,
                                   const StatsResult& figures)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    print_report(out, options, state, figures);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}
