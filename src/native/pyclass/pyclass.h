// The binding toolkit: Python classes and functions whose bodies are C++.
//
// Classes are real heap types, made by calling their metaclass (`type` or `abc.ABCMeta`) with
// a namespace of compiled callables, so they subclass, pickle, deep-copy and report themselves
// exactly as classes written in Python do. Instance state lives in the instance `__dict__`.
//
// Every callable is declared with a Python signature text, e.g.
//     "(self, step: int, latent=None, **kwargs) -> int"
// The text drives argument binding (Python's own rules and messages), the package's argument
// checks (annotations `int`, `str`, `list`, `dict` take exactly that type; `float` converts any
// real number) and result checks (`-> int`, `-> list`), and it is what `inspect.signature` reads.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pyclass {

namespace py = pybind11;

// Owns the new reference that a C API call returned; a null result raises the pending error.
inline py::object steal(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// `slot`, made by `make` on first use and kept for the life of the process.
// A function-local static with an initialiser would run `make` under a C++ guard; Python code
// that `make` runs (a collection, a finaliser) may hand the GIL to another thread, which then
// waits on the guard while holding the GIL. Under the GIL, check-then-set needs no guard: when
// `make` let another thread fill the slot first, this thread's result is dropped.
template <typename T, typename Make>
T* once(T*& slot, Make make) {
  if (!slot) {
    T* made = make();
    if (!slot) {
      slot = made;
    } else {
      Py_DECREF(reinterpret_cast<PyObject*>(made));
    }
  }
  return slot;
}

// An interned Python string, made once per call site: `self.attr(PYC_STR("schedule"))`.
#define PYC_STR(lit)                                                              \
  ([]() -> ::pybind11::handle {                                                   \
    static PyObject* interned_;                                                   \
    return ::pyclass::once(interned_, [] { return ::pyclass::intern(lit); });     \
  }())

// A new reference to the interned string `text`.
PyObject* intern(const char* text);

enum class Ann { Any, Int, Str, Float, List, Dict };

struct Param {
  enum Kind { Positional, KeywordOnly, VarArgs, VarKwargs };
  std::string name;
  std::string annotation;  // as written, empty when none
  py::object pyname;  // interned
  Ann ann = Ann::Any;
  Kind kind = Positional;
  py::object default_value;  // null when the parameter is required
  bool has_default() const { return static_cast<bool>(default_value); }
};

struct Signature {
  std::string text;  // names and defaults, as `inspect.signature` reads them
  std::vector<Param> params;
  Ann result = Ann::Any;
  std::string result_annotation;  // as written, empty when none
  bool bound_first = false;  // the first parameter is `self` or `cls`
  bool has_conversions = false;  // some parameter is annotated with a checked type
  int n_positional = 0;      // positional-or-keyword parameters, `self` included
  int var_args = -1;         // index of *args, or -1
  int var_kwargs = -1;       // index of **kwargs, or -1
  static Signature parse(const std::string& text);
};

// The bound arguments of one call.
class Call {
 public:
  static constexpr int kMaxParams = 16;

  // `self` (or `cls`); only for callables whose first parameter is bound.
  py::handle self() const { return values_[0]; }
  // The i-th parameter after `self`, in declaration order (*args and **kwargs included).
  py::handle operator[](int i) const { return values_[i + offset_]; }
  // The same parameter as an owned reference.
  py::object get(int i) const { return py::reinterpret_borrow<py::object>(values_[i + offset_]); }
  // The extra positional arguments (*args); empty when there are none.
  py::tuple args() const;
  // The extra keyword arguments (**kwargs); a new empty dict when there are none.
  py::dict kwargs() const;
  // True when **kwargs received the key (a key given as None counts as present).
  bool has_kwarg(py::handle key) const;
  // The value of **kwargs[key], or `fallback` when the key is absent.
  py::object kwarg_or(py::handle key, py::handle fallback) const;
  // Objects captured by the callable (see make_function); an empty tuple when none.
  py::handle closure() const { return closure_; }
  // The module the callable was made in, which it keeps alive as a Python function keeps its
  // globals; its names are read at call time, so that tests and users can patch them.
  py::handle module() const { return module_; }
  // The value of the global `name` in that module: NameError when it is missing.
  py::object global(py::handle name) const;
  // The class whose body defines the callable (its `__class__`, for super()); null otherwise.
  py::handle defining_class() const { return owner_; }

 private:
  friend struct Binder;
  friend struct Invoker;
  const Signature* sig_ = nullptr;
  py::object values_[kMaxParams];
  int offset_ = 0;
  py::handle closure_;
  py::handle module_;
  py::handle owner_;
};

using Body = std::function<py::object(Call&)>;

// A compiled callable that behaves as a Python function: it binds to an instance when read
// from a class, carries a `__dict__` (so `functools.update_wrapper`, `__wrapped__` and
// `__isabstractmethod__` work) and reports its signature to `inspect`.
// It keeps the current module (see current_module()), as a Python function keeps its globals.
// `closure` and the signature's defaults are kept alive and visible to the garbage collector;
// bodies read them as `c.closure()` and as arguments. A body captures no Python object: what it
// captured would be invisible to the collector, and a cycle through it never freed.
py::object make_function(const std::string& qualname, const std::string& module,
                         const std::string& signature, Body body,
                         py::tuple closure = py::tuple(), const char* doc = nullptr);
// The same from a parsed signature, e.g. one whose defaults were then set to objects that a
// signature text cannot spell (a module, a bound method).
py::object make_function(const std::string& qualname, const std::string& module, Signature sig,
                         Body body, py::tuple closure = py::tuple(), const char* doc = nullptr);

// Defines a module-level function.
py::object def_function(py::module_& m, const char* name, const char* signature, Body body,
                        const char* doc = nullptr);

class ClassBuilder {
 public:
  // `bases` empty means (object,); `metaclass` null means the metaclass Python would pick.
  ClassBuilder(py::module_& m, const char* name, py::tuple bases = py::tuple(),
               py::handle metaclass = py::handle());

  ClassBuilder& doc(const char* text);
  ClassBuilder& def(const char* name, const char* signature, Body body);
  // An abstract method: ABCMeta refuses to instantiate the class or any subclass that does not
  // override it.
  ClassBuilder& def_abstract(const char* name, const char* signature, Body body);
  ClassBuilder& def_classmethod(const char* name, const char* signature, Body body);
  ClassBuilder& def_staticmethod(const char* name, const char* signature, Body body);
  // A property; `getter`'s signature is "(self)" with an optional result annotation.
  ClassBuilder& def_property(const char* name, const char* getter_signature, Body getter,
                             Body setter = nullptr);
  // A class attribute.
  ClassBuilder& attr(const char* name, py::object value);
  // A class attribute with an annotation, recorded in `__annotations__` as Python would.
  ClassBuilder& attr(const char* name, py::object value, py::object annotation);

  // Creates the class, binds it in the module and returns it.
  py::object finish();

 private:
  py::object method(const char* name, const char* signature, Body body);
  py::module_ module_;
  std::string name_;
  std::string module_name_;
  py::tuple bases_;
  py::object metaclass_;
  py::dict ns_;
  py::dict annotations_;
};

// The module whose compiled code runs in this thread: the module being imported, or the module
// of the innermost compiled function being called (RuntimeError when there is none). Functions
// made while it runs belong to it, as a Python function made in a function shares its globals.
py::handle current_module();
// The value of the global `name` in the current module, read now: NameError when missing.
py::object module_global(py::handle name);

// `from <module> import <names...>` into `m`: bodies then look the names up through `m` at call
// time, as Python resolves globals, so tests and users can patch them.
void import_into(py::module_& m, const char* module, std::initializer_list<const char*> names);

// ---- checks -------------------------------------------------------------------------------

// TypeError "Argument '%s' has incorrect type (expected %s, got %s)" (+ a note for subclasses)
// unless `value` is exactly of the type; None passes only when `none_ok`.
void check_arg(py::handle value, const char* name, Ann ann, bool none_ok = false);
// Python's float conversion of a real number (TypeError otherwise).
double as_double(py::handle value);
py::object as_float(py::handle value);
// TypeError "Expected %s, got %.200s" unless `value` is None or exactly of the type.
void check_result(py::handle value, Ann ann);

// ---- errors and warnings ------------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const std::string& message);
// Sets the C++ exception being handled as the pending Python error, as pybind11 translates
// exceptions at its boundary (a cast error, std::bad_alloc, ...). Call it inside `catch (...)`;
// an exception that is not a C++ one is rethrown (see `rethrow_if_foreign`).
void restore_current_exception();
// Rethrows the exception being handled unless it is a C++ exception. The one to expect is
// glibc's thread-exit unwind (`abi::__forced_unwind`): a daemon thread that takes the GIL back
// while the interpreter finalises is ended that way, and the unwinding must reach the thread's
// start untouched, with no Python run on its way (the thread holds no GIL). Call it first in
// every `catch (...)` that does not simply rethrow. (Naming `abi::__forced_unwind&` in a
// handler instead binds a reference to an object that does not exist.)
inline void rethrow_if_foreign() {
  if (!std::current_exception()) throw;
}
[[noreturn]] inline void value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void index_error(const std::string& m) { raise(PyExc_IndexError, m); }
// Issues a warning; `stacklevel` 1 attributes it to the Python caller of the compiled method.
void warn(py::handle category, const std::string& message, int stacklevel = 1);

// ---- small helpers ------------------------------------------------------------------------

// getattr(obj, name) / setattr(obj, name, value), best with interned names (PYC_STR).
using py::getattr;
using py::setattr;
// Truth as Python's `if`.
inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// Calls `callable(*args, **kwargs)`; `args` (a tuple) and `kwargs` (a dict) may each be null.
py::object call(py::handle callable, py::handle args, py::handle kwargs = py::handle());
// Calls `obj.name(*args)` without making a bound method, as Python's own method calls do.
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {});
// The sign (-1, 0, 1) of a Python int of any size.
int int_sign(py::handle value);
// `a < b`, `a >= b`, ... as Python compares (any int size, any numeric type).
bool compare(py::handle a, py::handle b, int op);
// `a < b`, `a >= b`, ... with the result unconverted (a 0-d tensor for tensors).
py::object richcompare(py::handle a, py::handle b, int op);
// `super(cls, self).<name>`, for calling the next class's method in the MRO.
py::object super_attr(py::handle cls, py::handle self, py::handle name);
// A new list of Python ints from `entries`; a failed allocation raises Python's MemoryError.
template <typename Seq>
py::list int_list(const Seq& entries) {
  PyObject* raw = PyList_New(static_cast<Py_ssize_t>(entries.size()));
  if (!raw) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::list>(raw);
  Py_ssize_t i = 0;
  for (auto e : entries) {
    PyList_SET_ITEM(out.ptr(), i++, steal(PyLong_FromLong(static_cast<long>(e))).release().ptr());
  }
  return out;
}
// Python's `type(obj).__name__`.
std::string type_name(py::handle obj);
// Python's `str(obj)` as UTF-8; a lone surrogate (as `os.fsdecode` makes) passes through as
// its three bytes, so that `text()` gives back the same string.
std::string str(py::handle obj);
// The Python string of UTF-8 `value`, surrogates included (the inverse of `str`).
py::str text(const std::string& value);

