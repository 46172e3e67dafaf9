// The terminate handler for an allocation that could not even be reported.
#include "no_exception.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

#include "ending_signals.h"

namespace {

// A terminate handler reaches nothing but module-wide state: the message
// and where it goes, set once before any thread starts.
const char* no_exception_message = nullptr;
int no_exception_fd = STDERR_FILENO;

[[noreturn]] void on_terminate()
{
    if (std::current_exception() == nullptr && no_exception_message != nullptr) {
        remove_file_to_remove();
        const ssize_t written = write(no_exception_fd, no_exception_message, std::strlen(no_exception_message));
        static_cast<void>(written);
        _exit(2);
    }
    std::abort();
}

}  // namespace

void end_without_exceptions_by(int fd, const char* message)
{
    no_exception_fd = fd;
    no_exception_message = message;
    std::set_terminate(on_terminate);
}
