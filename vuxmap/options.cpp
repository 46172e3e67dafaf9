// Option scanning with getopt_long, the usage text and the checks that refuse
// a command line before anything is read or printed.
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <getopt.h>

#include "names.h"
#include "verdict.h"

#ifndef VUXMAP_VERSION
// This must stay a string literal, because the --version case joins it to its neighbours as one
// literal at compile time.
#define VUXMAP_VERSION "0"
#endif

namespace {

constexpr const char* usage_text =
    "Usage: vuxmap [OPTION]... [FILE]...\n"
    "Map how random each FILE is, block by block: the entropy, chi-square with\n"
    "its exact probability, mean, Monte Carlo pi and serial correlation of every\n"
    "block, then of the whole FILE. With no FILE, or when FILE is -, read\n"
    "standard input.\n"
    "\n"
    "  -s, --block=SIZE    blocks of SIZE bytes; K, M, G and T (or KiB, MiB, ...)\n"
    "                      multiply by powers of 1024, KB, MB, GB and TB by\n"
    "                      powers of 1000 (default: about a thousand blocks for\n"
    "                      a regular file, 1M for a stream)\n"
    "  -n, --blocks=N      cut the range into at most N blocks of equal size, or\n"
    "                      with -s map N blocks of SIZE\n"
    "      --offset=SIZE   start SIZE bytes into each FILE (a stream is read\n"
    "                      past them); offsets stay those of the FILE\n"
    "      --length=SIZE   map at most SIZE bytes of each FILE\n"
    "  -b, --bits          analyse bits, eight samples a byte\n"
    "  -f, --fold          fold upper-case Latin-1 letters to lower case\n"
    "      --format=FORMAT table (default), csv or json (one object a line)\n"
    "  -e, --edges         print the level each FILE starts at and where entropy\n"
    "                      rises or falls across the thresholds, then the summary\n"
    "      --rise=BITS     rising threshold (default: 0.95 of the maximum less\n"
    "                      1.1 times the shortfall of random data of the block's\n"
    "                      length; 7.6 bits per byte for large blocks)\n"
    "      --fall=BITS     falling threshold (default: 0.85 of the maximum less\n"
    "                      the same; 6.8 bits per byte for large blocks)\n"
    "  -v, --verdict       give each block a verdict: constant, structured,\n"
    "                      compressed or random (consistent with random or\n"
    "                      encrypted data), and count them in the summary\n"
    "      --alpha=P       the chance, at most, that a block of random data is\n"
    "                      called anything but random (default 0.001; from\n"
    "                      1e-12 to below 0.5); implies --verdict\n"
    "  -p, --plot=FILE     also draw the map as an SVG picture in FILE\n"
    "      --force         let the picture replace a file that is not one\n"
    "      --progress      show a progress line on standard error even when it\n"
    "                      is not a terminal\n"
    "      --no-progress   never show it (by default it shows on a terminal, if\n"
    "                      the map goes elsewhere, once a run takes a second)\n"
    "      --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "\n"
    "An empty FILE, or a range past its end, is mapped as empty, with status 0.\n"
    "VUX_THREADS sets the number of threads, as for vux.\n"
    "Exit status: 0 if every FILE was mapped and printed, 2 otherwise.\n";

// The values start at 256, above every character, so that what getopt_long returns for them cannot
// collide with a short option's letter. option_name relies on the same border to tell the two
// kinds apart.
enum LongOnly {
    format_option = 256,
    rise_option,
    fall_option,
    force_option,
    offset_option,
    length_option,
    progress_option,
    no_progress_option,
    help_option,
    version_option,
    alpha_option
};

// A long option with a short twin carries the twin's letter, so both reach one case of the switch.
// The flag field is null throughout, which makes getopt_long return the last field. The entry of
// nulls ends the table, and code that walks it must skip that entry.
constexpr option long_options[] = {
    {"block", required_argument, nullptr, 's'},
    {"bits", no_argument, nullptr, 'b'},
    {"fold", no_argument, nullptr, 'f'},
    {"format", required_argument, nullptr, format_option},
    {"edges", no_argument, nullptr, 'e'},
    {"rise", required_argument, nullptr, rise_option},
    {"fall", required_argument, nullptr, fall_option},
    {"plot", required_argument, nullptr, 'p'},
    {"force", no_argument, nullptr, force_option},
    {"blocks", required_argument, nullptr, 'n'},
    {"offset", required_argument, nullptr, offset_option},
    {"length", required_argument, nullptr, length_option},
    {"progress", no_argument, nullptr, progress_option},
    {"no-progress", no_argument, nullptr, no_progress_option},
    {"verdict", no_argument, nullptr, 'v'},
    {"alpha", required_argument, nullptr, alpha_option},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// Reads a threshold in bits per sample; the range is checked once the mode
// is known.
bool parse_threshold(const char* text, double& value)
{
    const char* end = text + std::strlen(text);
    // std::from_chars ignores the locale and takes neither leading blanks nor a plus sign. It
    // stops at the first character it cannot use, so "7.5x" fails on ptr != end. It does read
    // "inf" and "nan", which is why the result must also be finite.
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc{} && ptr == end && ptr != text && std::isfinite(value);
}

// Returning the command lets a caller print and leave in one return statement.
Command refuse(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "vuxmap: %s\nTry 'vuxmap --help' for more information.\n", message.c_str());
    return Command::refused;
}

// A value as the user wrote it, quoted for a message: control bytes and
// bytes outside UTF-8 as \xHH, as in a file name.
std::string quoted(std::string_view text)
{
    std::string shown = "'";
    shown += readable_name(text);
    shown += '\'';
    return shown;
}

// The option as the user wrote it, for a message.
std::string option_name(char** argv, int index, int letter)
{
    // `index` is getopt's optind, which has moved past the argument just read, hence the step back
    // by one.
    const char* arg = index > 0 ? argv[index - 1] : "";
    std::string name;
    // A long option is shown without its value: "--for=csv" gives '--for'. A short one is shown by
    // its letter, so for "-bq" the message names '-q' and not the whole cluster.
    if (std::strncmp(arg, "--", 2) == 0)
        name.append(arg, std::strcspn(arg, "="));
    else if (letter > 0 && letter < 256)
        name.append({'-', static_cast<char>(letter)});
    else
        name.append(arg);
    return quoted(name);
}

// The long options that `arg`, a "--" abbreviation, could stand for, as
// "--a, --b", when there is more than one; otherwise nothing.
std::string long_options_starting(const char* arg)
{
    if (std::strncmp(arg, "--", 2) != 0)
        return {};
    // Only the part before '=' is compared, since a value may be attached to an abbreviation.
    const std::string_view typed(arg + 2, std::strcspn(arg + 2, "="));
    std::string names;
    int found = 0;
    for (const option& o : long_options) {
        // The null name is the table's closing entry, from which no string_view may be made. The
        // others match by prefix: "--fo" collects "--fold, --format, --force", in the table's
        // order.
        if (o.name == nullptr || std::string_view(o.name).substr(0, typed.size()) != typed)
            continue;
        names += found++ == 0 ? "--" : ", --";
        names += o.name;
    }
    // With one match or none the result is empty, and the caller goes on to report an unknown
    // option.
    return found > 1 ? names : std::string{};
}

}  // namespace

