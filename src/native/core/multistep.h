// Weights of the k-step Adams-Bashforth and backward differentiation formulas, newest first.
#pragma once

#include <vector>

namespace ostrel::core {

// The row for `order` (1 to 6), or nullptr outside the table.
const std::vector<double>* adams_bashforth_weights(long order);
const std::vector<double>* bdf_weights(long order);

}  // namespace ostrel::core
