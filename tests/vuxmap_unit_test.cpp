// The parts of vuxmap that a table of cases pins down best: the exact
// chi-square tail against a statistics package, the block size grammar, the
// UTF-8 rule behind the escaped names, the edges' hysteresis, the
// picture's bounded columns and the descriptors its file leaves open.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "edges.h"
#include "thresholds.h"
#include "options.h"
#include "p_value.h"
#include "plot.h"
#include "plot_file.h"
#include "replace_steps.h"
#include "printers.h"
#include "names.h"

namespace {

// Upper tails Q(df / 2, x / 2) computed with mpmath 1.3.0 at 40 significant
// digits (gammainc(df/2, x/2, inf, regularized=True)), kept here as facts.
struct Tail {
    int degrees;
    double chi_square;
    double p_value;
};
constexpr Tail known_tails[] = {
    {255, 0.0, 1.0},
    {255, 1e-3, 1.0},
    {255, 150.0, 9.9999997809619942469e-1},
    {255, 200.0, 9.9542544454195189527e-1},
    {255, 255.0, 4.8822252177040634337e-1},
    {255, 284.33, 1.0004270770251442413e-1},
    {255, 310.4574, 9.999987796316630666e-3},
    {255, 400.0, 1.660002524412451766e-8},
    {255, 1000.0, 9.3784773436583980501e-89},
    {255, 3000.0, 0.0},  // 8.8e-463: below the smallest double
    {1, 0.0, 1.0},
    {1, 1e-12, 9.9999920211543919727e-1},
    {1, 1e-6, 9.9920211557217787485e-1},
    {1, 0.01, 9.2034432544594203624e-1},
    {1, 0.5, 4.7950012218695346232e-1},
    {1, 1.0, 3.1731050786291410283e-1},
    {1, 3.841458820694124, 5.0000000000000057435e-2},
    {1, 10.0, 1.5654022580025496775e-3},
    {1, 50.0, 1.5374597944280348502e-12},
    {1, 200.0, 2.088487583762544757e-45},
    {1, 1400.0, 2.101014516264217495e-306},
};

TEST(ChiSquareTail, MatchesTheStatisticsPackage)
{
    for (const Tail& t : known_tails) {
        const double p = chi_square_p_value(t.chi_square, t.degrees == 1 ? 1 : 0);
        if (t.p_value == 0.0) {
            EXPECT_EQ(p, 0.0) << t.chi_square;
            continue;
        }
        // Rounded to 12 significant digits, far into both tails.
        EXPECT_NEAR(p / t.p_value, 1.0, 5e-12)
            << "df " << t.degrees << ", chi-square " << t.chi_square << ": " << p;
    }
}

// The memo hands back what the computation gives, bit for bit: statistics
// met again, statistics that share a slot, one statistic in both modes, and
// the statistics that have no probability.
TEST(ChiSquareTail, MemoGivesTheSameBits)
{
    auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
               (std::isnan(a) && std::isnan(b));
    };
    auto memo = std::make_unique<PValueMemo>();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3 * PValueMemo::slots; ++i) {
            const double x = i / 16.0;  // what blocks of 4 KiB give
            for (const std::int16_t mode : {std::int16_t{0}, std::int16_t{1}})
                ASSERT_TRUE(same(chi_square_p_value(x, mode, *memo), chi_square_p_value(x, mode)))
                    << x << ", bit mode " << mode;
        }
    }
    for (const double x : {-1.0, double{NAN}, double{INFINITY}, 0.0, 255.0})
        EXPECT_TRUE(same(chi_square_p_value(x, 0, *memo), chi_square_p_value(x, 0))) << x;
}

TEST(ChiSquareTail, NoNumberForNoStatistic)
{
    for (const double x : {-1.0, double{NAN}, double{INFINITY}})
        EXPECT_TRUE(std::isnan(chi_square_p_value(x, 0))) << x;
}

