// Drawing the panels and writing the picture whole or not at all.
#include "plot.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "names.h"
#include "printers.h"

namespace {

// The panel's geometry in pixels. The plot area is one pixel a column.
constexpr double picture_width = 1184.0;
// Panel k starts k times this far down, and picture_head multiplies it by the number of panels, so
// every panel has the same height whatever it holds.
constexpr double panel_height = 324.0;
constexpr double plot_left = 64.0;
constexpr double plot_width = static_cast<double>(plot_columns);
constexpr double plot_top = 40.0;  // from the top of the panel
constexpr double plot_height = 180.0;
// From here down each position builds on the one before: the band starts at 226, the tick labels
// stand at 256, the axis name at 272, the legend at 294 and its note at 310. Moving one moves all
// that follow.
constexpr double band_top = plot_top + plot_height + 6.0;
constexpr double band_height = 14.0;
constexpr double tick_labels = band_top + band_height + 16.0;
constexpr double axis_label = tick_labels + 16.0;
constexpr double legend_line = axis_label + 22.0;
constexpr double legend_note = legend_line + 16.0;  // what the colours can say
// The strip to the right of the plot area holds the labels that levels() writes.
static_assert(plot_left + plot_width < picture_width);
// The last line of text plus 6 pixels, 316 in all, must end above the next panel.
static_assert(legend_note + 6.0 < panel_height);

// The colours of the verdicts, their labels as XML text, and the colour of
// the curve.
constexpr const char* verdict_colours[verdict_count] = {"#4caf50", "#ffb300", "#d32f2f"};
// The limits repeat those in verdict_of, and the order is that of the Verdict values used as
// indexes. The strings go out unescaped, so '<' and '>' must be written as entities.
constexpr const char* verdict_labels[verdict_count] = {
    "0.01 \u2264 p \u2264 0.99", "p &lt; 0.01 or p &gt; 0.99", "p &lt; 0.0001 or p &gt; 0.9999"};
// With --verdict: constant, structured, compressed, random.
constexpr int kind_count = block_verdict_count - 1;
// The index is the BlockVerdict value less one, since plot_add does not count BlockVerdict::none.
// Colours and labels must keep the same order.
constexpr const char* kind_colours[kind_count] = {"#9e9e9e", "#d32f2f", "#ffb300", "#4caf50"};
constexpr const char* kind_labels[kind_count] = {"constant", "structured", "compressed", "random"};
constexpr const char* curve_colour = "#1565c0";
constexpr const char* rise_colour = "#c62828";
constexpr const char* fall_colour = "#ef6c00";
constexpr const char* random_colour = "#616161";

// `b` must be the column right after `a`, as the result takes its start from one and its end from
// the other. Counts add up and edges are kept from either side, so merging loses position but no
// block.
PlotColumn merged(const PlotColumn& a, const PlotColumn& b)
{
    PlotColumn c = a;
    c.end = b.end;
    c.low = std::min(a.low, b.low);
    c.high = std::max(a.high, b.high);
    for (int v = 0; v < verdict_count; ++v)
        c.verdicts[v] += b.verdicts[v];
    for (int v = 0; v < kind_count; ++v)
        c.kinds[v] += b.kinds[v];
    c.rose = a.rose || b.rose;
    c.fell = a.fell || b.fell;
    return c;
}

// The text goes out as it is; whatever may hold '<', '&' or quotes must be escaped before it gets
// here.
void text(Output& out, std::string_view s) { output_text(out, s); }
// Two decimals place a coordinate to a hundredth of a pixel and keep the paths short.
void number(Output& out, double v) { output_fixed(out, v, 2); }

// An attribute pair such as x="12.50".
void attribute(Output& out, const char* name, double v)
{
    // The leading space lets an attribute follow a tag's name or another attribute directly.
    text(out, " ");
    text(out, name);
    text(out, "=\"");
    number(out, v);
    text(out, "\"");
}

// `y` is the baseline of the text, not its top. `content` must already be XML text, and `extra` is
// pasted into the tag, so it needs its own leading space.
void label(Output& out, double x, double y, const char* anchor, std::string_view content,
           const char* extra = "")
{
    text(out, "<text");
    attribute(out, "x", x);
    attribute(out, "y", y);
    text(out, " text-anchor=\"");
    text(out, anchor);
    text(out, "\"");
    text(out, extra);
    text(out, ">");
    text(out, content);
    text(out, "</text>\n");
}

// `style` is one or more complete attributes, written into the tag unchanged.
void line(Output& out, double x1, double y1, double x2, double y2, const char* style)
{
    text(out, "<line");
    attribute(out, "x1", x1);
    attribute(out, "y1", y1);
    attribute(out, "x2", x2);
    attribute(out, "y2", y2);
    text(out, " ");
    text(out, style);
    text(out, "/>\n");
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into at most
// `most` pieces.
double tick_step(double span, int most)
{
    // `span` must be positive for the logarithm. A span of 100 in at most 12 pieces gives rough =
    // 8.33 and power = 1; the multiples 1, 2 and 5 are too small, so the step is 10.
    const double rough = span / most;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= rough)
            return m * power;
    }
    // This is reached when rounding in the logarithm leaves even ten times the power just under
    // `rough`.
    return 10.0 * power;
}

