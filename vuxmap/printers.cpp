// The table, CSV and JSON Lines records. Every number goes through
// std::to_chars straight into the output buffer; the name of the input is
// escaped once and copied into each record.
#include "printers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "names.h"

namespace {

using namespace std::string_view_literals;

// The NaN test is needed beside the threshold because comparing NaN with anything is false, so the
// first test alone would let it through.
bool undefined(double figure) { return figure < undefined_threshold || std::isnan(figure); }

// The six figures of a row in the order the records give them; all
// undefined for an empty input.
struct Figures {
    double values[6];
};

Figures figures_of(const Row& row)
{
    // The figures of an empty input would print like real results, so they are replaced by
    // undefined ones, which the printers show as null, an empty field or "-".
    if (row.length == 0)
        return {{undefined_figure, undefined_figure, undefined_figure, undefined_figure,
                 undefined_figure, undefined_figure}};
    const StatsResult& f = row.figures;
    // The printers match figures to json_keys, table_columns and the CSV header by position alone,
    // so a change of order here must be made in all of them.
    return {{f.entropy, f.chi_square, row.p_value, f.mean, f.monte_carlo_pi, f.serial_correlation}};
}

// Which of the six figures a record gives: a block's or a summary's all of
// them, an edge's the entropy and the p-value.
using Given = bool[6];
constexpr Given all_figures = {true, true, true, true, true, true};
constexpr Given edge_figures = {true, false, true, false, false, false};

// Each key brings the comma before it, which works because file, offset and length are already
// written when the first one comes.
constexpr std::string_view json_keys[6] = {
    ", \"entropy\": "sv, ", \"chi_square\": "sv,     ", \"p_value\": "sv,
    ", \"mean\": "sv,    ", \"monte_carlo_pi\": "sv, ", \"serial_correlation\": "sv,
};

void json_figures(Output& out, const Figures& figures, const Given& given)
{
    for (int k = 0; k < 6; ++k) {
        if (!given[k])
            continue;
        output_text(out, json_keys[k]);
        if (undefined(figures.values[k]))
            output_text(out, "null"sv);
        else
            output_double(out, figures.values[k]);
    }
}

void json_start(Output& out, const NameForms& name)
{
    output_text(out, "{\"file\": "sv);
    output_text(out, name.json);
}

// A record's fields, without its end.
void json_fields(Output& out, const NameForms& name, const Row& row)
{
    json_start(out, name);
    output_text(out, ", \"offset\": "sv);
    output_unsigned(out, row.offset);
    output_text(out, ", \"length\": "sv);
    output_unsigned(out, row.length);
    json_figures(out, figures_of(row), all_figures);
}

// The verdicts in the order the records give their counts.
constexpr BlockVerdict tallied[] = {BlockVerdict::constant, BlockVerdict::structured,
                                    BlockVerdict::compressed, BlockVerdict::random};

std::string_view verdict_text(BlockVerdict v) { return block_verdict_name(v); }

// A record's end with --verdict: the block's verdict, or the summary's count
// of each.
void json_verdict(Output& out, const Row& row, const VerdictTally* tally)
{
    if (tally == nullptr) {
        output_text(out, ", \"verdict\": \""sv);
        output_text(out, verdict_text(row.verdict));
        output_char(out, '"');
        return;
    }
    output_text(out, ", \"verdicts\": {"sv);
    for (const BlockVerdict v : tallied) {
        if (v != tallied[0])
            output_text(out, ", "sv);
        output_char(out, '"');
        output_text(out, verdict_text(v));
        output_text(out, "\": "sv);
        output_unsigned(out, tally->blocks[static_cast<int>(v)]);
    }
    output_char(out, '}');
}

void json_row(Output& out, const MapOptions& options, const NameForms& name, const Row& row,
              const VerdictTally* tally, bool summary)
{
    json_fields(out, name, row);
    if (options.verdict)
        json_verdict(out, row, summary ? tally : nullptr);
    output_text(out, summary ? ", \"summary\": true}\n"sv : "}\n"sv);
}

// With --verdict: a block's verdict (none for an edge, whose row is null),
// then the summary's counts.
void csv_verdict(Output& out, const Row* row, const VerdictTally* tally)
{
    output_char(out, ',');
    if (row != nullptr && tally == nullptr)
        output_text(out, verdict_text(row->verdict));
    for (const BlockVerdict v : tallied) {
        output_char(out, ',');
        if (tally != nullptr)
            output_unsigned(out, tally->blocks[static_cast<int>(v)]);
    }
}

// What a CSV record holds besides the name; the columns of the header that
// it does not give stay empty, so that every record has them all.
struct CsvRecord {
    std::string_view kind;
    std::uint64_t offset = 0;
    const std::uint64_t* length = nullptr;  // none for an edge
    Figures figures{};
    const Given* given = &all_figures;
    std::string_view level = ""sv;  // given only by the edges
    const Row* verdict_row = nullptr;  // the block whose verdict it gives
    const VerdictTally* tally = nullptr;
};

void csv_record(Output& out, const MapOptions& options, const NameForms& name, const CsvRecord& r)
{
    output_text(out, name.csv);
    output_char(out, ',');
    output_text(out, r.kind);
    output_char(out, ',');
    output_unsigned(out, r.offset);
    output_char(out, ',');
    if (r.length != nullptr)
        output_unsigned(out, *r.length);
    for (int k = 0; k < 6; ++k) {
        output_char(out, ',');
        if ((*r.given)[k] && !undefined(r.figures.values[k]))
            output_double(out, r.figures.values[k]);
    }
    output_char(out, ',');
    output_text(out, r.level);
    if (options.verdict)
        csv_verdict(out, r.verdict_row, r.tally);
    output_text(out, "\r\n"sv);
}

void csv_row(Output& out, const MapOptions& options, const NameForms& name, const Row& row,
             std::string_view kind, const VerdictTally* tally)
{
    CsvRecord r;
    r.kind = kind;
    r.offset = row.offset;
    r.length = &row.length;
    r.figures = figures_of(row);
    r.verdict_row = &row;
    r.tally = tally;
    csv_record(out, options, name, r);
}

// The table's columns: offset in hexadecimal and for a person, then the
// length and the figures, each right-aligned in its width.
constexpr std::string_view table_header =
    "      offset    position      length   entropy   chi-square     p-value      mean"
    "  monte-carlo      serial\n"sv;

void table_offset(Output& out, std::uint64_t offset)
{
    // The buffer serves twice, so the hexadecimal form has to go out before the readable one
    // overwrites it.
    char text[32];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(offset));
    output_padded(out, text, 12);
    format_readable_size(text, sizeof text, offset);
    output_padded(out, text, 12);
}

