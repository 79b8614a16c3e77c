// The package's exact argument checks and float conversions.
#include "pyclass/pyclass.h"

namespace pyclass {

// _PyType_Name gives the part of tp_name after the last dot, e.g. "int" for 3.
std::string type_name(py::handle obj) { return _PyType_Name(Py_TYPE(obj.ptr())); }

// Lone surrogates make PyUnicode_AsUTF8AndSize fail with UnicodeEncodeError; only that case is
// retried with surrogatepass, which writes each surrogate as its three bytes. Other errors
// propagate.
std::string str(py::handle obj) {
  py::object s = steal(PyObject_Str(obj.ptr()));
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return std::string(data, size);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object bytes = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

// The reverse of str: surrogatepass decodes those three-byte sequences back, so text(str(s)) gives
// s again.
py::str text(const std::string& value) {
  return py::reinterpret_steal<py::str>(
      steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()),
                                 "surrogatepass"))
          .release());
}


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

// Only the exact type passes: True for an int parameter has type bool, so it is refused, and the
// note on subclasses is added. None passes only when none_ok is set.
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

// PyFloat_AsDouble takes anything with __float__ or __index__; since -1.0 is also a valid result,
// only a pending error marks failure.
double as_double(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// An exact float is returned as itself; an int 3 becomes a new float 3.0.
py::object as_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return steal(PyFloat_FromDouble(as_double(value)));
}

// None is always accepted as a result, whatever the annotation.
void check_result(py::handle value, Ann ann) {
  PyTypeObject* expected = ann_type(ann);
  if (!expected || value.is_none() || Py_TYPE(value.ptr()) == expected) return;
  type_error(std::string("Expected ") + _PyType_Name(expected) + ", got " + type_name(value));
}

}  // namespace pyclass
