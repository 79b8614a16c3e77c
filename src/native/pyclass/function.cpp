// The compiled function type: a callable that behaves as a Python function.
#include "pyclass/pyclass.h"
#include "pyclass/internal.h"

#include <structmember.h>

namespace pyclass {

namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* closure;
  Impl* impl;
};

}  // namespace

struct Invoker {
  static py::object invoke(const Impl& impl, PyObject* closure, PyObject* const* args,
                           size_t nargsf, PyObject* kwnames) {
    Call c;
    Binder::bind(impl, c, args, PyVectorcall_NARGS(nargsf), kwnames);
    c.closure_ = closure;
    return impl.body(c);
  }
};

namespace {

PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  try {
    py::object result = Invoker::invoke(*f->impl, f->closure, args, nargsf, kwnames);
    if (!result) result = py::none();
    if (f->impl->sig.result != Ann::Any) check_result(result, f->impl->sig.result);
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->closure);
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->closure);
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

PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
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
    PyType_Spec spec = {
        "ostrel_kiv.compiled_function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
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

void import_into(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

}  // namespace pyclass