// A figure in its column: decimals fixed (or significant digits, for the
// p-value), or "-" where it is undefined.
struct Column {
    std::size_t width;
    int digits;
    bool significant;
};
// The widths follow the spacing of table_header, and the order is that of figures_of; change them
// together.
constexpr Column table_columns[6] = {
    {10, 6, false}, {13, 2, false}, {12, 4, true}, {10, 4, false}, {13, 6, false}, {12, 6, false},
};

// A right-aligned field of the table, with at least one space before it
// however wide its text: a chi-square of many digits, or the length of a
// block of many gigabytes, must not run into the field before it.
void table_field(Output& out, std::string_view text, std::size_t width)
{
    // A 15-character text in a column of 13 gets width 16, one space and the text, while a
    // 5-character one keeps the 13.
    output_padded(out, text, std::max(width, text.size() + 1));
}

// With --verdict, the verdict column's heading and width.
constexpr std::string_view table_verdict_header = "     verdict"sv;
constexpr std::size_t table_verdict_width = 12;

void table_header_line(Output& out, const MapOptions& options)
{
    if (!options.verdict) {
        output_text(out, table_header);
        return;
    }
    output_text(out, table_header.substr(0, table_header.size() - 1));
    output_text(out, table_verdict_header);
    output_char(out, '\n');
}

