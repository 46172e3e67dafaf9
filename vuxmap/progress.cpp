// Drawing the progress line on standard error.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printers.h"
#include "write_all.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto quiet_time = std::chrono::seconds(1);           // before the first line
constexpr auto redraw_time = std::chrono::milliseconds(250);   // between lines
constexpr std::size_t default_width = 79;  // where the error stream is no terminal, or says no width

// The room on the line: the terminal's width less one column, so that the
// cursor never reaches its edge and wraps, asked anew at every drawing, so
// that a terminal made narrower meanwhile is met.
std::size_t line_width()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return default_width;
    return std::max<std::size_t>(size.ws_col, 2) - 1;
}

void write_line(const std::string& text)
{
    // A failure to draw the line is no failure of the map.
    (void)write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

bool progress_wanted(Progress setting)
{
    switch (setting) {
    case Progress::on: return true;
    case Progress::off: return false;
    case Progress::automatic: break;
    }
    // On a terminal that the map itself is printed on, the line would tear
    // the records apart: it shows only where they go elsewhere.
    return isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) != 1;
}

void progress_begin(ProgressLine& p, bool enabled, const std::string& name, std::uint64_t total)
{
    p.enabled = enabled;
    p.shown = false;
    p.name = name;
    p.total = total;
    p.began = p.last = Clock::now();
    p.checked = 0;
}

void progress_show(ProgressLine& p, std::uint64_t bytes)
{
    const auto now = Clock::now();
    if (now - p.began < quiet_time || (p.shown && now - p.last < redraw_time))
        return;
    p.last = now;
    const double seconds = std::chrono::duration<double>(now - p.began).count();
    char done[24];
    char rate[24];
    format_readable_size(done, sizeof done, bytes);
    format_readable_size(rate, sizeof rate, static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds));
    char figures[96];
    if (p.total != 0) {
        char total[24];
        format_readable_size(total, sizeof total, p.total);
        std::snprintf(figures, sizeof figures, ": %s of %s (%.0f%%), %s/s", done, total,
                      100.0 * static_cast<double>(bytes) / static_cast<double>(p.total), rate);
    } else {
        std::snprintf(figures, sizeof figures, ": %s, %s/s", done, rate);
    }
    // The name gives way to the figures where the line would be too long,
    // and the figures to the width where even they would be.
    const std::size_t width = line_width();
    const std::string tail = figures;
    const std::string lead = "vuxmap: ";
    std::string name = p.name;
    const std::size_t fixed = lead.size() + tail.size();
    const std::size_t room = width > fixed ? width - fixed : 0;
    if (name.size() > room)
        name = room > 3 ? "..." + name.substr(name.size() - (room - 3)) : std::string();
    std::string text = lead + name + tail;
    if (text.size() > width)
        text.resize(width);
    text.append(width - text.size(), ' ');  // over the longer line before
    write_line("\r" + text);
    p.shown = true;
}

void progress_end(ProgressLine& p)
{
    if (!p.shown)
        return;
    std::string blank(line_width() + 2, ' ');
    blank.front() = blank.back() = '\r';
    write_line(blank);
    p.shown = false;
}

bool progress_shares_terminal()
{
    struct stat out {};
    struct stat err {};
    return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

void progress_clear(void* line)
{
    progress_end(*static_cast<ProgressLine*>(line));
}