// The offset axis from `start` to `start + length`: about a dozen ticks at
// round offsets in the largest power-of-1024 unit that the end fills at
// least once, and the axis's name below them.
void offset_axis(Output& out, double y0, std::uint64_t start, std::uint64_t length)
{
    const std::uint64_t end = start + length;
    // The unit comes from the end, not the length, so that all ticks share one unit. For 2 MiB
    // starting at 1 MiB, first is 1 and span is 2; the step is 0.2, and the ticks run from 1 to 3.
    const auto [unit, name] = binary_unit(end);
    const double scale = std::ldexp(1.0, 10 * unit);
    const double first = static_cast<double>(start) / scale;
    const double span = static_cast<double>(length) / scale;
    // In plain bytes the step is at least 1, since an offset has no fractions: 6 bytes would
    // otherwise get ticks every 0.5.
    const double step = unit == 0 ? std::max(1.0, tick_step(span, 12)) : tick_step(span, 12);
    // The small allowance keeps a tick that falls on the start itself when the division comes out
    // a hair above a whole number.
    const double ticks_from = std::ceil(first / step - 1e-9);
    for (int k = 0;; ++k) {
        // Each value is computed from the counter rather than by adding steps, so rounding errors
        // do not pile up along the axis.
        const double v = (ticks_from + k) * step;
        // The slack lets the tick at the very end through when its product is rounded upwards.
        if (v > (first + span) * (1.0 + 1e-12) + 1e-12)
            break;
        const double x = plot_left + (v - first) / span * plot_width;
        line(out, x, y0 + band_top + band_height, x, y0 + band_top + band_height + 4.0,
             "stroke=\"#000\"");
        char t[48];
        // Ten significant digits hide the binary rounding of steps such as 0.2.
        std::snprintf(t, sizeof t, "%.10g %s", v, name);
        label(out, x, y0 + tick_labels, "middle", v == 0.0 ? std::string_view("0") : t);
    }
    label(out, plot_left + plot_width / 2.0, y0 + axis_label, "middle", "offset in the file");
}

