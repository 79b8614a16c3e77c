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

}  // namespace pyclass