struct SizeCase {
    const char* text;
    std::uint64_t size;  // 0: refused
};
constexpr SizeCase size_cases[] = {
    {"1", 1},
    {"7", 7},
    {"4096", 4096},
    {"4K", 4096},
    {"4k", 4096},
    {"1M", 1 << 20},
    {"3G", std::uint64_t{3} << 30},
    {"1024G", std::uint64_t{1} << 40},
    {"1099511627776", std::uint64_t{1} << 40},
    {"0", 0},
    {"0K", 0},
    {"-1", 0},
    {"-0", 0},
    {"1.5K", 0},
    {"2,5", 0},
    {"1025G", 0},
    {"1099511627777", 0},
    {"99999999999999999999999", 0},
    {"18446744073709551617", 0},
    {"1T", std::uint64_t{1} << 40},
    {"2T", 0},
    {"64KiB", 65536},
    {"64kib", 65536},
    {"64KB", 64000},
    {"64kB", 64000},
    {"3MiB", std::uint64_t{3} << 20},
    {"3MB", 3'000'000},
    {"1GB", 1'000'000'000},
    {"1TB", 1'000'000'000'000},
    {"4Ki", 0},
    {"4KiBs", 0},
    {"4iB", 0},
    {"4B", 0},
    {"4KK", 0},
    {"4 K", 0},
    {" 4", 0},
    {"+4", 0},
    {"K", 0},
    {"", 0},
    {"0x10", 0},
};

TEST(BlockSize, Grammar)
{
    for (const SizeCase& c : size_cases) {
        std::uint64_t size = 0;
        const std::string why = parse_block_size(c.text, size);
        if (c.size == 0) {
            EXPECT_FALSE(why.empty()) << "'" << c.text << "' was taken as " << size;
        } else {
            EXPECT_TRUE(why.empty()) << "'" << c.text << "': " << why;
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

// The hidden name of the picture's new file fits in a directory entry
// whatever the picture's name, and shows which picture it is for.
TEST(HiddenName, WithinTheLongestName)
{
    for (const std::size_t length : {1, 200, 247, 248, 250, 254, 255}) {
        const std::string base(length, 'p');
        for (const long name_max : {255L, 143L}) {
            const std::string name = hidden_name_for(base, name_max, 12345);
            EXPECT_LE(name.size(), static_cast<std::size_t>(name_max)) << length;
            EXPECT_EQ(name[0], '.');
            const std::size_t kept = std::min<std::size_t>(length, static_cast<std::size_t>(name_max) - 8);
            EXPECT_EQ(name.substr(1, kept), base.substr(0, kept)) << length;
            EXPECT_NE(name, hidden_name_for(base, name_max, 12346)) << "the salt makes names differ";
        }
    }
}

// The descriptors open in this process; the count includes the one that
// reads the list, the same each time.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Whatever the picture's name holds and however its file ends, committed or
// abandoned, in success or failure, no descriptor of it stays open: vuxmap
// runs on, and a test runner may put a thousand pictures in one process.
TEST(PictureFile, LeavesNoDescriptorOpen)
{
    char scratch[] = "/tmp/vuxmap_unit_fd.XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string dir = scratch;
    enum class Held { fifo, nothing, empty_file, directory };
    struct Case {
        const char* what;
        Held held;
        bool commit;
        bool opens;
    };
    constexpr Case cases[] = {
        {"a FIFO, committed", Held::fifo, true, true},
        {"a FIFO, abandoned", Held::fifo, false, true},
        {"a new file, committed", Held::nothing, true, true},
        {"a new file, abandoned", Held::nothing, false, true},
        {"a replaced file, committed", Held::empty_file, true, true},
        {"a replaced file, abandoned", Held::empty_file, false, true},
        {"a directory, refused", Held::directory, false, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/picture.svg";
        std::filesystem::remove_all(path);
        int reader = -1;
        switch (c.held) {
        case Held::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << c.what;
            // A reader first, so that opening the FIFO for writing does not wait.
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0) << c.what;
            break;
        case Held::empty_file:
            ASSERT_EQ(close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0) << c.what;
            break;
        case Held::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << c.what;
            break;
        case Held::nothing:
            break;
        }
        const std::size_t before = open_descriptors();
        PictureFile file;
        std::string why;
        EXPECT_EQ(picture_open(file, path.c_str(), false, why), c.opens) << c.what << ": " << why;
        if (c.opens) {
            EXPECT_EQ(write(file.fd, "<svg/>\n", 7), 7) << c.what;
            if (c.commit)
                EXPECT_TRUE(picture_commit(file, why)) << c.what << ": " << why;
            else
                picture_abandon(file);
        }
        EXPECT_EQ(open_descriptors(), before) << c.what;
        if (reader >= 0)
            close(reader);
    }
    std::filesystem::remove_all(dir);
}

TEST(Names, WellFormedUtf8)
{
    struct Case {
        const char* bytes;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", 1},           {"\xc3\xa9", 2},          {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4}, {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"\x80", 0},        {"\xc0\xaf", 0},          {"\xc1\xbf", 0},  // overlong
        {"\xe0\x80\xaf", 0}, {"\xed\xa0\x80", 0},      // overlong, surrogate
        {"\xf4\x90\x80\x80", 0}, {"\xf5\x80\x80\x80", 0},  // past U+10FFFF
        {"\xc3", 0},        {"\xe2\x82", 0},          {"\xff", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_sequence_length(c.bytes), c.length) << c.bytes;
}

TEST(Names, ShownForAPerson)
{
    EXPECT_EQ(readable_name("a\nb\x7f\xe9\xc3\xa9"), "a\\x0ab\\x7f\\xe9\xc3\xa9");
    // The C1 controls act on a terminal too; U+00A0 and above are text.
    EXPECT_EQ(readable_name("\xc2\x9b[31m\xc2\x80\xc2\x9f\xc2\xa0"),
              "\\xc2\\x9b[31m\\xc2\\x80\\xc2\\x9f\xc2\xa0");
    EXPECT_EQ(xml_text("<a&'\"\x01\xef\xbf\xbe>"), "&lt;a&amp;&apos;&quot;\\x01\\xef\\xbf\\xbe&gt;");
}

// A table row keeps its fields apart however wide a figure grows: the
// chi-square of 16 MiB of one byte value, and a length of 13 digits.
TEST(TableRow, FieldsNeverRunTogether)
{
    MapOptions options;
    const NameForms name = name_forms("f");
    Row row;
    row.offset = 0;
    row.length = 1'000'000'000'000;
    row.figures = StatsResult{};
    row.figures.entropy = 0.0;
    row.figures.chi_square = 4278190080.0;
    row.figures.mean = 0.0;
    row.figures.monte_carlo_pi = 4.0;
    row.figures.serial_correlation = undefined_figure;
    std::string text;
    auto out = std::make_unique<Output>();
    out->text = &text;
    print_block(*out, options, name, row);
    output_flush(*out);
    std::istringstream fields(text);
    const std::vector<std::string> got{std::istream_iterator<std::string>(fields), {}};
    const std::vector<std::string> want = {"0x00000000", "0", "B", "1000000000000", "0.000000",
                                           "4278190080.00", "0", "0.0000", "4.000000", "-"};
    EXPECT_EQ(got, want) << text;
}

TEST(ReadableSize, CutToOneDecimal)
{
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1 KiB"},
        {1536, "1.5 KiB"},    {1048575, "1023.9 KiB"},   {1048576, "1 MiB"},
        {std::uint64_t{5} << 40, "5 TiB"},              {~std::uint64_t{0}, "15.9 EiB"},
    };
    for (const auto& [bytes, text] : cases) {
        char got[32];
        format_readable_size(got, sizeof got, bytes);
        EXPECT_STREQ(got, text) << bytes;
    }
}

// A block size in a heading says exactly how large the blocks are.
TEST(ExactSize, WholeOrExactDecimalsOrBytes)
{
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},         {1, "1 B"},               {1023, "1023 B"},       {1024, "1 KiB"},
        {1280, "1.25 KiB"}, {1536, "1.5 KiB"},        {1025, "1025 B"},       {1100, "1100 B"},
        {125000, "125000 B"}, {65536, "64 KiB"},      {1310720, "1.25 MiB"},  {1049600, "1025 KiB"},
        {std::uint64_t{3} << 40, "3 TiB"},           {~std::uint64_t{0}, "18446744073709551615 B"},
    };
    for (const auto& [bytes, text] : cases) {
        char got[32];
        format_exact_size(got, sizeof got, bytes);
        EXPECT_STREQ(got, text) << bytes;
    }
}

TEST(Edges, HysteresisBetweenTheThresholds)
{
    // Entropy of consecutive blocks, and the edge expected at each.
    struct Step {
        double entropy;
        int edge;  // 0 none, 1 rising, -1 falling, 2 the start
        Level level;  // after the block
    };
    const Thresholds t{7.6, 6.8};
    const Step from_between[] = {
        {7.0, 2, Level::between},  // the first block sets the level
        {7.5, 0, Level::between},  // wavering between 6.8 and 7.6
        {7.6, 1, Level::high},     // reaching the rising threshold counts
        {7.0, 0, Level::high},
        {7.7, 0, Level::high},
        {6.8, 0, Level::high},     // 6.8 is not below 6.8
        {6.79, -1, Level::low},
        {7.5, 0, Level::low},
        {8.0, 1, Level::high},
    };
    const Step from_high[] = {{8.0, 2, Level::high}, {7.0, 0, Level::high}, {1.0, -1, Level::low}};
    const Step from_low[] = {{1.0, 2, Level::low}, {7.0, 0, Level::low}, {6.0, 0, Level::low},
                             {7.6, 1, Level::high}};
    const Step falls_from_between[] = {{7.0, 2, Level::between}, {6.0, -1, Level::low}};
    const std::vector<std::vector<Step>> runs = {
        {std::begin(from_between), std::end(from_between)},
        {std::begin(from_high), std::end(from_high)},
        {std::begin(from_low), std::end(from_low)},
        {std::begin(falls_from_between), std::end(falls_from_between)},
    };
    for (const auto& run : runs) {
        EdgeFinder f;
        for (const Step& s : run) {
            const auto edge = edge_step(f, s.entropy, t);
            const int got = !edge                     ? 0
                            : *edge == Edge::start    ? 2
                            : *edge == Edge::rising   ? 1
                                                      : -1;
            EXPECT_EQ(got, s.edge) << s.entropy;
            EXPECT_EQ(f.level, s.level) << s.entropy;
        }
    }
}

TEST(RandomEntropy, ExactExpectation)
{
    // Small cases by counting: two bytes differ with probability 255/256
    // and then carry 1 bit; three take 3, 2 or 1 values.
    const double third = std::log2(3.0);
    const double pair = -(2.0 / 3.0) * std::log2(2.0 / 3.0) - (1.0 / 3.0) * std::log2(1.0 / 3.0);
    const double three = (255.0 * 254.0 * third + 3.0 * 255.0 * pair) / (256.0 * 256.0);
    struct Case {
        std::uint64_t samples;
        int bits;
        double expected;
        double tolerance;
    };
    // The larger ones summed independently over SciPy's binomial
    // distribution.
    const Case cases[] = {
        {0, 8, 0.0, 0.0},
        {1, 8, 0.0, 1e-15},
        {2, 8, 255.0 / 256.0, 1e-13},
        {3, 8, three, 1e-13},
        {2, 1, 0.5, 1e-13},
        {64, 8, 5.76571692894643, 1e-11},
        {256, 8, 7.17496635253268, 1e-11},
        {1024, 8, 7.80875657117361, 1e-11},
        {65536, 8, 7.997191401492899, 1e-11},
        {512, 1, 0.9985897386614373, 1e-11},
        {8192, 1, 0.9999119395074254, 1e-11},
        // Past 2^24 samples, where the series stands in for the sum, to
        // the 1e-10 bits it promises: the shortfall is (m - 1)/(2 n ln 2)
        // bits, 3.4e-6 more than the same figure taken in nats.
        {(std::uint64_t{1} << 24) + 1, 8, 7.99998903607867, 1e-10},
        {std::uint64_t{1} << 25, 8, 7.999994518046006, 1e-10},
        {(std::uint64_t{1} << 24) + 1, 1, 0.9999999570043385, 1e-10},
        {std::uint64_t{1} << 27, 1, 0.9999999946255421, 1e-10},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(random_entropy(c.samples, c.bits), c.expected, c.tolerance) << c.samples;
    // Where the sum gives way to the series the two agree.
    for (const int bits : {1, 8}) {
        const double m = std::ldexp(1.0, bits);
        const double n = static_cast<double>(exact_random_samples);
        EXPECT_NEAR(random_entropy(exact_random_samples, bits),
                    bits - (m - 1.0) / (2.0 * n * std::log(2.0)), 1e-10);
    }
}

TEST(RandomEntropy, DefaultThresholds)
{
    // Large blocks keep the fixed fractions of the maximum; small ones move
    // down with random data, and never below 0.
    const Thresholds large = default_thresholds(std::uint64_t{1} << 30, 8);
    EXPECT_NEAR(large.rise, 7.6, 1e-6);
    EXPECT_NEAR(large.fall, 6.8, 1e-6);
    const Thresholds bits = default_thresholds(std::uint64_t{1} << 30, 1);
    EXPECT_NEAR(bits.rise, 0.95, 1e-6);
    EXPECT_NEAR(bits.fall, 0.85, 1e-6);
    const Thresholds small = default_thresholds(64, 8);
    EXPECT_NEAR(small.rise, 7.6 - 1.1 * (8.0 - 5.76571692894643), 1e-9);
    EXPECT_NEAR(small.fall, 6.8 - 1.1 * (8.0 - 5.76571692894643), 1e-9);
    const Thresholds one = default_thresholds(1, 8);
    EXPECT_EQ(one.rise, 0.0);
    EXPECT_EQ(one.fall, 0.0);
}

TEST(PlotColumns, BoundedAndNoSpikeLost)
{
    // A long run of blocks, one of them a spike: the columns stay within the
    // bound, cover the input without a gap, and one of them holds the spike.
    PlotColumns plot;
    const std::uint64_t blocks = 100'003;
    const std::uint64_t spike = 77'777;
    for (std::uint64_t k = 0; k < blocks; ++k) {
        const double entropy = k == spike ? 0.5 : 7.9;
        plot_add(plot, k * 10, k + 1 == blocks ? 3 : 10, entropy, k == spike ? 0.0 : 0.5);
        ASSERT_LE(plot.columns.size(), plot_columns);
    }
    ASSERT_GE(plot.columns.size(), plot_columns / 2);
    std::uint64_t next = 0;
    std::uint64_t counted = 0;
    int spikes = 0;
    for (const PlotColumn& c : plot.columns) {
        EXPECT_EQ(c.start, next);
        next = c.end;
        counted += c.verdicts[verdict_pass] + c.verdicts[verdict_doubtful] + c.verdicts[verdict_fail];
        if (c.low == 0.5) {
            ++spikes;
            EXPECT_EQ(c.high, 7.9);
            EXPECT_EQ(c.verdicts[verdict_fail], 1u);
        }
    }
    EXPECT_EQ(next, (blocks - 1) * 10 + 3);
    EXPECT_EQ(counted, blocks);
    EXPECT_EQ(spikes, 1);
}

TEST(PlotColumns, Verdicts)
{
    const std::pair<double, Verdict> cases[] = {
        {0.5, verdict_pass},      {0.01, verdict_pass},       {0.99, verdict_pass},
        {0.0099, verdict_doubtful}, {0.995, verdict_doubtful}, {0.0001, verdict_doubtful},
        {0.00009, verdict_fail},  {0.99995, verdict_fail},    {0.0, verdict_fail},
        {1.0, verdict_fail},      {double{NAN}, verdict_fail},
    };
    for (const auto& [p, verdict] : cases)
        EXPECT_EQ(verdict_of(p), verdict) << p;
}

}  // namespace
