// The coarse table and its lookup, with the extended arithmetic of the
// approximation's roots.
#include "coarse_probability.h"

#include <cmath>

#include "extended.h"

const double chi_square_table_probability[chi_square_rows] = {
    0.5, 0.25, 0.1, 0.05, 0.025, 0.01, 0.005, 0.001, 0.0005, 0.0001};
const double chi_square_table_deviate[chi_square_rows] = {
    0.0, 0.6745, 1.2816, 1.6449, 1.96, 2.3263, 2.5758, 3.0902, 3.2905, 3.719};

double deviate_probability(double z)
{
    const double a = std::fabs(z);
    // The first row from the top whose deviate lies strictly below |z|; row 0
    // when none does (z = 0).
    int row = chi_square_rows - 1;
    while (row > 0 && !(chi_square_table_deviate[row] < a))
        --row;
    const double p = chi_square_table_probability[row];
    return z < 0.0 ? 1.0 - p : p;
}

double chi_square_probability(double chi_square, std::int16_t bit_mode)
{
    const double df = bit_mode ? 1.0 : 255.0;
    const extended root_chi = extended_sqrt(extended{2.0 * chi_square});
    const extended root_df = extended_sqrt(extended{df * 2.0 - 1.0});
    return deviate_probability(static_cast<double>(root_chi - root_df));
}

double probability_percent(double chi_square, std::int16_t bit_mode)
{
    return static_cast<double>(extended{100.0} * chi_square_probability(chi_square, bit_mode));
}
