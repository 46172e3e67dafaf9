// Standard descriptors held open, and the files that must not coincide.
#include "run_files.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "names.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique only within one device, so both must agree.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

StandardDescriptors hold_standard_descriptors()
{
    StandardDescriptors standard;
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        // Noted before the number is filled, since afterwards the placeholder makes the descriptor
        // look open.
        standard.closed[fd] = true;
        // The lowest free number is this one, as the lower ones are open.
        int held = open("/dev/null", O_PATH);
        if (held < 0)
            held = open("/", O_PATH);
        // Another number comes back only when a lower one could not be filled; the placeholder is
        // then moved to its place.
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
    return standard;
}

std::string coinciding_files(const MapOptions& options, const StandardDescriptors& standard)
{
    struct stat out {};
    // A descriptor that was closed now holds a placeholder, which must not be compared as if it
    // were the output.
    const bool have_out = !standard.closed[1] && fstat(STDOUT_FILENO, &out) == 0;
    struct stat picture {};
    // A plot that does not exist yet fails stat and so coincides with nothing.
    const bool have_picture = options.plot_path != nullptr && stat(options.plot_path, &picture) == 0;
    if (have_picture && have_out && same_file(picture, out))
        return "cannot write the plot " + readable_name(options.plot_path) + ": it is standard output";

    for (const char* name : options.files) {
        struct stat in {};
        const bool standard_input = std::strcmp(name, "-") == 0;
        if (standard_input ? standard.closed[0] || fstat(STDIN_FILENO, &in) != 0 : stat(name, &in) != 0)
            continue;  // reported when it is opened
        if (have_picture && same_file(picture, in))
            return "cannot write the plot " + readable_name(options.plot_path) + ": it is " +
                   (standard_input ? "standard input" : "the input " + readable_name(name));
        // Only regular files grow as they are read; a terminal serving as both input and output is
        // allowed.
        if (have_out && S_ISREG(out.st_mode) && S_ISREG(in.st_mode) && same_file(out, in))
            return shown_input(name) + ": it is standard output too, which would grow as it is read";
    }
    // An empty string means that no files coincide.
    return {};
}
