/*
 * Holds the weight rows of the Adams-Bashforth and backward differentiation formulas for orders 1
 * to 6, and hands out a pointer to the row asked for; both public functions go through `row`.
 */
#include "core/multistep.h"

#include <cstddef>

namespace ostrel::core {

namespace {

// Row k has k weights, and each row sums to 1.
const std::vector<std::vector<double>> kAdamsBashforth = {
    {1.0},
    {3.0 / 2.0, -1.0 / 2.0},
    {23.0 / 12.0, -16.0 / 12.0, 5.0 / 12.0},
    {55.0 / 24.0, -59.0 / 24.0, 37.0 / 24.0, -9.0 / 24.0},
    {1901.0 / 720.0, -2774.0 / 720.0, 2616.0 / 720.0, -1274.0 / 720.0, 251.0 / 720.0},
    {4277.0 / 1440.0, -7923.0 / 1440.0, 9982.0 / 1440.0, -7298.0 / 1440.0, 2877.0 / 1440.0,
     -475.0 / 1440.0},
};

const std::vector<std::vector<double>> kBackwardDifferentiation = {
    {1.0},
    {4.0 / 3.0, -1.0 / 3.0},
    {18.0 / 11.0, -9.0 / 11.0, 2.0 / 11.0},
    {48.0 / 25.0, -36.0 / 25.0, 16.0 / 25.0, -3.0 / 25.0},
    {300.0 / 137.0, -300.0 / 137.0, 200.0 / 137.0, -75.0 / 137.0, 12.0 / 137.0},
    {360.0 / 147.0, -450.0 / 147.0, 400.0 / 147.0, -225.0 / 147.0, 72.0 / 147.0,
     -10.0 / 147.0},
};

const std::vector<double>* row(const std::vector<std::vector<double>>& table, long order) {
  // Order k maps to index k-1, so orders 0 and 7 both give nullptr; a returned pointer stays valid
  // for the life of the program.
  if (order < 1 || order > static_cast<long>(table.size())) return nullptr;
  return &table[static_cast<size_t>(order - 1)];
}

}  // namespace

const std::vector<double>* adams_bashforth_weights(long order) {
  return row(kAdamsBashforth, order);
}

const std::vector<double>* bdf_weights(long order) { return row(kBackwardDifferentiation, order); }

}  // namespace ostrel::core
