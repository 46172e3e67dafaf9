// Drawing the progress line on standard error.
#include "progress.h"

#include <cstdio>
#include <unistd.h>

#include "printers.h"
#include "write_all.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto quiet_time = std::chrono::seconds(1);           // before the first line
constexpr auto redraw_time = std::chrono::milliseconds(250);   // between lines
constexpr std::size_t line_width = 79;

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
    // The name gives way to the figures where the line would be too long.
    std::string name = p.name;
    const std::string tail = figures;
    const std::size_t room = line_width - 8 - tail.size();
    if (name.size() > room)
        name = "..." + name.substr(name.size() - (room - 3));
    std::string text = "\rvuxmap: " + name + tail;
    if (text.size() < line_width + 1)
        text.append(line_width + 1 - text.size(), ' ');
    write_line(text);
    p.shown = true;
}

void progress_end(ProgressLine& p)
{
    if (!p.shown)
        return;
    write_line("\r" + std::string(line_width, ' ') + "\r");
    p.shown = false;
}
