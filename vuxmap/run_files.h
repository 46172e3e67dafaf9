// The files a run touches besides its inputs: standard input and output and
// the picture, and where they would coincide with an input.
#pragma once

#include <string>

#include "options.h"

// Which of the descriptors 0, 1 and 2 were closed when the program began.
struct StandardDescriptors {
    bool closed[3] = {false, false, false};
};

// Puts a placeholder on each of the descriptors 0 to 2 that is closed, so
// that no file of the run's own takes its number: /dev/null opened with
// O_PATH, on which a read or a write fails with EBADF just as on a closed
// descriptor. So a closed stream fails as it would without a picture.
StandardDescriptors hold_standard_descriptors();

// Before anything is read: an empty string when the run may go on, or why
// not. Refused are a picture that is one of the inputs (the same file,
// through links, standard input included) or standard output, and a
// standard output that is a regular file also read as an input, which would
// grow without bound as it is read.
std::string coinciding_files(const MapOptions& options, const StandardDescriptors& standard);
