// A module body that runs as a Python module's body does: an exception it raises reaches the
// importer unchanged (pybind11's own entry point turns every failure into an ImportError).
//
//     PYCLASS_MODULE(instant_search, m) { ... }
//
// The module uses multi-phase initialisation; its body runs once per import, in the module
// object the import system created.
#pragma once

#include <pybind11/pybind11.h>

namespace pyclass {

// Runs `body` on the module object `module`; 0 on success, -1 with the Python error set.
int run_module_body(PyObject* module, void (*body)(pybind11::module_&));

}  // namespace pyclass

#define PYCLASS_MODULE(name, variable)                                                  \
  static void PYBIND11_CONCAT(pyclass_body_, name)(::pybind11::module_&);               \
  static int PYBIND11_CONCAT(pyclass_exec_, name)(PyObject * module) {                  \
    return ::pyclass::run_module_body(module, &PYBIND11_CONCAT(pyclass_body_, name));   \
  }                                                                                     \
  extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)() {               \
    static PyModuleDef_Slot slots[] = {                                                 \
        {Py_mod_exec, reinterpret_cast<void*>(&PYBIND11_CONCAT(pyclass_exec_, name))},  \
        {0, nullptr}};                                                                  \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, \
                              nullptr, slots, nullptr, nullptr, nullptr};               \
    return PyModuleDef_Init(&def);                                                      \
  }                                                                                     \
  static void PYBIND11_CONCAT(pyclass_body_, name)(::pybind11::module_ & (variable))
