// The straightforward design of vux, written from the documented formulas
// alone: one getc a byte, the fold from its documented letter ranges, the
// sums kept in doubles one sample at a time, and the report with its own
// extended arithmetic. It includes nothing of the program and links nothing
// but the C and C++ libraries, so that a mistake in the program's
// accumulator, fold or report cannot hide by being made here too. The tests
// compare vux's output with this one's byte for byte, and the benchmark
// compares their speeds.
//
// Usage: vux_oracle [-b] [-c] [-f] [-t] [file]   (letters may be combined)
// Reads the named file, or standard input, in binary. It knows only the
// options of a report: anything else is a mistake of the caller (status 64).
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

using extended = long double;
static_assert(sizeof(extended) > sizeof(double), "the figures need the 80-bit extended format");

struct Flags {
    bool bits = false;
    bool counts = false;
    bool fold = false;
    bool terse = false;
};

// A-Z, 0xC0-0xD6 and 0xD8-0xDE are the upper-case Latin-1 letters; each
// lies 0x20 below its lower-case form.
int folded(int c)
{
    const bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE);
    return upper ? c + 0x20 : c;
}

// The accumulator's state, as the formulas keep it: counts, the Monte Carlo
// point being gathered, and the neighbour sums as doubles (exact integers for
// any input below 2^53 / 255^2 samples).
struct Sums {
    long long counts[256] = {};
    long long samples = 0;
    double point[6] = {};
    int point_fill = 0;
    long long points = 0;
    long long inside = 0;
    bool first_pending = true;
    double first = 0.0;
    double previous = 0.0;
    double sum_products = 0.0;
    double sum_samples = 0.0;
    double sum_squares = 0.0;
};

void monte_carlo_step(Sums& s, int b)
{
    s.point[s.point_fill++] = b;
    if (s.point_fill < 6)
        return;
    s.point_fill = 0;
    ++s.points;
    double x = 0.0;
    double y = 0.0;
    for (int j = 0; j < 3; ++j) {
        x = x * 256.0 + s.point[j];
        y = y * 256.0 + s.point[j + 3];
    }
    // (2^24 - 1)^2: a point on the circle counts as inside.
    if (x * x + y * y <= 281474943156225.0)
        ++s.inside;
}

void serial_step(Sums& s, double u)
{
    if (s.first_pending) {
        s.first_pending = false;
        s.first = u;
    } else {
        s.sum_products = s.previous * u + s.sum_products;
    }
    s.sum_samples = u + s.sum_samples;
    s.sum_squares = u * u + s.sum_squares;
    s.previous = u;
}

void add_byte(Sums& s, int b, bool bits)
{
    for (int j = 0; j < (bits ? 8 : 1); ++j) {
        const int sample = bits ? (b >> (7 - j)) & 1 : b;  // most significant bit first
        ++s.counts[sample];
        ++s.samples;
        if (j == 0)
            monte_carlo_step(s, b);
        serial_step(s, sample);
    }
}

struct Figures {
    double entropy, chi_square, mean, monte_carlo_pi, serial_correlation;
};

double log2_of(double x)
{
    return static_cast<double>(log10l(extended{x}) * extended{3.321928094887362});
}

Figures finish(Sums& s, bool bits)
{
    const double n = static_cast<double>(s.samples);
    const int values = bits ? 2 : 256;
    Figures f{};

    s.sum_products = s.previous * s.first + s.sum_products;  // the last sample meets the first
    const extended a = extended{n} * s.sum_squares;
    const extended b = extended{s.sum_samples} * s.sum_samples;
    s.sum_samples = static_cast<double>(b);
    const extended d = a - b;
    f.serial_correlation = -100000.0;
    if (d != 0) {
        const double d_stored = static_cast<double>(d);
        f.serial_correlation =
            static_cast<double>((extended{n} * s.sum_products - s.sum_samples) / d_stored);
    }

    const double expected = n / (bits ? 2.0 : 256.0);
    double probabilities[256];
    double chi_square = 0.0;
    double value_sum = 0.0;
    for (int i = 0; i < values; ++i) {
        const double c = static_cast<double>(s.counts[i]);
        probabilities[i] = c / n;
        const extended diff = extended{c} - expected;
        chi_square = static_cast<double>(diff * diff / expected + chi_square);
        value_sum = c * i + value_sum;
    }
    double entropy = 0.0;
    for (int i = 0; i < values; ++i) {
        if (probabilities[i] > 0.0) {
            const double q = static_cast<double>(1.0L / probabilities[i]);
            entropy = static_cast<double>(extended{log2_of(q)} * probabilities[i] + entropy);
        }
    }
    f.entropy = entropy;
    f.chi_square = chi_square;
    f.mean = static_cast<double>(extended{value_sum} / static_cast<extended>(s.samples));
    f.monte_carlo_pi = -100000.0;  // fewer than six bytes: no point
    if (s.points > 0)
        f.monte_carlo_pi = static_cast<double>(static_cast<extended>(s.inside) /
                                               static_cast<extended>(s.points) * 4.0L);
    return f;
}

