// padgen: writes pad.txt, n pseudo-random bytes, and says how many it wrote.
#include <cstdio>
#include <cstring>
#include <string>

#include "pad.h"
#include "pad_file.h"

namespace {

// The command tail: the arguments joined by single spaces.
std::string command_tail(int argc, char** argv)
{
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            tail += ' ';
        tail += argv[i];
    }
    return tail;
}

int say(const std::string& line, int status)
{
    if (write_line(line.c_str()) != 0) {
        std::fprintf(stderr, "padgen: cannot write standard output: %s\n", std::strerror(errno));
        return 2;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    const PadSize size = size_from_number(parse_number(command_tail(argc, argv).c_str()));
    if (size.n < 1)
        return say("Size " + std::to_string(size.n) +
                       " is out of range (1 to 2147483647), nothing written", 2);

    seed_from_ticks();
    const auto block = generate_pad(size.n);
    if (!block)
        return say("Cannot allocate " + std::to_string(size.n) + " bytes, nothing written", 2);

    const auto n = static_cast<std::size_t>(size.n);
    if (const int error = write_pad_file(block.get(), n); error != 0)
        return say(std::string("Cannot write ") + pad_file_name + ": " + std::strerror(error), 2);

    if (size.is_default)
        return say("No command line size specified, default 1 meg written", 0);
    return say("User specified " + std::to_string(n) + " bytes written", 0);
}
