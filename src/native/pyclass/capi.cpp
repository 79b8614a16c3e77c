// C API results, interned names and vectorcall helpers for the hot paths.
#include "pyclass/pyclass.h"

#include <vector>

namespace pyclass {

// Returns a new reference to the interned copy of text; interned names are shared objects, so
// equal names compare equal by pointer. A failure throws.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;  // immortal for our purposes: the call site keeps it for the process lifetime
}


// container[key] through the full subscript protocol: a list accepts a negative index, and a dict
// any hashable key.
py::object item(py::handle container, py::handle key) {
  return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// PySequence_Contains gives -1 when Python raised, and that error is thrown; 1 means found.
bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Reads the attribute, adds 1 with the + protocol and writes it back, so __iadd__ is never called.
void increment(py::handle obj, py::handle name) {
  py::object value = getattr(obj, name);
  setattr(obj, name, steal(PyNumber_Add(value.ptr(), py::int_(1).ptr())));
}

// Searches only the given dict; a plain miss becomes the NameError of an unbound name, while an
// error raised during the lookup is thrown unchanged.
py::object global(py::handle globals, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// E.g. {"sep", "end"} gives the tuple ("sep", "end") of interned strings, the kwnames form that
// vectorcall takes.
py::tuple kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = intern(n);  // the tuple takes the new reference
    PyTuple_SET_ITEM(t.ptr(), i++, s);
  }
  return t;
}

// nargs of 1 counts only obj, so every value goes as a keyword, paired with kwnames by position.
py::object call_method_kw(py::handle obj, py::handle name, py::handle kwnames,
                          std::initializer_list<py::handle> values) {
  constexpr size_t kMax = 8;
  PyObject* stack[kMax + 1];
  if (values.size() > kMax) throw std::invalid_argument("too many keywords");
  stack[0] = obj.ptr();
  size_t i = 1;
  for (py::handle v : values) stack[i++] = v.ptr();
  return steal(PyObject_VectorcallMethod(name.ptr(), stack, 1, kwnames.ptr()));
}

// obj.name(first, *args, **kwargs), with args a tuple and kwargs a dict; the stack is obj, first
// if given, the tuple items, then the keyword values. E.g. first set, 2 args and 1 keyword give
// lead 2 and total 5, within the 16 slots kept on the C stack.
py::object call_method_star(py::handle obj, py::handle name, py::handle first, py::handle args,
                            py::handle kwargs) {
  const Py_ssize_t na = args ? PyTuple_GET_SIZE(args.ptr()) : 0;
  const Py_ssize_t nk = kwargs ? PyDict_GET_SIZE(kwargs.ptr()) : 0;
  const Py_ssize_t lead = first ? 2 : 1;
  const Py_ssize_t total = lead + na + nk;
  PyObject* small[16];
  std::vector<PyObject*> large;
  PyObject** stack = small;
  if (total > 16) {
    large.resize(static_cast<size_t>(total));
    stack = large.data();
  }
  stack[0] = obj.ptr();
  if (first) stack[1] = first.ptr();
  for (Py_ssize_t i = 0; i < na; ++i) stack[lead + i] = PyTuple_GET_ITEM(args.ptr(), i);
  if (nk == 0) return steal(PyObject_VectorcallMethod(name.ptr(), stack, lead + na, nullptr));
  py::object names = steal(PyTuple_New(nk));
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  // The values are held while the call runs: it may change the dict they came from.
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value) && i < nk) {
    Py_INCREF(key);
    PyTuple_SET_ITEM(names.ptr(), i, key);
    Py_INCREF(value);
    stack[lead + na + i] = value;
    ++i;
  }
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), stack, lead + na, names.ptr());
  for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(stack[lead + na + j]);
  return steal(r);
}

}  // namespace pyclass
