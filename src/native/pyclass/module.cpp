#include "pyclass/module.h"

#include "pyclass/internal.h"

#include <exception>

namespace pyclass {

int run_module_body(PyObject* module, void (*body)(pybind11::module_&)) {
  try {
    pybind11::detail::get_internals();
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
    // The functions and classes the body makes keep this module, whose names they read.
    ModuleScope scope(module);
    body(m);
    return 0;
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (pybind11::builtin_exception& error) {
    error.set_error();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  return -1;
}

}  // namespace pyclass
