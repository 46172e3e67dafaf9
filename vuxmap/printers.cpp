// The table, CSV and JSON Lines records.
#include "printers.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "names.h"

namespace {

bool undefined(double figure) { return figure < undefined_threshold || std::isnan(figure); }

// The figures in the order the records give them, with their JSON keys.
struct Field {
    const char* key;
    double value;
};

void json_number(Output& out, double value)
{
    if (undefined(value))
        output_text(out, "null");
    else
        output_double(out, value);
}

void csv_number(Output& out, double value)
{
    if (!undefined(value))
        output_double(out, value);
}

void json_row(Output& out, std::string_view name, const Row& row, bool summary)
{
    const bool defined = row.length != 0;
    const double nothing = undefined_figure;
    const Field fields[] = {
        {"entropy", defined ? row.figures.entropy : nothing},
        {"chi_square", defined ? row.figures.chi_square : nothing},
        {"p_value", defined ? row.p_value : nothing},
        {"mean", defined ? row.figures.mean : nothing},
        {"monte_carlo_pi", defined ? row.figures.monte_carlo_pi : nothing},
        {"serial_correlation", defined ? row.figures.serial_correlation : nothing},
    };
    output_text(out, "{\"file\": ");
    output_json_string(out, name);
    output_text(out, ", \"offset\": ");
    output_unsigned(out, row.offset);
    output_text(out, ", \"length\": ");
    output_unsigned(out, row.length);
    for (const Field& f : fields) {
        output_text(out, ", \"");
        output_text(out, f.key);
        output_text(out, "\": ");
        json_number(out, f.value);
    }
    output_text(out, summary ? ", \"summary\": true}\n" : "}\n");
}

void csv_row(Output& out, std::string_view name, const Row& row, const char* kind)
{
    output_csv_field(out, name);
    output_char(out, ',');
    output_text(out, kind);
    output_char(out, ',');
    output_unsigned(out, row.offset);
    output_char(out, ',');
    output_unsigned(out, row.length);
    const bool defined = row.length != 0;
    for (const double v : {row.figures.entropy, row.figures.chi_square, row.p_value,
                           row.figures.mean, row.figures.monte_carlo_pi,
                           row.figures.serial_correlation}) {
        output_char(out, ',');
        if (defined)
            csv_number(out, v);
    }
    output_text(out, "\r\n");
}

// The table's columns: offset in hexadecimal and for a person, then the
// length and the figures.
constexpr const char* table_header =
    "      offset    position      length   entropy   chi-square     p-value      mean"
    "  monte-carlo      serial\n";

void table_offset(char* text, std::size_t capacity, std::uint64_t offset)
{
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(offset));
    char readable[24];
    format_readable_size(readable, sizeof readable, offset);
    std::snprintf(text, capacity, "%12s  %10s", hex, readable);
}

// One figure in its column: the number, or "-" where it is undefined.
void table_figure(std::string& line, double value, int width, const char* format)
{
    char text[48];
    if (undefined(value))
        std::snprintf(text, sizeof text, "%*s", width, "-");
    else
        std::snprintf(text, sizeof text, format, width, value);
    line += text;
}

void table_row(Output& out, const char* lead, const Row& row)
{
    std::string line = lead;
    char text[48];
    std::snprintf(text, sizeof text, "  %10llu", static_cast<unsigned long long>(row.length));
    line += text;
    const bool defined = row.length != 0;
    const double nothing = undefined_figure;
    table_figure(line, defined ? row.figures.entropy : nothing, 10, "%*.6f");
    table_figure(line, defined ? row.figures.chi_square : nothing, 13, "%*.2f");
    table_figure(line, defined ? row.p_value : nothing, 12, "%*.4g");
    table_figure(line, defined ? row.figures.mean : nothing, 10, "%*.4f");
    table_figure(line, defined ? row.figures.monte_carlo_pi : nothing, 13, "%*.6f");
    table_figure(line, defined ? row.figures.serial_correlation : nothing, 12, "%*.6f");
    line += '\n';
    output_text(out, line);
}

