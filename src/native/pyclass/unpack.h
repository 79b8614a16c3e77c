// Unpacking as Python's `a, b = value` does it, with the interpreter's own messages.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace pyclass {

namespace py = pybind11;

// The `n` items of `value`, taken by iterating it once: TypeError "cannot unpack non-iterable
// ... object" when it cannot be iterated, ValueError "not enough values to unpack (expected n,
// got k)" or "too many values to unpack (expected n)" when it yields another number of items.
// Nothing is called after the error, so a caller that unpacks first has no effect on failure.
std::vector<py::object> unpack(py::handle value, Py_ssize_t n);

}  // namespace pyclass