void entropy_axis(Output& out, double y0, const MapOptions& options)
{
    const double most = options.stats.bit_mode ? 1.0 : 8.0;
    const double step = options.stats.bit_mode ? 0.25 : 1.0;
    const int steps = options.stats.bit_mode ? 4 : 8;
    for (int k = 0; k <= steps; ++k) {
        const double v = k * step;
        // SVG's y grows downwards, so the value is turned over: the maximum lies on the top edge
        // and 0 on the bottom one.
        const double y = y0 + plot_top + (1.0 - v / most) * plot_height;
        line(out, plot_left, y, plot_left + plot_width, y, "stroke=\"#e0e0e0\"");
        char t[16];
        std::snprintf(t, sizeof t, "%g", v);
        // Lowering the baseline by 4 pixels centres the figures on their grid line.
        label(out, plot_left - 6.0, y + 4.0, "end", t);
    }
    char t[48];
    std::snprintf(t, sizeof t, "bits per %s", options.stats.bit_mode ? "bit" : "byte");
    text(out, "<text x=\"16\"");
    // The rotation turns about the text's own anchor, so x and y here must equal the centre given
    // to rotate(), or the label would swing out of place.
    attribute(out, "y", y0 + plot_top + plot_height / 2.0);
    text(out, " text-anchor=\"middle\" transform=\"rotate(-90 16 ");
    number(out, y0 + plot_top + plot_height / 2.0);
    text(out, ")\">");
    text(out, t);
    text(out, "</text>\n");
}

void level_line(Output& out, double y0, double value, double most, const char* colour,
                const char* dashes)
{
    const double y = y0 + plot_top + (1.0 - value / most) * plot_height;
    char style[96];
    std::snprintf(style, sizeof style, "stroke=\"%s\" stroke-dasharray=\"%s\"", colour, dashes);
    line(out, plot_left, y, plot_left + plot_width, y, style);
}

// The thresholds and the level of random data, with their labels moved
// apart where they would overlap.
void levels(Output& out, double y0, const PanelScale& scale, double most)
{
    struct Named {
        double value;
        const char* colour;
        const char* dashes;
        const char* name;
    };
    // Labels are only ever pushed down, in this order. With levels 7.99, 7.6 and 6.8 of 8 bits the
    // lines lie 0.225, 9 and 27 pixels down; the second label moves to 13.225, and the third stays
    // at 27, since 26.225 would be enough.
    const Named lines[] = {
        {scale.random_level, random_colour, "2 3", "random"},
        {scale.thresholds.rise, rise_colour, "6 4", "rise"},
        {scale.thresholds.fall, fall_colour, "6 4", "fall"},
    };
    // A start far above the panel leaves the first label at its line.
    double last_label = -1e9;
    for (const Named& l : lines) {
        const double y = (1.0 - l.value / most) * plot_height;
        const double shown = std::max(y, last_label + 13.0);
        // The line where the value is, the label where there is room.
        const double lifted = l.value - (shown - y) / plot_height * most;
        level_line(out, y0, l.value, most, l.colour, l.dashes);
        char t[48];
        std::snprintf(t, sizeof t, "%s %.4g", l.name, l.value);
        char fill[48];
        std::snprintf(fill, sizeof fill, " fill=\"%s\"", l.colour);
        label(out, plot_left + plot_width + 4.0, y0 + plot_top + (1.0 - lifted / most) * plot_height + 4.0,
              "start", t, fill);
        // Remembering the shifted place, not the line's own, carries a push on to the labels after
        // it.
        last_label = shown;
    }
}

// The band's legend: its title, a swatch and a label for each colour, each
// `step` on from the last, and a note below on what the band can say.
struct LegendKey {
    // Text is not measured here, so `title_width` and `step` are pixels set by hand and must leave
    // room for the title and the longest label. Both arrays need `count` entries, and all strings
    // must be XML text.
    const char* title;
    double title_width;
    const char* const* colours;
    const char* const* labels;
    int count;
    double step;
    const char* note;
};

void legend_of(Output& out, double y0, const LegendKey& key)
{
    double x = plot_left;
    label(out, x, y0 + legend_line, "start", key.title);
    x += key.title_width;
    for (int v = 0; v < key.count; ++v) {
        text(out, "<rect");
        attribute(out, "x", x);
        // A rectangle is placed by its top and a text by its baseline; 10 pixels up puts the
        // 12-pixel swatch level with its label.
        attribute(out, "y", y0 + legend_line - 10.0);
        text(out, " width=\"12\" height=\"12\" fill=\"");
        text(out, key.colours[v]);
        text(out, "\"/>\n");
        label(out, x + 16.0, y0 + legend_line, "start", key.labels[v]);
        x += key.step;
    }
    label(out, plot_left, y0 + legend_note, "start", key.note, " font-size=\"11\" fill=\"#424242\"");
}