// `with ctx as value: return body(value)`, as Python runs it: `__enter__` and `__exit__` are
// looked up on the type; when the body raises a Python exception, `__exit__` receives
// (type, value, traceback) and the exception propagates unless it returns a true value (then
// the statement's value is None); otherwise `__exit__(None, None, None)` runs.
py::object with(py::handle ctx, const std::function<py::object(py::handle)>& body);

// `try: return body() finally: cleanup()`, as Python runs it: when the body raises, the cleanup
// runs with the body's exception as the one being handled, so an exception of the cleanup
// replaces it and carries it as `__context__`; otherwise the body's exception propagates.
py::object try_finally(const std::function<py::object()>& body,
                       const std::function<void()>& cleanup);

// The body of an `except` block for the exception being handled; call it inside a `catch`.
// While `handler` runs, that exception is Python's current one, so an error escaping the
// handler carries it as `__context__` (`raise X` in an `except` block); once the handler
// returns, the handled exception is done with and dropped.
void except(const std::function<void()>& handler);

// `hasattr(obj, name)`: only an AttributeError means absent; any other error propagates.
bool has_attr(py::handle obj, py::handle name);
// `getattr(obj, name, fallback)`: only an AttributeError gives the fallback (which may be a null
// handle, giving a null object).
py::object attr_or(py::handle obj, py::handle name, py::handle fallback);
// `format(value, spec)`, as Python formats (".2e", ".3e", ...).
std::string format(py::handle value, const char* spec);
// `value == text`, as Python compares.
bool equals(py::handle value, const char* text);
// A new list of Python strings.
py::list str_list(std::initializer_list<const char*> items);
// The `meta` of a hyperparameter with a description: {"desc": text}.
py::dict desc_meta(const char* text);

