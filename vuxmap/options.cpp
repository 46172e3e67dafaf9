// Option scanning with getopt_long, the usage text and the checks that refuse
// a command line before anything is read or printed.
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <getopt.h>

#include "names.h"

#ifndef VUXMAP_VERSION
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
    "  -s, --block=SIZE    blocks of SIZE bytes; K, M and G multiply by 1024,\n"
    "                      1024^2 and 1024^3 (default: about a thousand blocks\n"
    "                      for a regular file, 1M for a stream)\n"
    "  -b, --bits          analyse bits, eight samples a byte\n"
    "  -f, --fold          fold upper-case Latin-1 letters to lower case\n"
    "      --format=FORMAT table (default), csv or json (one object a line)\n"
    "  -e, --edges         print only where entropy rises or falls across the\n"
    "                      thresholds, then the summary\n"
    "      --rise=BITS     rising threshold (default 0.95 of the maximum: 7.6\n"
    "                      bits per byte, 0.95 per bit)\n"
    "      --fall=BITS     falling threshold (default 0.85 of the maximum: 6.8\n"
    "                      bits per byte, 0.85 per bit)\n"
    "  -p, --plot=FILE     also draw the map as an SVG picture in FILE\n"
    "      --force         let the picture replace a file that is not one\n"
    "      --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "\n"
    "VUX_THREADS sets the number of threads, as for vux.\n"
    "Exit status: 0 if every FILE was mapped and printed, 2 otherwise.\n";

enum LongOnly { format_option = 256, rise_option, fall_option, force_option, help_option, version_option };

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
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// Reads a threshold in bits per sample; the range is checked once the mode
// is known.
bool parse_threshold(const char* text, double& value)
{
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc{} && ptr == end && ptr != text && std::isfinite(value);
}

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
    const char* arg = index > 0 ? argv[index - 1] : "";
    std::string name;
    if (std::strncmp(arg, "--", 2) == 0)
        name.append(arg, std::strcspn(arg, "="));
    else if (letter > 0 && letter < 256)
        name.append({'-', static_cast<char>(letter)});
    else
        name.append(arg);
    return quoted(name);
}

}  // namespace

std::string parse_block_size(const char* text, std::uint64_t& size)
{
    const std::string shown = quoted(text);
    const char* p = text;
    if (*p == '-')
        return "invalid block size " + shown + ": must be positive";
    std::uint64_t value = 0;
    bool overflow = false;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (max_block_size - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (p == digits)
        return "invalid block size " + shown + ": not a whole number of bytes";
    if (*p == '.' || *p == ',')
        return "invalid block size " + shown + ": not a whole number of bytes";
    unsigned shift = 0;
    switch (*p) {
    case '\0': break;
    case 'K': case 'k': shift = 10; ++p; break;
    case 'M': case 'm': shift = 20; ++p; break;
    case 'G': case 'g': shift = 30; ++p; break;
    default: return "invalid block size " + shown + ": unknown suffix (K, M or G)";
    }
    if (*p != '\0')
        return "invalid block size " + shown + ": unknown suffix (K, M or G)";
    if (value == 0 && !overflow)
        return "invalid block size " + shown + ": must be positive";
    if (overflow || value > (max_block_size >> shift))
        return "invalid block size " + shown + ": more than 1024G";
    size = value << shift;
    return {};
}

Command scan_command_line(int argc, char** argv, MapOptions& options, std::FILE* out,
                          std::FILE* err)
{
    bool rise_given = false;
    bool fall_given = false;
    opterr = 0;  // the messages below carry the program's own prefix
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, ":s:bfep:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 's':
            if (const std::string why = parse_block_size(optarg, options.block_size); !why.empty())
                return refuse(err, why);
            break;
        case 'b': options.stats.bit_mode = 1; break;
        case 'f': options.stats.fold = 1; break;
        case 'e': options.edges = true; break;
        case 'p':
            if (*optarg == '\0')
                return refuse(err, "the plot needs a file name");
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
            double& value = c == rise_option ? options.rise : options.fall;
            if (!parse_threshold(optarg, value))
                return refuse(err, "invalid threshold " + quoted(optarg) + ": not a number of bits");
            (c == rise_option ? rise_given : fall_given) = true;
            break;
        }
        case force_option: options.force = true; break;
        case help_option:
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
            return refuse(err, "unknown option " + option_name(argv, optind, optopt));
        }
    }

    // The most entropy a sample can have fixes the range and the defaults.
    const double most = options.stats.bit_mode ? 1.0 : 8.0;
    if (!rise_given)
        options.rise = 0.95 * most;
    if (!fall_given)
        options.fall = 0.85 * most;
    for (const double t : {options.rise, options.fall}) {
        if (t < 0.0 || t > most)
            return refuse(err, "a threshold must lie between 0 and " +
                                   std::string(options.stats.bit_mode ? "1 bit" : "8 bits"));
    }
    if (options.fall > options.rise)
        return refuse(err, "the falling threshold must not lie above the rising one");

    for (int k = optind; k < argc; ++k)
        options.files.push_back(argv[k]);
    if (options.files.empty())
        options.files.push_back("-");
    return Command::map;
}