void legend(Output& out, const MapOptions& options, double y0)
{
    // The same flag selects the counts that columns() draws, so legend and band match.
    if (options.verdict) {
        legend_of(out, y0,
                  {"verdict of each block:", 150.0, kind_colours, kind_labels, kind_count, 110.0,
                   "random: consistent with random or encrypted data, which proves nothing; "
                   "strongly compressed data (LZMA above all) is often called so too"});
        return;
    }
    // What the band can and cannot say: a failing p marks bytes that are
    // not uniform; a passing one proves nothing, good compressors pass too.
    legend_of(out, y0,
              {"chi-square p of each block:", 170.0, verdict_colours, verdict_labels, verdict_count, 190.0,
               "red: the byte values are not uniform (text, code, tables, weakly compressed data in large "
               "blocks); green proves nothing: well-compressed data passes like random data"});
}

// A mark at each column where an edge rose or fell: a line across the plot
// area in the threshold's colour.
void edge_marks(Output& out, double y0, const PlotColumns& plot, std::uint64_t total)
{
    // `total` must not be 0, and a column's offsets are taken as counted from the start of the
    // mapped range, not of the file.
    const double per_byte = plot_width / static_cast<double>(total);
    for (const PlotColumn& c : plot.columns) {
        if (!c.rose && !c.fell)
            continue;
        // The mark stands at the column's start, even if the edge came in a later block of that
        // column.
        const double x = plot_left + static_cast<double>(c.start) * per_byte;
        char style[96];
        // A column in which entropy both rose and fell is drawn as a rise, here and in the
        // arrowhead below.
        std::snprintf(style, sizeof style, "stroke=\"%s\" stroke-width=\"1\" opacity=\"0.6\"",
                      c.rose ? rise_colour : fall_colour);
        line(out, x, y0 + plot_top, x, y0 + plot_top + plot_height, style);
        text(out, "<path fill=\"");
        text(out, c.rose ? rise_colour : fall_colour);
        // The triangle sits just above the plot area. For a rise its base is 1 pixel above the
        // edge and its tip 7 above, so it points up; for a fall the two are swapped.
        text(out, "\" d=\"M");
        number(out, x - 4.0);
        text(out, " ");
        number(out, y0 + plot_top - (c.rose ? 1.0 : 7.0));
        text(out, "H");
        number(out, x + 4.0);
        text(out, "L");
        number(out, x);
        text(out, " ");
        number(out, y0 + plot_top - (c.rose ? 7.0 : 1.0));
        text(out, "Z\"/>\n");
    }
}

