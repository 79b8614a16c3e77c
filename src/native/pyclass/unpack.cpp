#include "pyclass/unpack.h"

namespace pyclass {

std::vector<py::object> unpack(py::handle value, Py_ssize_t n) {
  PyObject* v = value.ptr();
  PyObject* it = PyObject_GetIter(v);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
        !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(v)->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                     i);
      }
      throw py::error_already_set();
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return items;
}

}  // namespace pyclass