const char* unit_name(const MapOptions& options) { return options.stats.bit_mode ? "bit" : "byte"; }

}  // namespace

void format_readable_size(char* text, std::size_t capacity, std::uint64_t bytes)
{
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    while (unit < 6 && bytes >= (std::uint64_t{1} << (10 * (unit + 1))))
        ++unit;
    const std::uint64_t whole = bytes >> (10 * unit);
    const std::uint64_t rest = bytes - (whole << (10 * unit));
    // Tenths, cut: rest * 10 / 2^(10 unit), computed without overflow.
    const std::uint64_t tenths = unit == 0 ? 0 : (rest >> (10 * unit - 10)) * 10 / 1024;
    if (tenths == 0)
        std::snprintf(text, capacity, "%llu %s", static_cast<unsigned long long>(whole), units[unit]);
    else
        std::snprintf(text, capacity, "%llu.%llu %s", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>(tenths), units[unit]);
}

void print_start(Output& out, const MapOptions& options)
{
    if (options.format == Format::csv)
        output_text(out, "file,kind,offset,length,entropy,chi_square,p_value,mean,monte_carlo_pi,"
                         "serial_correlation\r\n");
}

void print_input_start(Output& out, const MapOptions& options, std::string_view name,
                       std::uint64_t block_size, bool first_input)
{
    if (options.format != Format::table)
        return;
    char size[24];
    format_readable_size(size, sizeof size, block_size);
    std::string line = first_input ? "" : "\n";
    line += readable_name(name) + ": blocks of " + size;
    if (options.edges) {
        char thresholds[192];
        std::snprintf(thresholds, sizeof thresholds,
                      ", edges rising to %g and falling below %g bits per %s\n"
                      "      offset    position  edge        entropy\n",
                      options.rise, options.fall, unit_name(options));
        line += thresholds;
    } else {
        line += '\n';
        line += table_header;
    }
    output_text(out, line);
}

void print_block(Output& out, const MapOptions& options, std::string_view name, const Row& row)
{
    switch (options.format) {
    case Format::json: json_row(out, name, row, false); break;
    case Format::csv: csv_row(out, name, row, "block"); break;
    case Format::table: {
        char lead[64];
        table_offset(lead, sizeof lead, row.offset);
        table_row(out, lead, row);
        break;
    }
    }
}

void print_edge(Output& out, const MapOptions& options, std::string_view name, Edge edge,
                std::uint64_t offset, double entropy)
{
    const char* const kind = edge == Edge::rising ? "rising" : "falling";
    switch (options.format) {
    case Format::json:
        output_text(out, "{\"file\": ");
        output_json_string(out, name);
        output_text(out, ", \"edge\": \"");
        output_text(out, kind);
        output_text(out, "\", \"offset\": ");
        output_unsigned(out, offset);
        output_text(out, ", \"entropy\": ");
        output_double(out, entropy);
        output_text(out, "}\n");
        break;
    case Format::csv:
        output_csv_field(out, name);
        output_char(out, ',');
        output_text(out, kind);
        output_char(out, ',');
        output_unsigned(out, offset);
        output_text(out, ",,");
        output_double(out, entropy);
        output_text(out, ",,,,,\r\n");
        break;
    case Format::table: {
        char lead[64];
        table_offset(lead, sizeof lead, offset);
        char line[128];
        std::snprintf(line, sizeof line, "%s  %-8s %10.6f\n", lead, kind, entropy);
        output_text(out, line);
        break;
    }
    }
}

void print_summary(Output& out, const MapOptions& options, std::string_view name, const Row& row)
{
    switch (options.format) {
    case Format::json: json_row(out, name, row, true); break;
    case Format::csv: csv_row(out, name, row, "summary"); break;
    case Format::table:
        if (options.edges)
            output_text(out, table_header);
        char lead[64];
        std::snprintf(lead, sizeof lead, "%12s  %10s", "summary", "");
        table_row(out, lead, row);
        break;
    }
}
