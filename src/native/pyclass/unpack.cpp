/*
 * Implements Python's fixed-length unpacking by taking an iterator over the value and drawing
 * items one at a time, stopping at the first error. Reading one item beyond n is how an over-long
 * iterable is detected, so the iterator is never drained further.
 */
#include "pyclass/unpack.h"

#include <string>

#include "pyclass/pyclass.h"

namespace py = pybind11;

namespace pyclass {

std::vector<py::object> unpack(py::handle value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Only a TypeError from a type with neither __iter__ nor the sequence protocol is reworded; an
    // error raised inside a real __iter__ propagates unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      type_error("cannot unpack non-iterable " + type_name(value) + " object");
    }
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(n);
  while (items.size() <= n) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    if (items.size() == n) {
      Py_DECREF(item);
      value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() < n) {
    value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                std::to_string(items.size()) + ")");
  }
  return items;
}

}  // namespace pyclass
