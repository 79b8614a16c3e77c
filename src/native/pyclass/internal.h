// What the toolkit's own files share and no module needs: the implementation behind a compiled
// function, and the binding of a call's arguments to it.
#pragma once

#include "pyclass/pyclass.h"

namespace pyclass {

struct Impl {
  std::string qualname;
  Signature sig;
  Body body;
};

struct Binder {
  // Python's own binding of positional and keyword arguments to parameters, then the
  // conversions and exact-type checks that the annotations ask for.
  static void bind(const Impl& impl, Call& c, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

 private:
  [[noreturn]] static void too_many(const Impl& impl, Py_ssize_t given);
  [[noreturn]] static void report_missing(const Impl& impl, const Call& c);
  static void convert_and_check(const Signature& sig, Call& c);
};

// The module of the compiled code running in this thread (see current_module()); null when none.
extern thread_local PyObject* t_current_module;

// Makes `module` the current module for as long as it lives; a null module changes nothing.
class ModuleScope {
 public:
  explicit ModuleScope(PyObject* module) : saved_(t_current_module) {
    if (module) t_current_module = module;
  }
  ~ModuleScope() { t_current_module = saved_; }
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;

 private:
  PyObject* saved_;
};

// Makes `cls` the defining class of the compiled functions that `candidate` is or wraps.
void adopt_methods(py::handle candidate, py::handle cls);

}  // namespace pyclass
