// The compiled function type: a callable that behaves as a Python function.
#include "pyclass/pyclass.h"
#include "pyclass/internal.h"

#include <structmember.h>

namespace pyclass {

namespace {

// Every Python object a compiled function keeps is a field here or a default in its signature,
// so that the collector sees all of them: bodies capture none.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* closure;
  PyObject* module;  // the module whose names the body reads, as a Python function's globals
  PyObject* owner;   // the class that defines it, as a method's `__class__` cell; or null
  Impl* impl;
};

}  // namespace

struct Invoker {
  static py::object invoke(const FunctionObject& f, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    Call c;
    Binder::bind(*f.impl, c, args, PyVectorcall_NARGS(nargsf), kwnames);
    c.closure_ = f.closure;
    c.module_ = f.module;
    c.owner_ = f.owner;
    ModuleScope scope(f.module);
    return f.impl->body(c);
  }
};

namespace {

PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  if (!f->closure) {
    // Cleared by the collector, yet reached again (a weakref callback or a finaliser of the
    // same collection): its globals and closure are gone, as a cleared Python function's are.
    PyErr_Format(PyExc_NameError,
                 "compiled function '%s' was cleared by the garbage collector and cannot run",
                 f->impl->qualname.c_str());
    return nullptr;
  }
  try {
    py::object result = Invoker::invoke(*f, args, nargsf, kwnames);
    if (!result) result = py::none();
    if (f->impl->sig.result != Ann::Any) check_result(result, f->impl->sig.result);
    return result.release().ptr();
  } catch (...) {
    restore_current_exception();  // rethrows the unwinding of a thread the interpreter ends
  }
  return nullptr;
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->closure);
  Py_VISIT(f->module);
  Py_VISIT(f->owner);
  if (f->impl) {
    for (const Param& p : f->impl->sig.params) Py_VISIT(p.default_value.ptr());
  }
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->module);
  Py_CLEAR(f->owner);
  if (f->impl) {
    // A cleared default binds as a missing argument, never as a freed object.
    for (Param& p : f->impl->sig.params) p.default_value = py::object();
  }
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  delete f->impl;
  f->impl = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Binds to an instance exactly as a Python function does.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<compiled function %s at %p>", f->impl->qualname.c_str(), self);
}

// Pickled by reference, as Python pickles its functions.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_function_type() {
  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
      {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
      {Py_tp_methods, fn_methods},
      {Py_tp_members, fn_members},
      {Py_tp_getset, fn_getset},
      {0, nullptr},
  };
  // Only make_function builds these: an instance made by calling the type would have no body.
  PyType_Spec spec = {
      "ostrel_kiv.compiled_function",
      sizeof(FunctionObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
          | Py_TPFLAGS_DISALLOW_INSTANTIATION
#endif
      ,
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(steal(PyType_FromSpec(&spec)).release().ptr());
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  type->tp_new = nullptr;  // what the flag does on Python 3.10 and later
#endif
  return type;
}

PyTypeObject* function_type() {
  // Made on first use without a C++ static guard: creating a type runs Python (the collector),
  // which may hand the GIL to another thread making its first function too.
  static PyTypeObject* type;
  return once(type, make_function_type);
}

std::string last_component(const std::string& qualname) {
  size_t dot = qualname.rfind('.');
  return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

}  // namespace

py::object make_function(const std::string& qualname, const std::string& module,
                         const std::string& signature, Body body, py::tuple closure,
                         const char* doc) {
  return make_function(qualname, module, Signature::parse(signature), std::move(body),
                       std::move(closure), doc);
}

py::object make_function(const std::string& qualname, const std::string& module, Signature sig,
                         Body body, py::tuple closure, const char* doc) {
  auto impl = std::make_unique<Impl>();
  impl->qualname = qualname;
  impl->sig = std::move(sig);
  impl->body = std::move(body);
  PyTypeObject* tp = function_type();
  auto* f = PyObject_GC_New(FunctionObject, tp);
  if (!f) throw py::error_already_set();
  f->vectorcall = fn_vectorcall;
  f->dict = nullptr;
  f->weakreflist = nullptr;
  f->closure = closure.inc_ref().ptr();
  f->module = t_current_module;
  Py_XINCREF(f->module);
  f->owner = nullptr;
  f->impl = impl.release();
  PyObject_GC_Track(f);
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  fn.attr("__name__") = py::str(last_component(qualname));
  fn.attr("__qualname__") = py::str(qualname);
  fn.attr("__module__") = py::str(module);
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  fn.attr("__text_signature__") = py::str(f->impl->sig.text);
  // Annotations as a module with postponed evaluation of annotations holds them: as written.
  py::dict annotations;
  for (const Param& p : f->impl->sig.params) {
    if (!p.annotation.empty()) annotations[py::str(p.name)] = py::str(p.annotation);
  }
  if (!f->impl->sig.result_annotation.empty()) {
    annotations["return"] = py::str(f->impl->sig.result_annotation);
  }
  fn.attr("__annotations__") = annotations;
  return fn;
}

py::object def_function(py::module_& m, const char* name, const char* signature, Body body,
                        const char* doc) {
  py::object fn = make_function(name, m.attr("__name__").cast<std::string>(), signature,
                                std::move(body), py::tuple(), doc);
  m.attr(name) = fn;
  return fn;
}

thread_local PyObject* t_current_module = nullptr;

py::handle current_module() {
  if (!t_current_module) {
    raise(PyExc_RuntimeError, "no compiled module is running in this thread");
  }
  return t_current_module;
}

py::object module_global(py::handle name) {
  return global(PyModule_GetDict(current_module().ptr()), name);
}

py::object Call::global(py::handle name) const {
  if (!module_) raise(PyExc_RuntimeError, "this compiled function belongs to no module");
  return pyclass::global(PyModule_GetDict(module_.ptr()), name);
}

void adopt_methods(py::handle candidate, py::handle cls) {
  if (Py_TYPE(candidate.ptr()) == function_type()) {
    auto* f = reinterpret_cast<FunctionObject*>(candidate.ptr());
    if (!f->owner) f->owner = py::reinterpret_borrow<py::object>(cls).release().ptr();
    return;
  }
  // What a class body wraps its functions in: classmethod and staticmethod keep `__func__`,
  // a property its accessors, a Python function over a compiled body its closure cells.
  if (PyObject_TypeCheck(candidate.ptr(), &PyClassMethod_Type) ||
      PyObject_TypeCheck(candidate.ptr(), &PyStaticMethod_Type)) {
    adopt_methods(getattr(candidate, PYC_STR("__func__")), cls);
  } else if (PyObject_TypeCheck(candidate.ptr(), &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      adopt_methods(getattr(candidate, py::str(accessor)), cls);
    }
  } else if (PyFunction_Check(candidate.ptr())) {
    PyObject* closure = PyFunction_GetClosure(candidate.ptr());
    if (!closure) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
      PyObject* contents = PyCell_Get(PyTuple_GET_ITEM(closure, i));
      if (!contents) throw py::error_already_set();
      adopt_methods(py::reinterpret_steal<py::object>(contents), cls);
    }
  }
}

void import_into(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

}  // namespace pyclass