// The digits are read first, then the suffix, and the limit is applied to the product last. `size`
// is written only on success, so a refused text leaves the caller's value as it was.
std::string parse_size(const char* text, const char* what, bool zero_allowed, std::uint64_t most,
                       std::uint64_t& size)
{
    const std::string refused = std::string("invalid ") + what + " " + quoted(text) + ": ";
    const char* p = text;
    if (*p == '-')
        return refused + (zero_allowed ? "must not be negative" : "must be positive");
    std::uint64_t value = 0;
    bool overflow = false;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        // This tests value * 10 + digit > most without computing a product that could wrap. With
        // most = 1099511627776 and value = 109951162777, digit 6 gives the bound 109951162777 and
        // passes, while digit 7 gives 109951162776 and overflows. The loop still runs to the last
        // digit, so that a bad suffix is reported before the size.
        if (value > (most - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    // An empty text and a bare suffix such as "K" both end here, with no digit read.
    if (p == digits)
        return refused + "not a whole number of bytes";
    // Without this test "1.5M" would be refused for an unknown suffix, which would hide the real
    // reason.
    if (*p == '.' || *p == ',')
        return refused + "not a whole number of bytes";
    // The suffix: a letter for a power of 1024, and then "iB" for the same
    // or "B" for the power of 1000.
    constexpr const char letters[] = "KMGT";
    std::uint64_t unit = 1;
    if (*p != '\0') {
        // Clearing bit 0x20 turns a lower-case letter into its capital, so "k" finds 'K'. It also
        // turns a space into NUL, for which strchr returns the terminator of `letters`; the second
        // test below refuses that case.
        const char* letter = std::strchr(letters, *p & ~0x20);
        if (letter == nullptr || (*p & ~0x20) == '\0')
            return refused + "unknown suffix (K, M, G or T, KiB or KB, ...)";
        // The place in `letters` gives the power, from K = 1 to T = 4, so their order matters.
        const int power = static_cast<int>(letter - letters) + 1;
        ++p;
        // A lone B right after the letter selects powers of 1000: "64KB" is 64000, while "64K" and
        // "64KiB" are 65536. Anything left after the suffix is refused below.
        const bool decimal = (*p == 'B' || *p == 'b') && p[1] == '\0';
        if (decimal)
            ++p;
        else if ((*p == 'i' || *p == 'I') && (p[1] == 'B' || p[1] == 'b') && p[2] == '\0')
            p += 2;
        if (*p != '\0')
            return refused + "unknown suffix (K, M, G or T, KiB or KB, ...)";
        for (int k = 0; k < power; ++k)
            unit *= decimal ? 1000 : 1024;
    }
    if (value == 0 && !overflow && !zero_allowed)
        return refused + "must be positive";
    // Dividing the limit keeps value * unit from wrapping. For a block size, "1024G" passes
    // because 2^40 / 2^30 is 1024, and "1025G" does not.
    if (overflow || value > most / unit) {
        // The limit itself picks the wording, and "1024G" is max_block_size written out, so the
        // two must change together.
        if (most == max_block_size)
            return refused + "more than 1024G";
        return refused + "too large";
    }
    size = value * unit;
    return {};
}

// Zero is refused because a block_size of 0 in MapOptions stands for the default rule.
std::string parse_block_size(const char* text, std::uint64_t& size)
{
    return parse_size(text, "block size", false, max_block_size, size);
}

namespace {

// A block count: a positive decimal integer, at most 2^40.
std::string parse_block_count(const char* text, std::uint64_t& count)
{
    const char* end = text + std::strlen(text);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // When a number is too long for 64 bits, from_chars reports it in ec and leaves value at 0.
    // Zero is therefore refused here only if ec is clear, and the long number gets the message
    // about the limit below. A zero count would mean "no limit" in MapOptions.
    if (ptr == text || ptr != end || (ec == std::errc{} && value == 0) || *text == '+')
        return "invalid block count " + quoted(text) + ": not a positive whole number";
    if (ec != std::errc{} || value > max_block_size)
        return "invalid block count " + quoted(text) + ": more than 2^40";
    count = value;
    return {};
}

}  // namespace

// Each option is stored as it is met, so a repeated one overrides the earlier. Checks that depend
// on several options wait until the loop is over, because they may come in any order. After a
// refusal `options` may be partly filled.
Command scan_command_line(int argc, char** argv, MapOptions& options, std::FILE* out,
                          std::FILE* err)
{
    bool& rise_given = options.rise_given;
    bool& fall_given = options.fall_given;
    opterr = 0;  // the messages below carry the program's own prefix
    // getopt_long keeps its place in global variables; this starts the scan at the first argument
    // after the program's name.
    optind = 1;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' instead of '?', so that it gets
        // its own message.
        const int c = getopt_long(argc, argv, ":s:bfep:n:v", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 's':
            if (const std::string why = parse_block_size(optarg, options.block_size); !why.empty())
                return refuse(err, why);
            break;
        case 'n':
            if (const std::string why = parse_block_count(optarg, options.blocks); !why.empty())
                return refuse(err, why);
            break;
        case offset_option:
            // Zero is a valid offset, the start of the input, but a length of zero is refused in
            // the next case.
            if (const std::string why = parse_size(optarg, "offset", true, max_range_size, options.offset);
                !why.empty())
                return refuse(err, why);
            break;
        case length_option:
            if (const std::string why = parse_size(optarg, "length", false, max_range_size, options.length);
                !why.empty())
                return refuse(err, why);
            break;
        case progress_option: options.progress = Progress::on; break;
        case no_progress_option: options.progress = Progress::off; break;
        case 'b': options.stats.bit_mode = 1; break;
        case 'f': options.stats.fold = 1; break;
        case 'e': options.edges = true; break;
        case 'p':
            if (*optarg == '\0')
                return refuse(err, "the plot needs a file name");
            // Only the pointer is kept, here and for the file names, so argv must outlive
            // `options`.
            options.plot_path = optarg;
            break;
        case format_option:
            if (std::strcmp(optarg, "table") == 0)
                options.format = Format::table;
            else if (std::strcmp(optarg, "csv") == 0)
                options.format = Format::csv;
            else if (std::strcmp(optarg, "json") == 0)
                options.format = Format::json;
            else
                return refuse(err, "unknown format " + quoted(optarg) + " (table, csv or json)");
            break;
        case rise_option:
        case fall_option: {
            // Both thresholds share the parsing. The flag is needed because 0.0 is itself a valid
            // threshold and cannot stand for "not given".
            double& value = c == rise_option ? options.rise : options.fall;
            if (!parse_threshold(optarg, value))
                return refuse(err, "invalid threshold " + quoted(optarg) + ": not a number of bits");
            (c == rise_option ? rise_given : fall_given) = true;
            break;
        }
        case force_option: options.force = true; break;
        case 'v': options.verdict = true; break;
        case alpha_option:
            // The message spells out the limits that the two constants hold, so they must agree.
            // The lower limit is included, the upper one is not.
            if (!parse_threshold(optarg, options.alpha) || !(options.alpha >= verdict_alpha_least) ||
                !(options.alpha < verdict_alpha_most))
                return refuse(err, "invalid alpha " + quoted(optarg) +
                                       ": not a probability from 1e-12 to below 0.5");
            options.verdict = true;
            break;
        case help_option:
            // Help is printed as soon as it is met: a bad option before --help is refused, one
            // after it is not looked at.
            std::fputs(usage_text, out);
            return Command::done;
        case version_option:
            std::fputs("vuxmap " VUXMAP_VERSION "\n", out);
            return Command::done;
        case ':':
            return refuse(err, "option " + option_name(argv, optind, optopt) + " needs a value");
        default:
            // getopt_long names a long option that was given a value it does
            // not take by its letter; the argument tells the two apart.
            if (optopt != 0 && std::strncmp(argv[optind - 1], "--", 2) == 0 &&
                std::strchr(argv[optind - 1], '=') != nullptr)
                return refuse(err, "option " + option_name(argv, optind, optopt) +
                                       " takes no value");
            if (const std::string names = long_options_starting(argv[optind - 1]); !names.empty())
                return refuse(err, "option " + option_name(argv, optind, optopt) +
                                       " is ambiguous (" + names + ")");
            return refuse(err, "unknown option " + option_name(argv, optind, optopt));
        }
    }

    // The most entropy a sample can have fixes the range; the defaults
    // depend on each block's length and are set as the blocks come.
    const double most = options.stats.bit_mode ? 1.0 : 8.0;
    // A threshold that was not given is still 0.0 and passes. With --bits, --rise=7 is refused
    // here, whichever of the two came first.
    for (const double t : {options.rise, options.fall}) {
        if (t < 0.0 || t > most)
            return refuse(err, "a threshold must lie between 0 and " +
                                   std::string(options.stats.bit_mode ? "1 bit" : "8 bits"));
    }
    // With only one threshold given there is nothing to compare yet, as the other follows from
    // each block's length. Equal thresholds are accepted.
    if (rise_given && fall_given && options.fall > options.rise)
        return refuse(err, "the falling threshold must not lie above the rising one");
    // Two of the three already fix the length: -n 10 with -s 1M maps at most 10 MiB.
    if (options.blocks != 0 && options.block_size != 0 && options.length != no_limit)
        return refuse(err, "--blocks, --block and --length together say the length twice");

    for (int k = optind; k < argc; ++k)
        options.files.push_back(argv[k]);
    // This keeps the promise in MapOptions that `files` is not empty.
    if (options.files.empty())
        options.files.push_back("-");
    return Command::map;
}
