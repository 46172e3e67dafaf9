// The option scanner: which letters come back, and where the options end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

struct ScanCase {
    std::vector<std::string> args;  // without the program name
    std::string letters;            // what next_option returns, in order
    int first_operand;              // index of the first argument left
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    for (const auto& a : c.args)
        *os << '[' << a << ']';
}

class OptionScanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(OptionScanner, ReturnsTheLetters)
{
    const ScanCase& c = GetParam();
    std::vector<std::string> storage = {"vux"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    next_option_reset();
    std::string letters;
    for (std::int16_t option; (option = next_option(argc, argv.data(), option_letters)) != -1;)
        letters += static_cast<char>(option);
    EXPECT_EQ(letters, c.letters);
    EXPECT_EQ(next_option_index(), c.first_operand);
    // Once over, the options stay over.
    EXPECT_EQ(next_option(argc, argv.data(), option_letters), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionScanner,
    ::testing::Values(ScanCase{{}, "", 1}, ScanCase{{"file"}, "", 1},
                      ScanCase{{"-b", "file"}, "b", 2}, ScanCase{{"-bc"}, "bc", 2},
                      ScanCase{{"-B", "-tF"}, "BtF", 3},
                      ScanCase{{"-"}, "", 2},                 // a lone - is skipped
                      ScanCase{{"-", "file"}, "", 2},
                      ScanCase{{"--"}, "?", 2},               // no end-of-options marker...
                      ScanCase{{"-b-c"}, "b?c", 2},           // ...and - is no letter
                      ScanCase{{"-x"}, "?", 2}, ScanCase{{"-?"}, "?", 2},
                      ScanCase{{"file", "-b"}, "", 1},        // options end at an operand
                      ScanCase{{"", "-b"}, "", 1},            // so does an empty argument
                      ScanCase{{"/b"}, "", 1},
                      ScanCase{{"-\xc1"}, "?", 2}));          // an upper-case Latin-1 letter
}  // namespace