// The entropy range of every column as one path, and the verdict band as one
// path a colour: the file's size grows with the columns, not with the blocks.
void columns(Output& out, double y0, const PlotColumns& plot, std::uint64_t total, double most,
             bool by_verdict)
{
    // This scale must be the one in edge_marks, or the marks would not meet their columns; as
    // there, `total` must not be 0.
    const double per_byte = plot_width / static_cast<double>(total);
    const auto x_of = [&](std::uint64_t offset) {
        return plot_left + static_cast<double>(offset) * per_byte;
    };
    const auto y_of = [&](double e) { return y0 + plot_top + (1.0 - e / most) * plot_height; };
    // A column is at least this wide and tall, so that a single block or a
    // flat run still shows.
    constexpr double least = 1.0;

    text(out, "<path fill=\"");
    text(out, curve_colour);
    text(out, "\" d=\"");
    const auto box = [&](double x0, double x1, double top, double bottom) {
        // A box less than 2 pixels tall is widened to 2 about its middle, so a column whose blocks
        // all have the same entropy remains visible.
        if (bottom - top < least * 2.0) {
            const double mid = (top + bottom) / 2.0;
            top = mid - least;
            bottom = mid + least;
        }
        text(out, "M");
        number(out, x0);
        text(out, " ");
        number(out, top);
        text(out, "H");
        number(out, x1);
        text(out, "V");
        number(out, bottom);
        text(out, "H");
        number(out, x0);
        text(out, "Z");
    };
    const PlotColumn* previous = nullptr;
    for (const PlotColumn& c : plot.columns) {
        const double x0 = x_of(c.start);
        const double x1 = std::max(x_of(c.end), x0 + least);
        // The higher entropy has the smaller y, so `high` gives the top of the box.
        box(x0, x1, y_of(c.high), y_of(c.low));
        // A jump from the column before draws as a line at the boundary,
        // so that the curve stays one piece.
        if (previous != nullptr && (previous->low > c.high || previous->high < c.low)) {
            // The link runs between the nearest ends of the two ranges: from a column at 7.9 to
            // 8.0 down to one at 2.0 to 2.5, it spans 7.9 to 2.5. Ranges that touch or overlap
            // need none.
            const double from = previous->low > c.high ? previous->low : previous->high;
            const double to = previous->low > c.high ? c.high : c.low;
            box(x0 - least / 2.0, x0 + least / 2.0, y_of(std::max(from, to)), y_of(std::min(from, to)));
        }
        previous = &c;
    }
    text(out, "\"/>\n");

    // The band: in each column the share of each verdict, failures on top;
    // with --verdict, of each block verdict, random on top.
    const int shown = by_verdict ? kind_count : verdict_count;
    // Each pass draws one colour for all columns. The shares of higher indexes lie above: with
    // counts 6, 3 and 1 in a band of 14 pixels, the last fills the top 1.4, the middle one the
    // next 4.2 and the first the remaining 8.4.
    for (int v = shown - 1; v >= 0; --v) {
        text(out, "<path fill=\"");
        text(out, by_verdict ? kind_colours[v] : verdict_colours[v]);
        text(out, "\" d=\"");
        for (const PlotColumn& c : plot.columns) {
            const std::uint64_t* const counts = by_verdict ? c.kinds : c.verdicts;
            std::uint64_t count = 0;
            std::uint64_t above = 0;
            for (int w = 0; w < shown; ++w) {
                count += counts[w];
                if (w > v)
                    above += counts[w];
            }
            // A column without counts has no shares to divide, and a share of zero would only add
            // an invisible shape.
            if (count == 0 || counts[v] == 0)
                continue;
            const double x0 = x_of(c.start);
            const double x1 = std::max(x_of(c.end), x0 + least);
            const double n = static_cast<double>(count);
            const double top = y0 + band_top + band_height * static_cast<double>(above) / n;
            const double height = band_height * static_cast<double>(counts[v]) / n;
            text(out, "M");
            number(out, x0);
            text(out, " ");
            number(out, top);
            text(out, "H");
            number(out, x1);
            // The lower-case v moves by a relative distance, so it takes the height, where the
            // curve's capital V takes the bottom edge.
            text(out, "v");
            number(out, height);
            text(out, "H");
            number(out, x0);
            text(out, "Z");
        }
        text(out, "\"/>\n");
    }
}

// How the picture begins, sized for `panels` panels.
void picture_head(Output& out, int panels)
{
    // Even with no panel the picture keeps the height of one.
    const double height = panel_height * std::max(panels, 1);
    // The tag is left open by this piece: the size, the view box and the font are added to it, and
    // the line that sets the font closes it.
    text(out, plot_head_start);
    attribute(out, "width", picture_width);
    attribute(out, "height", height);
    text(out, " viewBox=\"0 0 ");
    number(out, picture_width);
    text(out, " ");
    number(out, height);
    text(out, "\" font-family=\"sans-serif\" font-size=\"12\">\n");
    text(out, plot_title_line);
    // An SVG has no background of its own, and a dark viewer would swallow the black text.
    text(out, "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n");
}

void picture_tail(Output& out) { text(out, "</svg>\n"); }