void table_row(Output& out, const MapOptions& options, const Row& row, bool summary)
{
    char text[48];
    const char* const length_end = std::to_chars(text, text + sizeof text, row.length).ptr;
    table_field(out, std::string_view(text, static_cast<std::size_t>(length_end - text)), 12);
    const Figures figures = figures_of(row);
    for (int k = 0; k < 6; ++k) {
        const Column& c = table_columns[k];
        if (undefined(figures.values[k])) {
            table_field(out, "-"sv, c.width);
            continue;
        }
        // As printf's %.*f and %.*g would give it, by std::to_chars.
        const auto [end, ec] = std::to_chars(
            text, text + sizeof text, figures.values[k],
            c.significant ? std::chars_format::general : std::chars_format::fixed, c.digits);
        if (ec != std::errc{})
            std::snprintf(text, sizeof text, c.significant ? "%.*g" : "%.*f", c.digits,
                          figures.values[k]);  // no room: a chi-square beyond 10^40
        else
            *end = '\0';
        table_field(out, text, c.width);
    }
    if (options.verdict)
        table_field(out, summary ? "-"sv : verdict_text(row.verdict), table_verdict_width);
    output_char(out, '\n');
}

// After the summary with --verdict: the blocks of each verdict.
void table_tally(Output& out, const VerdictTally& tally)
{
    output_text(out, "verdicts:"sv);
    for (const BlockVerdict v : tallied) {
        output_text(out, v == tallied[0] ? " "sv : ", "sv);
        output_unsigned(out, tally.blocks[static_cast<int>(v)]);
        output_char(out, ' ');
        output_text(out, verdict_text(v));
    }
    output_char(out, '\n');
}


}  // namespace

NameForms name_forms(std::string_view name)
{
    // The order must follow the fields of NameForms: all three are strings, so a swap would
    // compile unnoticed.
    return {json_string(name), csv_field(name), readable_name(name)};
}

BinaryUnit binary_unit(std::uint64_t bytes)
{
    static constexpr const char* names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int power = 0;
    // Climbs while the next unit is filled at least once: 1536 reaches 1024 but not 1048576, so it
    // stops at power 1, KiB. The limit of 6 comes first in the test because it keeps the index
    // inside names and the shift at 60 or less; a shift by 70 would be undefined.
    while (power < 6 && bytes >= (std::uint64_t{1} << (10 * (power + 1))))
        ++power;
    return {power, names[power]};
}

void format_readable_size(char* text, std::size_t capacity, std::uint64_t bytes)
{
    const auto [unit, name] = binary_unit(bytes);
    const std::uint64_t whole = bytes >> (10 * unit);
    // What is left below one whole unit. For 1572864 bytes the unit is 2, whole is 1 and rest is
    // 524288; shifted right by 10 that is 512, and 512 * 10 / 1024 gives 5 tenths: "1.5 MiB". One
    // byte short of a MiB gives "1023.9 KiB". Plain bytes have no tenths, and their shift count
    // would be negative, so unit 0 is set apart.
    const std::uint64_t rest = bytes - (whole << (10 * unit));
    // Tenths, cut: rest * 10 / 2^(10 unit), computed without overflow.
    const std::uint64_t tenths = unit == 0 ? 0 : (rest >> (10 * unit - 10)) * 10 / 1024;
    // Less than a tenth is dropped altogether: 1074 bytes print as "1 KiB", not "1.0 KiB".
    if (tenths == 0)
        std::snprintf(text, capacity, "%llu %s", static_cast<unsigned long long>(whole), name);
    else
        std::snprintf(text, capacity, "%llu.%llu %s", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>(tenths), name);
}

