// Attribute lookups, formatting and small values, as Python's built-ins give them.
#include "pyclass/pyclass.h"

namespace pyclass {

// Any attribute found counts, even None, since only a null object is false; errors other than
// AttributeError are thrown.
bool has_attr(py::handle obj, py::handle name) {
  return static_cast<bool>(attr_or(obj, name, py::handle()));
}

py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

// format(value, spec) as UTF-8, e.g. 3.14159 with ".2f" gives "3.14".
std::string format(py::handle value, const char* spec) {
  return str(steal(PyObject_Format(value.ptr(), py::str(spec).ptr())));
}

// Uses Python's ==, so a non-str value is unequal unless its own __eq__ says otherwise.
bool equals(py::handle value, const char* text) { return compare(value, py::str(text), Py_EQ); }

py::list str_list(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

py::dict desc_meta(const char* text) {
  py::dict meta;
  meta["desc"] = py::str(text);
  return meta;
}

}  // namespace pyclass