// The panel at `y0` pixels from the top of the picture.
void panel(Output& out, double y0, const MapOptions& options, std::string_view name,
           const PlotColumns& columns_of_input, const PanelScale& scale)
{
    const double most = options.stats.bit_mode ? 1.0 : 8.0;
    const std::uint64_t total = scale.length;
    text(out, "<g>\n");

    // Only the name needs escaping; it is done before the figures are added, which hold nothing
    // XML treats specially.
    std::string title = xml_text(name);
    char size[24];
    char block[32];
    char start[24];
    format_readable_size(size, sizeof size, total);
    format_exact_size(block, sizeof block, scale.block_size);
    format_readable_size(start, sizeof start, scale.start);
    char figures[200];
    if (total == 0)
        std::snprintf(figures, sizeof figures, ": empty");
    else
        std::snprintf(figures, sizeof figures, ": entropy %.6f bits per %s, %s (%llu bytes) in blocks of %s",
                      scale.summary_entropy, options.stats.bit_mode ? "bit" : "byte", size,
                      static_cast<unsigned long long>(total), block);
    title += figures;
    if (scale.start != 0) {
        title += " from ";
        title += start;
    }
    label(out, plot_left, y0 + 22.0, "start", title, " font-size=\"14\" font-weight=\"bold\"");

    text(out, "<rect fill=\"none\" stroke=\"#000\"");
    attribute(out, "x", plot_left);
    attribute(out, "y", y0 + plot_top);
    attribute(out, "width", plot_width);
    attribute(out, "height", plot_height);
    text(out, "/>\n");
    entropy_axis(out, y0, options);
    // The three calls below divide by the length. An empty input thus gets a frame, the entropy
    // axis, the levels and the legend, but no curve, band or offsets.
    if (total != 0) {
        // The marks go under the curve, so that they never hide a block.
        edge_marks(out, y0, columns_of_input, total);
        columns(out, y0, columns_of_input, total, most, options.verdict);
        offset_axis(out, y0, scale.start, total);
    }
    levels(out, y0, scale, most);
    legend(out, options, y0);
    text(out, "</g>\n");
}

}  // namespace

Verdict verdict_of(double p_value)
{
    // Written as a negated range, the test also counts a NaN as a failure. The limits belong to
    // the milder side: 0.0001 is doubtful and 0.01 passes.
    if (!(p_value >= 0.0001 && p_value <= 0.9999))
        return verdict_fail;
    if (p_value < 0.01 || p_value > 0.99)
        return verdict_doubtful;
    return verdict_pass;
}

// Blocks must be added in the order of their offsets. However many come, at most plot_columns
// columns are kept, each covering blocks_per_column blocks, with the last one possibly still
// filling.
void plot_add(PlotColumns& plot, std::uint64_t offset, std::uint64_t length, double entropy,
              double p_value, const Edge* edge, BlockVerdict verdict)
{
    std::uint64_t index = plot.blocks / plot.blocks_per_column;
    // All columns are full, so neighbours merge in pairs and each then covers twice the blocks.
    // Were plot_columns 4, the fifth block would find index 4 / 1 = 4, leave two columns of two
    // blocks and open a third at 4 / 2 = 2. The pairing needs an even plot_columns.
    if (index == plot_columns) {
        // Merging in place works because the columns read, 2k and 2k + 1, are not overwritten
        // before their turn.
        for (std::size_t k = 0; k < plot_columns / 2; ++k)
            plot.columns[k] = merged(plot.columns[2 * k], plot.columns[2 * k + 1]);
        plot.columns.resize(plot_columns / 2);
        plot.blocks_per_column *= 2;
        index = plot.blocks / plot.blocks_per_column;
    }
    ++plot.blocks;
    if (index == plot.columns.size()) {
        PlotColumn c;
        c.start = offset;
        c.end = offset;
        // The range starts at this block's own entropy; starting from 0 would pull every column's
        // low end down to the axis.
        c.low = entropy;
        c.high = entropy;
        plot.columns.push_back(c);
    }
    // Blocks only come at the end, so the index names the last column, whether old or just added.
    assert(index + 1 == plot.columns.size());
    PlotColumn& c = plot.columns.back();
    c.end = offset + length;
    c.low = std::min(c.low, entropy);
    c.high = std::max(c.high, entropy);
    ++c.verdicts[verdict_of(p_value)];
    // BlockVerdict::none has no place in `kinds`, so the other values move down by one.
    if (verdict != BlockVerdict::none)
        ++c.kinds[static_cast<int>(verdict) - 1];
    if (edge != nullptr) {
        c.rose = c.rose || *edge == Edge::rising;
        c.fell = c.fell || *edge == Edge::falling;
    }
}