void format_exact_size(char* text, std::size_t capacity, std::uint64_t bytes)
{
    static constexpr const char* names[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    for (int unit = binary_unit(bytes).power; unit > 0; --unit) {
        const int shift = 10 * unit;
        const std::uint64_t whole = bytes >> shift;
        const std::uint64_t rest = bytes & ((std::uint64_t{1} << shift) - 1);
        // rest / 2^shift has at most two decimals when 100 rest is a
        // multiple of 2^shift, that is when rest is one of 4 = 2^2 parts.
        if ((rest & ((std::uint64_t{1} << (shift - 2)) - 1)) != 0)
            continue;
        const unsigned hundredths = static_cast<unsigned>((rest >> (shift - 2)) * 25);
        if (hundredths == 0)
            std::snprintf(text, capacity, "%llu %s", static_cast<unsigned long long>(whole), names[unit]);
        else if (hundredths % 10 == 0)
            std::snprintf(text, capacity, "%llu.%u %s", static_cast<unsigned long long>(whole), hundredths / 10,
                          names[unit]);
        else
            std::snprintf(text, capacity, "%llu.%02u %s", static_cast<unsigned long long>(whole), hundredths,
                          names[unit]);
        return;
    }
    std::snprintf(text, capacity, "%llu B", static_cast<unsigned long long>(bytes));
}

void print_start(Output& out, const MapOptions& options)
{
    if (options.format == Format::csv)
        output_text(out, options.verdict
                             ? "file,kind,offset,length,entropy,chi_square,p_value,mean,monte_carlo_pi,"
                               "serial_correlation,level,verdict,constant,structured,compressed,"
                               "random\r\n"sv
                             : "file,kind,offset,length,entropy,chi_square,p_value,mean,monte_carlo_pi,"
                               "serial_correlation,level\r\n"sv);
}

void print_input_start(Output& out, const MapOptions& options, const NameForms& name,
                       std::uint64_t block_size, bool first_input, const Thresholds& t,
                       double random_level)
{
    if (options.format != Format::table)
        return;
    char size[32];
    format_exact_size(size, sizeof size, block_size);
    if (!first_input)
        output_char(out, '\n');
    output_text(out, name.readable);
    output_text(out, ": blocks of "sv);
    output_text(out, size);
    if (options.edges) {
        char thresholds[160];
        std::snprintf(thresholds, sizeof thresholds,
                      ", edges rising to %.4g and falling below %.4g bits per %s (random data: %.4g)",
                      t.rise, t.fall, options.stats.bit_mode ? "bit" : "byte", random_level);
        output_text(out, thresholds);
        output_text(out, "\n      offset    position  edge        entropy     p-value  level\n"sv);
    } else {
        output_char(out, '\n');
        table_header_line(out, options);
    }
}

void print_block(Output& out, const MapOptions& options, const NameForms& name, const Row& row)
{
    switch (options.format) {
    case Format::json: json_row(out, options, name, row, nullptr, false); break;
    case Format::csv: csv_row(out, options, name, row, "block"sv, nullptr); break;
    case Format::table:
        table_offset(out, row.offset);
        table_row(out, options, row, false);
        break;
    }
}

void print_edge(Output& out, const MapOptions& options, const NameForms& name, Edge edge,
                Level level, const Row& row)
{
    const std::string_view kind = edge == Edge::start     ? "start"sv
                                  : edge == Edge::rising ? "rising"sv
                                                         : "falling"sv;
    const std::string_view level_name = level == Level::high  ? "high"sv
                                        : level == Level::low ? "low"sv
                                                              : "between"sv;
    const double entropy = row.figures.entropy;
    switch (options.format) {
    case Format::json:
        json_start(out, name);
        output_text(out, ", \"edge\": \""sv);
        output_text(out, kind);
        if (edge == Edge::start) {
            output_text(out, "\", \"level\": \""sv);
            output_text(out, level_name);
        }
        output_text(out, "\", \"offset\": "sv);
        output_unsigned(out, row.offset);
        json_figures(out, figures_of(row), edge_figures);
        output_text(out, "}\n"sv);
        break;
    case Format::csv: {
        // The verdict's columns stay empty: an edge has none.
        CsvRecord r;
        r.kind = kind;
        r.offset = row.offset;
        r.figures = figures_of(row);
        r.given = &edge_figures;
        r.level = level_name;
        csv_record(out, options, name, r);
        break;
    }
    case Format::table: {
        table_offset(out, row.offset);
        char text[96];
        std::snprintf(text, sizeof text, "  %-8s %10.6f %11.4g  %s\n", std::string(kind).c_str(),
                      entropy, row.p_value, std::string(level_name).c_str());
        output_text(out, text);
        break;
    }
    }
}

void print_summary(Output& out, const MapOptions& options, const NameForms& name, const Row& row,
                   const VerdictTally* tally)
{
    const VerdictTally none;
    if (tally == nullptr)
        tally = &none;
    switch (options.format) {
    case Format::json: json_row(out, options, name, row, tally, true); break;
    case Format::csv: csv_row(out, options, name, row, "summary"sv, tally); break;
    case Format::table:
        if (options.edges)
            table_header_line(out, options);
        output_padded(out, "summary"sv, 12);
        output_padded(out, ""sv, 12);
        table_row(out, options, row, true);
        if (options.verdict)
            table_tally(out, *tally);
        break;
    }
}
