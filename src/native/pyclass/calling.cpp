// Calling Python: comparisons, super(), calls and method calls as Python makes them.
#include "pyclass/pyclass.h"

namespace pyclass {

int int_sign(py::handle value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return overflow;
  return (v > 0) - (v < 0);
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object richcompare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object super_attr(py::handle cls, py::handle self, py::handle name) {
  PyObject* sup = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                               cls.ptr(), self.ptr(), nullptr);
  if (!sup) throw py::error_already_set();
  py::object s = py::reinterpret_steal<py::object>(sup);
  return getattr(s, name);
}

py::object call(py::handle callable, py::handle args, py::handle kwargs) {
  // As `callable(*args, **kwargs)`: any iterable and any mapping will do, not only the tuple and
  // dict that the C API insists on (a Python override may hand back a list or a mapping).
  py::object positional = !args                  ? py::object(py::tuple())
                          : PyTuple_Check(args.ptr()) ? py::reinterpret_borrow<py::object>(args)
                                                      : steal(PySequence_Tuple(args.ptr()));
  py::object keywords;
  if (kwargs && PyDict_Check(kwargs.ptr())) {
    keywords = py::reinterpret_borrow<py::object>(kwargs);
  } else if (kwargs) {
    keywords = py::dict();
    if (PyDict_Merge(keywords.ptr(), kwargs.ptr(), 1) != 0) throw py::error_already_set();
  }
  return steal(PyObject_Call(callable.ptr(), positional.ptr(),
                             keywords ? keywords.ptr() : nullptr));
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args) {
  constexpr size_t kMax = 8;
  PyObject* stack[kMax + 1];
  if (args.size() > kMax) throw std::invalid_argument("too many arguments");
  stack[0] = obj.ptr();
  size_t i = 1;
  for (py::handle a : args) stack[i++] = a.ptr();
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), stack, i, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace pyclass