// The name passes through three forms: the two characters XML forbids become visible hex, then
// readable_name does the same for control and malformed bytes, and only then is the markup
// escaped.
std::string xml_text(std::string_view name)
{
    std::string shown;
    while (!name.empty()) {
        // U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters.
        if (name.substr(0, 2) == "\xef\xbf" && name.size() >= 3 &&
            (name[2] == '\xbe' || name[2] == '\xbf')) {
            shown += name[2] == '\xbe' ? "\\xef\\xbf\\xbe" : "\\xef\\xbf\\xbf";
            name.remove_prefix(3);
            continue;
        }
        // A byte that starts no sequence has length 0; taking it as 1 keeps the loop moving and
        // leaves the byte for readable_name to show.
        const std::size_t n = std::max<std::size_t>(utf8_sequence_length(name), 1);
        shown.append(name.substr(0, n));
        name.remove_prefix(n);
    }
    shown = readable_name(shown);
    std::string escaped;
    for (const char c : shown) {
        // Each character is looked at once and the result goes to a second string, so the '&' of
        // an inserted entity is not escaped again.
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// The head states the picture's height and is written first, so the number of panels must be known
// now. On failure `plot.out` is not set, and no panel may be drawn.
bool plot_open(PlotFile& plot, const char* path, int panels, bool force, std::string& error)
{
    plot.panels = panels;
    if (!picture_open(plot.file, path, force, error))
        return false;
    // Output carries its 64 KiB buffer inside itself, so it lives on the heap.
    plot.out = std::make_unique<Output>();
    plot.out->fd = plot.file.fd;
    picture_head(*plot.out, panels);
    return true;
}

void plot_panel(PlotFile& plot, const MapOptions& options, std::string_view name,
                const PlotColumns& columns_of_input, const PanelScale& scale)
{
    // The count goes up after its use: the first panel lies at 0, the second at 324.
    panel(*plot.out, panel_height * plot.drawn++, options, name, columns_of_input, scale);
}

bool plot_commit(PlotFile& plot, std::string& error)
{
    // Fewer panels would leave a blank strip, and more would fall outside the height promised in
    // the head.
    assert(plot.drawn == plot.panels);
    Output& out = *plot.out;
    picture_tail(out);
    output_flush(out);
    // Output keeps its first write error and skips later writes, so this one check after the last
    // flush covers the whole picture. It must come before the commit, which would otherwise put a
    // truncated picture in place.
    if (out.error != 0) {
        error = std::strerror(out.error);
        picture_abandon(plot.file);
        return false;
    }
    return picture_commit(plot.file, error);
}

void plot_abandon(PlotFile& plot) { picture_abandon(plot.file); }

std::string plot_text(const MapOptions& options, std::string_view name, const PlotColumns& columns_of_input,
                      const PanelScale& scale)
{
    std::string svg;
    const auto out = std::make_unique<Output>();
    // With `text` set, flushing appends to the string and no descriptor is needed.
    out->text = &svg;
    picture_head(*out, 1);
    panel(*out, 0.0, options, name, columns_of_input, scale);
    picture_tail(*out);
    // Without this flush, whatever is still in the buffer, for a small picture all of it, would be
    // missing from the string.
    output_flush(*out);
    return svg;
}
