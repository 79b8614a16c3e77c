// The package's exact argument checks and float conversions.
#include "pyclass/pyclass.h"

namespace pyclass {

std::string type_name(py::handle obj) { return _PyType_Name(Py_TYPE(obj.ptr())); }

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }


namespace {

PyTypeObject* ann_type(Ann ann) {
  switch (ann) {
    case Ann::Int: return &PyLong_Type;
    case Ann::Str: return &PyUnicode_Type;
    case Ann::Float: return &PyFloat_Type;
    case Ann::List: return &PyList_Type;
    case Ann::Dict: return &PyDict_Type;
    default: return nullptr;
  }
}

}  // namespace

void check_arg(py::handle value, const char* name, Ann ann, bool none_ok) {
  PyTypeObject* expected = ann_type(ann);
  if (!expected || Py_TYPE(value.ptr()) == expected) return;
  if (none_ok && value.is_none()) return;
  std::string message = std::string("Argument '") + name + "' has incorrect type (expected " +
                        _PyType_Name(expected) + ", got " + type_name(value) + ")";
  if (PyObject_TypeCheck(value.ptr(), expected)) {
    message += ". Note that subclasses of built-in types are refused.";
  }
  type_error(message);
}

double as_double(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object as_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_steal<py::object>(PyFloat_FromDouble(as_double(value)));
}

void check_result(py::handle value, Ann ann) {
  PyTypeObject* expected = ann_type(ann);
  if (!expected || value.is_none() || Py_TYPE(value.ptr()) == expected) return;
  type_error(std::string("Expected ") + _PyType_Name(expected) + ", got " + type_name(value));
}

}  // namespace pyclass
