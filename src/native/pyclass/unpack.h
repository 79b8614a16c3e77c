// Python's iterable unpacking (`a, b = value`) for compiled bodies.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace pyclass {

// The items of `value`, which must yield exactly `n` of them, as `a, b, ... = value` takes
// them: TypeError "cannot unpack non-iterable X object" for a value that is not iterable,
// ValueError "not enough values to unpack (expected n, got k)" or "too many values to unpack
// (expected n)" otherwise; at most n + 1 items are drawn from the iterator.
std::vector<pybind11::object> unpack(pybind11::handle value, size_t n);

}  // namespace pyclass