double probability_exceeding(double chi_square, bool bits)
{
    static const double probability[10] = {0.5,   0.25,  0.1,   0.05,   0.025,
                                           0.01,  0.005, 0.001, 0.0005, 0.0001};
    static const double deviate[10] = {0.0,    0.6745, 1.2816, 1.6449, 1.96,
                                       2.3263, 2.5758, 3.0902, 3.2905, 3.719};
    const double df = bits ? 1.0 : 255.0;
    const double z = static_cast<double>(sqrtl(extended{2.0 * chi_square}) -
                                         sqrtl(extended{df * 2.0 - 1.0}));
    const double a = std::fabs(z);
    int row = 9;
    while (row > 0 && !(deviate[row] < a))
        --row;
    return z < 0.0 ? 1.0 - probability[row] : probability[row];
}

void print_table(const Flags& flags, const Sums& s)
{
    const int values = flags.bits ? 2 : 256;
    const auto fraction = [&s](int v) {
        return static_cast<double>(static_cast<extended>(s.counts[v]) /
                                   static_cast<extended>(s.samples));
    };
    if (flags.terse) {
        std::printf("2,Value,Occurrences,Fraction\n");
        for (int v = 0; v < values; ++v)
            std::printf("3,%d,%lld,%f\n", v, s.counts[v], fraction(v));
        return;
    }
    std::printf("Value Char Occurrences Fraction\n");
    for (int v = 0; v < values; ++v) {
        if (s.counts[v] > 0) {
            const int shown = (v > 32 && v < 127) || v > 160 ? v : ' ';
            std::printf("%3d   %c   %10lld   %f\n", v, shown, s.counts[v], fraction(v));
        }
    }
    std::printf("\nTotal:    %10lld   %f\n\n", s.samples, 1.0);
}

void print_prose(const Flags& flags, const Sums& s, const Figures& f)
{
    const char* const unit = flags.bits ? "bit" : "byte";
    const extended most = flags.bits ? 1.0L : 8.0L;
    const int percent = static_cast<int>((most - f.entropy) / most * 100.0L);
    std::printf("Entropy = %f bits per %s.\n", f.entropy, unit);
    std::printf("\nOptimum compression would reduce the size\n");
    std::printf("of this %lld %s file by %d percent.\n\n", s.samples, unit, percent);
    std::printf("Chi square distribution for %lld samples is %1.2f, and randomly\n", s.samples,
                f.chi_square);
    std::printf("would exceed this value %1.2f percent of the times.\n\n",
                static_cast<double>(100.0L * probability_exceeding(f.chi_square, flags.bits)));
    std::printf("Arithmetic mean value of data %ss is %1.4f (%.1f = random).\n", unit, f.mean,
                flags.bits ? 0.5 : 127.5);
    if (f.monte_carlo_pi < -99999.0) {
        std::printf("Monte Carlo value for Pi is undefined (fewer than six bytes).\n");
    } else {
        const extended error = fabsl(extended{3.141592653589793} - f.monte_carlo_pi) *
                               extended{0.3183098861837907} * 100.0L;
        std::printf("Monte Carlo value for Pi is %1.9f (error %1.2f percent).\n", f.monte_carlo_pi,
                    static_cast<double>(error));
    }
    std::printf("Serial correlation coefficient is ");
    if (f.serial_correlation < -99999.0)
        std::printf("undefined (all values equal!).\n");
    else
        std::printf("%1.6f (totally uncorrelated = 0.0).\n", f.serial_correlation);
}

}  // namespace

int main(int argc, char** argv)
{
    Flags flags;
    const char* name = nullptr;
    for (int k = 1; k < argc; ++k) {
        const char* arg = argv[k];
        if (arg[0] != '-' && name == nullptr) {
            name = arg;
            continue;
        }
        for (const char* c = arg + 1; arg[0] == '-' && *c != '\0'; ++c) {
            bool* const flag = *c == 'b' ? &flags.bits : *c == 'c' ? &flags.counts
                             : *c == 'f' ? &flags.fold : *c == 't' ? &flags.terse : nullptr;
            if (flag == nullptr) {
                std::fprintf(stderr, "vux_oracle: only -b, -c, -f, -t and one file\n");
                return 64;
            }
            *flag = true;
        }
        if (arg[0] != '-') {
            std::fprintf(stderr, "vux_oracle: only one file\n");
            return 64;
        }
    }
    std::FILE* in = name != nullptr ? std::fopen(name, "rb") : stdin;
    if (in == nullptr) {
        std::printf("Cannot open file %s\n", name);
        return 2;
    }
    static Sums s;
    for (int c; (c = std::getc(in)) != EOF;)
        add_byte(s, flags.fold ? folded(c) : c, flags.bits);
    if (std::ferror(in) != 0) {
        std::fprintf(stderr, "vux_oracle: read error\n");
        return 3;
    }
    std::fclose(in);
    if (s.samples == 0) {
        std::printf("Input is empty: nothing to analyse.\n");
        return 2;
    }
    const Figures f = finish(s, flags.bits);
    if (flags.terse) {
        std::printf("0,File-%ss,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n",
                    flags.bits ? "bit" : "byte");
        std::printf("1,%lld,%f,%f,%f,%f,%f\n", s.samples, f.entropy, f.chi_square, f.mean,
                    f.monte_carlo_pi, f.serial_correlation);
        if (flags.counts)
            print_table(flags, s);
    } else {
        if (flags.counts)
            print_table(flags, s);
        print_prose(flags, s, f);
    }
    return 0;
}
