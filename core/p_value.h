// The exact upper-tail probability of the chi-square statistic.
#pragma once

#include <cstdint>

// The probability that random data would give a chi-square statistic of at
// least `chi_square`: the upper tail of the chi-square distribution with 255
// degrees of freedom in byte mode and 1 in bit mode. A statistic that is not
// a finite, non-negative number gives a quiet NaN. The probability is
// rounded to p_value_digits significant digits, which every host computes
// alike.
inline constexpr int p_value_digits = 12;
double chi_square_p_value(double chi_square, std::int16_t bit_mode);
// A probability rounded to p_value_digits significant digits, as above.
double round_to_agreed_digits(double p);

// The probabilities one thread has already computed, by statistic and mode.
// The statistic of a block takes few distinct values (for blocks of 4 KiB in
// byte mode every one is a multiple of 1/16), so a map of many blocks meets
// the same ones again and again; the memo gives back the very bits the
// computation gave.
struct PValueMemo {
    static constexpr int slots = 4096;  // direct-mapped by the statistic's bits
    struct Entry {
        std::uint64_t key = 0;      // the statistic's bits...
        std::int16_t bit_mode = -1;  // ... and the mode
        double p_value = 0.0;
    };
    Entry entries[slots];
};

double chi_square_p_value(double chi_square, std::int16_t bit_mode, PValueMemo& memo);