// ---- C API results and calls for hot paths ------------------------------------------------
// For code that runs at every backbone call: direct C API calls on interned names, no bound
// methods, and keyword-name tuples made once per call site.

// `container[key]`, as Python indexes.
py::object item(py::handle container, py::handle key);
// `key in container`.
bool contains(py::handle container, py::handle key);
// `obj.<name> = obj.<name> + 1`.
void increment(py::handle obj, py::handle name);
// The value of `name` in a module's namespace dict `globals`, read now, as Python resolves a
// global: NameError "name '...' is not defined" when it is missing.
py::object global(py::handle globals, py::handle name);
// A tuple of interned keyword names, as `call_method_kw` with `kwnames` takes it.
py::tuple kwnames(std::initializer_list<const char*> names);
// The same tuple made once per call site: `PYC_KWNAMES("step", "latent")`.
#define PYC_KWNAMES(...)                                                                   \
  ([]() -> ::pybind11::handle {                                                            \
    static PyObject* kwnames_;                                                             \
    return ::pyclass::once(kwnames_,                                                       \
                           [] { return ::pyclass::kwnames({__VA_ARGS__}).release().ptr(); }); \
  }())
// Calls `obj.name(k0=v0, k1=v1, ...)` through vectorcall: `kwnames` holds the keyword names
// (see PYC_KWNAMES), `values` their values in the same order.
py::object call_method_kw(py::handle obj, py::handle name, py::handle kwnames,
                          std::initializer_list<py::handle> values);
// Calls `obj.name([first,] *args, **kwargs)` without making a bound method; `first`, `args` (a
// tuple) and `kwargs` (a dict) may each be null, meaning none given.
py::object call_method_star(py::handle obj, py::handle name, py::handle first, py::handle args,
                            py::handle kwargs);

}  // namespace pyclass
