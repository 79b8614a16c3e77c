/*
 * Builds Python-visible functions and classes from C++ bodies, and gives those bodies Python's
 * rules for calls, errors and lookups. Signature::parse turns a signature string into Params once;
 * make_function puts the signature and body in an Impl owned by a garbage-collected function
 * object. That object's vectorcall entry binds each call's arguments through Binder into a Call,
 * runs the body and checks the result. ClassBuilder collects such functions into a namespace and
 * hands it to a metaclass, as a class statement does. The remaining helpers raise, translate and
 * re-raise Python errors, call Python objects through vectorcall, and read attributes, items and
 * globals, turning failed C API results into a thrown py::error_already_set.
 */
#include "pyclass/pyclass.h"

#include <structmember.h>

#include <cstring>

namespace pyclass {

// Returns a new reference to the interned string, so equal names share one object and Binder can
// match keywords by pointer; a failure throws.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;  // immortal for our purposes: the call site keeps it for the process lifetime
}

// The message goes in as UTF-8 bytes; the throw carries the now-pending Python error up to a catch
// that restores it, such as fn_vectorcall's.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception; that
// exception is then pending and is thrown.
void warn(py::handle category, const std::string& message, int stacklevel) {
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) != 0) throw py::error_already_set();
}

std::string type_name(py::handle obj) { return _PyType_Name(Py_TYPE(obj.ptr())); }

// str(obj) through pybind11, as UTF-8; an error raised by __str__ is thrown.
std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

// ---- checks -------------------------------------------------------------------------------

namespace {

// Only five Ann values map to an exact built-in type; Any and any other value give null, which
// both checks take as accepting everything.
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

// Exact type only: passing True for an int parameter fails, since its type is bool. None passes
// only when none_ok is set.
void check_arg(py::handle value, const char* name, Ann ann, bool none_ok) {
  PyTypeObject* expected = ann_type(ann);
  if (!expected || Py_TYPE(value.ptr()) == expected) return;
  if (none_ok && value.is_none()) return;
  std::string message = std::string("Argument '") + name + "' has incorrect type (expected " +
                        _PyType_Name(expected) + ", got " + type_name(value) + ")";
  // PyObject_TypeCheck accepts subclasses, so it tells a refused subclass from an unrelated type,
  // and only a refused subclass gets the note.
  if (PyObject_TypeCheck(value.ptr(), expected)) {
    message += ". Note that subclasses of built-in types are refused.";
  }
  type_error(message);
}

// Exact floats are read directly; anything else goes through __float__ or __index__. Since -1.0 is
// also a real result, only a pending error means failure.
double as_double(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// An exact float comes back as itself with no new object; an int 3 becomes a new float 3.0, and a
// value with neither method raises TypeError.
py::object as_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_steal<py::object>(PyFloat_FromDouble(as_double(value)));
}

// None is accepted whatever the annotation, so an Int result may still be None.
void check_result(py::handle value, Ann ann) {
  PyTypeObject* expected = ann_type(ann);
  if (!expected || value.is_none() || Py_TYPE(value.ptr()) == expected) return;
  type_error(std::string("Expected ") + _PyType_Name(expected) + ", got " + type_name(value));
}

// ---- signatures ---------------------------------------------------------------------------

namespace {

// Strips spaces, tabs and newlines at both ends; an empty or all-blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// Splits at the commas that are not nested in brackets or quotes.
std::vector<std::string> split_top(const std::string& s) {
  // E.g. "a=(1, 2), b='x,y'" splits into "a=(1, 2)" and "b='x,y'": commas inside the brackets and
  // the quotes stay in their item.
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  std::string cur;
  for (char ch : s) {
    // Within quotes only the same quote character closes them, so a bracket inside a string
    // default does not change depth.
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '(' || ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ')' || ch == ']' || ch == '}') {
      --depth;
    } else if (ch == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += ch;
  }
  // An empty list, or a trailing comma, adds no empty item, so "" yields no parameters.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Only these exact spellings are checked; "Optional[int]" or "list[int]" map to Any and pass
// unchecked.
Ann parse_ann(const std::string& text) {
  if (text == "int") return Ann::Int;
  if (text == "str") return Ann::Str;
  if (text == "float") return Ann::Float;
  if (text == "list") return Ann::List;
  if (text == "dict") return Ann::Dict;
  return Ann::Any;
}

}  // namespace

// E.g. "(self, x: float, *, k=1) -> int" gives self and x as Positional (n_positional 2), x with
// ann Float, k KeywordOnly with default 1, result Int, text "(self, x, *, k=1)", and sets both
// bound_first and has_conversions.
Signature Signature::parse(const std::string& text) {
  Signature sig;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  // A text with no '(' or no ')', or with ')' before '(', throws invalid_argument that names it.
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw std::invalid_argument("bad signature: " + text);
  }
  // The arrow is searched for only after the last ')', and the rest of the text, trimmed, is the
  // return annotation.
  size_t arrow = text.find("->", close);
  if (arrow != std::string::npos) {
    sig.result_annotation = trim(text.substr(arrow + 2));
    sig.result = parse_ann(sig.result_annotation);
  }
  // Defaults go through ast.literal_eval, so only literals parse: "x=[1, 2]" gives a list, while a
  // name such as "x=sep" raises ValueError out of parse.
  py::object literal_eval = py::module_::import("ast").attr("literal_eval");
  bool keyword_only = false;
  for (const std::string& item : split_top(text.substr(open + 1, close - open - 1))) {
    // A '/' is skipped, so the parameters before it bind like the other positional ones.
    if (item == "/") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    Param p;
    std::string rest = item;
    // '**' is tested before '*', since "**kw" also starts with '*'.
    if (rest.rfind("**", 0) == 0) {
      p.kind = Param::VarKwargs;
      rest = rest.substr(2);
    } else if (rest.rfind("*", 0) == 0) {
      p.kind = Param::VarArgs;
      rest = rest.substr(1);
      // keyword_only is never reset, so no Positional parameter follows '*' or *args; Binder fills
      // the first n_positional slots by position and relies on that order.
      keyword_only = true;
    } else {
      p.kind = keyword_only ? Param::KeywordOnly : Param::Positional;
    }
    // The default is split off first, at the first '=', so a ':' inside it, as in "d={1: 2}", is
    // not taken for the annotation's colon.
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      p.default_value = literal_eval(trim(rest.substr(eq + 1)));
      rest = rest.substr(0, eq);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      p.annotation = trim(rest.substr(colon + 1));
      p.ann = parse_ann(p.annotation);
      rest = rest.substr(0, colon);
    }
    p.name = trim(rest);
    // The interned name lets Binder match a keyword by pointer before it compares text.
    p.pyname = py::reinterpret_borrow<py::object>(intern(p.name.c_str()));
    // index is this parameter's position in params; var_args and var_kwargs record it, and a
    // Call's values use the same positions.
    int index = static_cast<int>(sig.params.size());
    if (p.kind == Param::Positional) ++sig.n_positional;
    if (p.kind == Param::VarArgs) sig.var_args = index;
    if (p.kind == Param::VarKwargs) sig.var_kwargs = index;
    sig.params.push_back(std::move(p));
  }
  // The limit is checked once every item is parsed; going over Call::kMaxParams throws
  // invalid_argument with the whole text.
  if (sig.params.size() > static_cast<size_t>(Call::kMaxParams)) {
    throw std::invalid_argument("too many parameters: " + text);
  }
  // The text `inspect.signature` reads: names and defaults, no annotations.
  sig.text = "(";
  bool star_written = false;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (i > 0) sig.text += ", ";
    // '*, ' is written only before the first keyword-only parameter and only when there is no
    // *args, which marks that boundary itself: "(a, *, k)" but "(a, *rest, k)".
    if (p.kind == Param::KeywordOnly && !star_written && sig.var_args < 0) {
      sig.text += "*, ";
      star_written = true;
    }
    if (p.kind == Param::VarArgs) sig.text += "*";
    if (p.kind == Param::VarKwargs) sig.text += "**";
    sig.text += p.name;
    // Defaults are written with repr, so a string default keeps its quotes, e.g. "sep=','".
    if (p.has_default()) sig.text += "=" + py::repr(p.default_value).cast<std::string>();
  }
  sig.text += ")";
  // has_conversions lets bind skip convert_and_check entirely when no parameter names one of the
  // five checked types.
  for (const Param& p : sig.params) sig.has_conversions |= p.ann != Ann::Any;
  // Only a first Positional parameter spelled exactly self or cls counts, so "(this, x)" gives
  // false.
  sig.bound_first = !sig.params.empty() && sig.params[0].kind == Param::Positional &&
                    (sig.params[0].name == "self" || sig.params[0].name == "cls");
  return sig;
}

// ---- calls --------------------------------------------------------------------------------

struct Impl {
  // Each Impl belongs to one function object and is deleted in fn_dealloc; qualname appears in
  // error messages and the repr, sig drives Binder, and body runs with the bound Call.
  std::string qualname;
  Signature sig;
  Body body;
};

// The bound *args tuple, or a new empty tuple when the signature has no *args or no extra
// positional argument arrived, since bind leaves that slot empty then.
py::tuple Call::args() const {
  if (sig_->var_args < 0 || !values_[sig_->var_args]) return py::tuple();
  return py::reinterpret_borrow<py::tuple>(values_[sig_->var_args]);
}

// bind makes the **kwargs dict only when an unmatched keyword arrives, so the empty dict returned
// otherwise is a fresh one, not the slot's.
py::dict Call::kwargs() const {
  if (sig_->var_kwargs < 0 || !values_[sig_->var_kwargs]) return py::dict();
  return py::reinterpret_borrow<py::dict>(values_[sig_->var_kwargs]);
}

// PyDict_Contains hashes key, so an unhashable key throws TypeError rather than answering false.
bool Call::has_kwarg(py::handle key) const {
  if (sig_->var_kwargs < 0 || !values_[sig_->var_kwargs]) return false;
  int r = PyDict_Contains(values_[sig_->var_kwargs].ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// PyDict_GetItemWithError gives a borrowed value, which is made owned here; a miss without an
// error returns fallback, an empty object when fallback is a null handle.
py::object Call::kwarg_or(py::handle key, py::handle fallback) const {
  if (sig_->var_kwargs >= 0 && values_[sig_->var_kwargs]) {
    PyObject* v = PyDict_GetItemWithError(values_[sig_->var_kwargs].ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(fallback);
}

struct Binder {
  // Joins names the way Python's messages do: "'a' and 'b'" for two names, "'a', 'b', and 'c'" for
  // three.
  static std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
      out += "'" + names[i] + "'";
    }
    return out;
  }

  // E.g. "(self, a, b=1)" called with 4 positional arguments: required is 2 and most is 3, giving
  // "takes from 2 to 3 positional arguments but 4 were given".
  [[noreturn]] static void too_many(const Impl& impl, Py_ssize_t given) {
    int required = 0;
    for (const Param& p : impl.sig.params) {
      if (p.kind == Param::Positional && !p.has_default()) ++required;
    }
    const int most = impl.sig.n_positional;
    std::string takes = required == most ? std::to_string(most)
                                         : "from " + std::to_string(required) + " to " +
                                               std::to_string(most);
    type_error(impl.qualname + "() takes " + takes + " positional argument" +
               (required == most && most == 1 ? "" : "s") + " but " + std::to_string(given) +
               (given == 1 ? " was" : " were") + " given");
  }

  // Python's own binding of positional and keyword arguments to parameters, then the
  // conversions and exact-type checks that the annotations ask for.
  static void bind(const Impl& impl, Call& c, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    // The order matters: positional arguments go first, so a keyword that finds its slot filled is
    // a duplicate; defaults come next; conversions run only once every slot is set.
    const Signature& sig = impl.sig;
    const int n_pos = sig.n_positional;
    c.sig_ = &sig;
    // offset_ is 1 when the first parameter is self or cls, and 0 otherwise.
    c.offset_ = sig.bound_first ? 1 : 0;
    for (Py_ssize_t i = 0; i < nargs && i < n_pos; ++i) {
      c.values_[i] = py::reinterpret_borrow<py::object>(args[i]);
    }
    // Extra positional arguments go into a new tuple in the *args slot; without *args, too_many
    // throws before any keyword is looked at.
    if (nargs > n_pos) {
      if (sig.var_args < 0) too_many(impl, nargs);
      py::tuple extra(nargs - n_pos);
      for (Py_ssize_t i = n_pos; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(extra.ptr(), i - n_pos, args[i]);
      }
      c.values_[sig.var_args] = std::move(extra);
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const int n_params = static_cast<int>(sig.params.size());
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      // Under the vectorcall convention the keyword values follow the nargs positional ones in
      // args, in kwnames order.
      PyObject* value = args[nargs + j];
      // Keyword names are nearly always interned, like ours: identity decides in one pass;
      // only a name that matches nothing by identity is compared by value.
      int found = -1;
      for (int k = 0; k < n_params && found < 0; ++k) {
        // Only parameters whose kind compares at or below KeywordOnly are matched by name.
        if (sig.params[k].pyname.ptr() == key && sig.params[k].kind <= Param::KeywordOnly) {
          found = k;
        }
      }
      for (int k = 0; k < n_params && found < 0; ++k) {
        const Param& p = sig.params[k];
        if (p.kind > Param::KeywordOnly) continue;
        // Lengths are compared first, which rejects most different names without a full
        // comparison.
        if (PyUnicode_GET_LENGTH(p.pyname.ptr()) == PyUnicode_GET_LENGTH(key) &&
            PyUnicode_Compare(p.pyname.ptr(), key) == 0) {
          found = k;
        }
      }
      if (found >= 0) {
        // A filled slot means the value already came, by position or by an earlier keyword: "(a)"
        // called as f(1, a=2) raises "got multiple values for argument 'a'".
        if (c.values_[found]) {
          type_error(impl.qualname + "() got multiple values for argument '" +
                     sig.params[found].name + "'");
        }
        c.values_[found] = py::reinterpret_borrow<py::object>(value);
      } else if (sig.var_kwargs >= 0) {
        // The **kwargs dict is made only on the first unmatched keyword.
        if (!c.values_[sig.var_kwargs]) c.values_[sig.var_kwargs] = py::dict();
        if (PyDict_SetItem(c.values_[sig.var_kwargs].ptr(), key, value) != 0) {
          throw py::error_already_set();
        }
      } else {
        type_error(impl.qualname + "() got an unexpected keyword argument '" +
                   py::reinterpret_borrow<py::str>(key).cast<std::string>() + "'");
      }
    }
    // Every slot is checked before reporting, so the message can list all the missing names at
    // once.
    bool missing = false;
    for (int k = 0; k < n_params; ++k) {
      const Param& p = sig.params[k];
      if (c.values_[k] || p.kind == Param::VarArgs || p.kind == Param::VarKwargs) continue;
      if (p.has_default()) {
        // The default object itself is bound, not a copy, so every call shares a mutable default
        // such as [], as in Python.
        c.values_[k] = p.default_value;
      } else {
        missing = true;
      }
    }
    if (missing) report_missing(impl, c);
    if (sig.has_conversions) convert_and_check(sig, c);
  }

  // Positional names take precedence: "(a, b, *, k)" called with nothing gives "missing 2 required
  // positional arguments: 'a' and 'b'", and k is reported only once a and b are supplied.
  [[noreturn]] static void report_missing(const Impl& impl, const Call& c) {
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t k = 0; k < impl.sig.params.size(); ++k) {
      const Param& p = impl.sig.params[k];
      if (c.values_[k] || p.kind == Param::VarArgs || p.kind == Param::VarKwargs) continue;
      (p.kind == Param::Positional ? missing_pos : missing_kw).push_back(p.name);
    }
    const bool positional = !missing_pos.empty();
    const std::vector<std::string>& names = positional ? missing_pos : missing_kw;
    type_error(impl.qualname + "() missing " + std::to_string(names.size()) + " required " +
               (positional ? "positional" : "keyword-only") + " argument" +
               (names.size() > 1 ? "s" : "") + ": " + quoted_list(names));
  }

  static void convert_and_check(const Signature& sig, Call& c) {
    // Float parameters are converted as the arguments are unpacked, before the exact-type
    // checks, which then run in parameter order.
    for (size_t k = 0; k < sig.params.size(); ++k) {
      const Param& p = sig.params[k];
      if (p.ann != Ann::Float) continue;
      // A None that a None default allows stays None instead of reaching as_float, which would
      // raise TypeError.
      if (c.values_[k].is_none() && p.has_default() && p.default_value.is_none()) continue;
      // An int 2 becomes 2.0 here; a value with neither __float__ nor __index__ raises before any
      // exact check runs.
      c.values_[k] = as_float(c.values_[k]);
    }
    for (size_t k = 0; k < sig.params.size(); ++k) {
      const Param& p = sig.params[k];
      if (p.ann == Ann::Any || p.ann == Ann::Float) continue;
      // The *args and **kwargs slots hold a tuple, a dict or nothing, so they are not checked
      // against the annotation.
      if (p.kind == Param::VarArgs || p.kind == Param::VarKwargs) continue;
      // none_ok is true exactly when the default is None: "x: int = None" accepts None, while "x:
      // int" refuses it.
      check_arg(c.values_[k], p.name.c_str(), p.ann,
                p.has_default() && p.default_value.is_none());
    }
  }
};

// ---- the function type --------------------------------------------------------------------

namespace {

// Layout of a compiled function object: the vectorcall pointer, instance dict and weakref list sit
// at the offsets fn_members publishes, followed by the closure tuple and the Impl the object owns.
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
    // Each invocation gets a fresh Call; bind may throw TypeError before the body runs, and
    // closure_ is set only after binding succeeds.
    Call c;
    Binder::bind(impl, c, args, PyVectorcall_NARGS(nargsf), kwnames);
    c.closure_ = closure;
    return impl.body(c);
  }
};

namespace {

// A body that returns an empty object yields None, and the result check runs only for the five
// checked annotations. The catches turn pybind11, allocation and other std::exception errors into
// a pending Python error and nullptr, which is how vectorcall signals failure.
PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  try {
    py::object result = Invoker::invoke(*f->impl, f->closure, args, nargsf, kwnames);
    if (!result) result = py::none();
    if (f->impl->sig.result != Ann::Any) check_result(result, f->impl->sig.result);
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    // restore makes the original Python error the pending one again.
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
  // Instances of heap types hold a reference to their type, so the type is visited too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->closure);
  return 0;
}

// Breaks reference cycles through dict and closure; impl stays until dealloc.
int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->closure);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // The object is untracked first, so the collector never reaches it while it is being torn down.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while every field is still intact, so their callbacks see a whole
  // object.
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  delete f->impl;
  f->impl = nullptr;
  tp->tp_free(self);
  // The reference to its type that every heap-type instance owns is dropped last, after tp_free
  // has been read from the type.
  Py_DECREF(tp);
}

// Binds to an instance exactly as a Python function does.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on the class, or with None, the function itself comes back, as a plain Python
  // function does.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  // Otherwise it returns a bound method whose first argument is obj.
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<compiled function %s at %p>", f->impl->qualname.c_str(), self);
}

// Pickled by reference, as Python pickles its functions.
PyObject* fn_reduce(PyObject* self, PyObject*) {
  // A string from __reduce__ makes pickle store a reference by name, which unpickling finds again
  // through __module__ and this __qualname__.
  return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads these three member names to set the type's vectorcall, dict and weaklist
// offsets.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The generic __dict__ accessors keep the attributes make_function sets, such as __name__ and
// __doc__, in the instance dict.
PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
  // The type is built on first use; if PyType_FromSpec fails, the exception leaves the static
  // uninitialised and the next call tries again.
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
    // HAVE_GC pairs with the traverse and clear slots; METHOD_DESCRIPTOR lets obj.method() call
    // the function with obj directly, with no bound method object.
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

// "Point.norm" gives "norm"; a name without a dot is returned whole.
std::string last_component(const std::string& qualname) {
  size_t dot = qualname.rfind('.');
  return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

}  // namespace

py::object make_function(const std::string& qualname, const std::string& module,
                         const std::string& signature, Body body, py::tuple closure,
                         const char* doc) {
  // The signature is parsed before anything is allocated, so a bad one throws before any object is
  // made.
  return make_function(qualname, module, Signature::parse(signature), std::move(body),
                       std::move(closure), doc);
}

py::object make_function(const std::string& qualname, const std::string& module, Signature sig,
                         Body body, py::tuple closure, const char* doc) {
  // impl stays in the unique_ptr until the object exists, so a failing PyObject_GC_New still frees
  // it.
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
  // The object takes its own reference to the closure tuple.
  f->closure = closure.inc_ref().ptr();
  f->impl = impl.release();
  // Tracking starts only once every field is set, so the collector never traverses uninitialised
  // pointers.
  PyObject_GC_Track(f);
  // From here the object owns impl; if an attribute assignment below throws, fn releases the
  // object through fn_dealloc.
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  fn.attr("__name__") = py::str(last_component(qualname));
  fn.attr("__qualname__") = py::str(qualname);
  fn.attr("__module__") = py::str(module);
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  fn.attr("__text_signature__") = py::str(f->impl->sig.text);
  // Annotations as a module with postponed evaluation of annotations holds them: as written.
  py::dict annotations;
  // E.g. for "(x: float) -> int" the dict is {"x": "float", "return": "int"}; unannotated
  // parameters are left out.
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
  // A module-level function: its qualname is the bare name, and its closure is empty.
  py::object fn = make_function(name, m.attr("__name__").cast<std::string>(), signature,
                                std::move(body), py::tuple(), doc);
  m.attr(name) = fn;
  return fn;
}

// Each name is read from the imported module and set on m; a missing name throws AttributeError,
// and no later name is copied.
void import_into(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

// ---- classes ------------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::module_& m, const char* name, py::tuple bases,
                           py::handle metaclass)
    : module_(m), name_(name), module_name_(m.attr("__name__").cast<std::string>()) {
  py::module_ builtins = py::module_::import("builtins");
  // No bases means (object,) and no metaclass means type, as for a bare class statement.
  bases_ = bases.empty() ? py::make_tuple(builtins.attr("object")) : bases;
  metaclass_ = metaclass ? py::reinterpret_borrow<py::object>(metaclass)
                         : py::object(builtins.attr("type"));
  // These two entries come first, as they do in a class body's namespace.
  ns_["__module__"] = py::str(module_name_);
  ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  ns_["__doc__"] = py::str(text);
  return *this;
}

// Qualified as "Class.name", e.g. "Point.norm", with the module's name.
py::object ClassBuilder::method(const char* name, const char* signature, Body body) {
  return make_function(name_ + "." + name, module_name_, signature, std::move(body));
}

ClassBuilder& ClassBuilder::def(const char* name, const char* signature, Body body) {
  ns_[name] = method(name, signature, std::move(body));
  return *this;
}

// abc.ABCMeta reads __isabstractmethod__, so the method counts as abstract when the metaclass is
// ABCMeta or a subclass of it.
ClassBuilder& ClassBuilder::def_abstract(const char* name, const char* signature, Body body) {
  py::object fn = method(name, signature, std::move(body));
  fn.attr("__isabstractmethod__") = py::bool_(true);
  ns_[name] = fn;
  return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const char* name, const char* signature, Body body) {
  py::object builtins = py::module_::import("builtins");
  ns_[name] = builtins.attr("classmethod")(method(name, signature, std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::def_staticmethod(const char* name, const char* signature,
                                             Body body) {
  py::object builtins = py::module_::import("builtins");
  ns_[name] = builtins.attr("staticmethod")(method(name, signature, std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::def_property(const char* name, const char* getter_signature,
                                         Body getter, Body setter) {
  py::object builtins = py::module_::import("builtins");
  py::object fget = method(name, getter_signature, std::move(getter));
  py::object fset = py::none();
  // The setter's signature is fixed as (self, value); with no setter, fset is None and assignment
  // fails. No deleter is set.
  if (setter) fset = method(name, "(self, value)", std::move(setter));
  ns_[name] = builtins.attr("property")(fget, fset);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

// The annotation is held apart, and finish writes it into __annotations__.
ClassBuilder& ClassBuilder::attr(const char* name, py::object value, py::object annotation) {
  annotations_[name] = std::move(annotation);
  ns_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish() {
  // A class body with annotations sets up `__annotations__` first, right after `__qualname__`.
  py::dict ns;
  ns["__module__"] = ns_["__module__"];
  ns["__qualname__"] = ns_["__qualname__"];
  // __annotations__ is added only when some attribute carried an annotation; the remaining entries
  // follow in first-set order, skipping those already placed.
  if (py::len(annotations_) > 0) ns["__annotations__"] = annotations_;
  for (auto item : ns_) {
    if (!ns.contains(item.first)) ns[item.first] = item.second;
  }
  // The metaclass is called with name, bases and namespace, as a class statement calls it.
  py::object cls = metaclass_(py::str(name_), bases_, ns);
  // The class is also set on the module under its name.
  module_.attr(name_.c_str()) = cls;
  return cls;
}

// ---- calling Python -----------------------------------------------------------------------

int int_sign(py::handle value) {
  // Sign of an integer as -1, 0 or 1: 5 gives 1, 0 gives 0, and 2**70, too big for long long,
  // gives 1 through the overflow flag. A value that cannot be converted to an integer raises, and
  // -1 with an error pending is thrown.
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return overflow;
  return (v > 0) - (v < 0);
}

// Truth of a rich comparison, op being Py_LT, Py_EQ and the like; the result's truth value is
// taken too, and an error in either step throws.
bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Returns the comparison's own result object, which need not be a bool.
py::object richcompare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// super(cls, self).name, in the explicit two-argument form.
py::object super_attr(py::handle cls, py::handle self, py::handle name) {
  PyObject* sup = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                               cls.ptr(), self.ptr(), nullptr);
  if (!sup) throw py::error_already_set();
  py::object s = py::reinterpret_steal<py::object>(sup);
  return getattr(s, name);
}

// E.g. args ["a"] becomes ("a",), and a mapping that is not a dict is copied into a new dict.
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
    // Merging with override set copies every key that the mapping's keys() lists.
    if (PyDict_Merge(keywords.ptr(), kwargs.ptr(), 1) != 0) throw py::error_already_set();
  }
  return steal(PyObject_Call(callable.ptr(), positional.ptr(),
                             keywords ? keywords.ptr() : nullptr));
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args) {
  constexpr size_t kMax = 8;
  // Slot 0 holds obj and counts in nargs, so i ends as 1 plus the argument count; at most 8
  // arguments fit.
  PyObject* stack[kMax + 1];
  if (args.size() > kMax) throw std::invalid_argument("too many arguments");
  stack[0] = obj.ptr();
  size_t i = 1;
  for (py::handle a : args) stack[i++] = a.ptr();
  // PyObject_VectorcallMethod looks name up on stack[0] and calls it with the whole stack, with no
  // bound method.
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), stack, i, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ---- C API results and calls for hot paths ------------------------------------------------

py::object item(py::handle container, py::handle key) {
  // container[key] by the full subscript protocol, so lists take negative indices and dicts take
  // any hashable key.
  return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

bool contains(py::handle container, py::handle key) {
  // -1 means Python raised, and that error is thrown; 1 means present.
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void increment(py::handle obj, py::handle name) {
  py::object value = getattr(obj, name);
  // obj.name + 1 is written back with setattr; __iadd__ is not called.
  setattr(obj, name, steal(PyNumber_Add(value.ptr(), py::int_(1).ptr())));
}

py::object global(py::handle globals, py::handle name) {
  // Only the given dict is searched; a miss with no error pending becomes the NameError of an
  // unbound name, and an error from the lookup is thrown unchanged.
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// E.g. {"sep", "end"} gives ("sep", "end") of interned strings, the kwnames tuple that the
// vectorcall calls take.
py::tuple kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = intern(n);
    Py_INCREF(s);
    PyTuple_SET_ITEM(t.ptr(), i++, s);
  }
  return t;
}

py::object call_method_kw(py::handle obj, py::handle name, py::handle kwnames,
                          std::initializer_list<py::handle> values) {
  constexpr size_t kMax = 8;
  PyObject* stack[kMax + 1];
  if (values.size() > kMax) throw std::invalid_argument("too many keywords");
  stack[0] = obj.ptr();
  size_t i = 1;
  for (py::handle v : values) stack[i++] = v.ptr();
  // nargs of 1 counts only obj, so each value passes as a keyword, paired with kwnames by
  // position.
  return steal(PyObject_VectorcallMethod(name.ptr(), stack, 1, kwnames.ptr()));
}

// obj.name(first, *args, **kwargs), with args a tuple and kwargs a dict. The stack holds obj,
// first if given, the tuple items, then the keyword values: first set, 2 args and 1 keyword give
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
  // Without keywords the tuple items go in as borrowed pointers, and the tuple keeps them alive.
  if (nk == 0) return steal(PyObject_VectorcallMethod(name.ptr(), stack, lead + na, nullptr));
  py::object names = steal(PyTuple_New(nk));
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  // The values are held while the call runs: it may change the dict they came from.
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value) && i < nk) {
    // names owns its keys; the check i < nk keeps the loop inside the slots counted from the
    // dict's size.
    Py_INCREF(key);
    PyTuple_SET_ITEM(names.ptr(), i, key);
    Py_INCREF(value);
    stack[lead + na + i] = value;
    ++i;
  }
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), stack, lead + na, names.ptr());
  // The values are released whether the call succeeded or failed.
  for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(stack[lead + na + j]);
  return steal(r);
}

namespace {

// Runs `handler` while the pending Python error (thrown as `error`) is the exception being
// handled, as inside an `except` or `finally` block, and returns the error, normalised, for
// re-raising. An exception of the handler propagates with the first error as its context.
struct PendingError {
  py::object type, value, traceback;  // traceback is None when there is none
};

// restore hands the thrown error back to Python so it can be fetched; normalising turns a lazy
// (type, value) pair into an exception instance, and the traceback is attached to that instance so
// a later raise keeps it.
PendingError handle_error(py::error_already_set& error, const std::function<void(const PendingError&)>& handler) {
  error.restore();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  PendingError pending{py::reinterpret_steal<py::object>(t), py::reinterpret_steal<py::object>(v),
                       tb ? py::reinterpret_steal<py::object>(tb) : py::none()};
  PyObject *saved_t, *saved_v, *saved_tb;
  // The current exc info is saved as new references and replaced by this error, so sys.exc_info()
  // shows it and it becomes the __context__ of an exception the handler raises. PyErr_SetExcInfo
  // steals its arguments, hence the inc_refs.
  PyErr_GetExcInfo(&saved_t, &saved_v, &saved_tb);
  PyErr_SetExcInfo(pending.type.inc_ref().ptr(), pending.value.inc_ref().ptr(),
                   pending.traceback.inc_ref().ptr());
  try {
    handler(pending);
  } catch (...) {
    // The saved exc info is restored on both paths, which hands back the references
    // PyErr_GetExcInfo gave.
    PyErr_SetExcInfo(saved_t, saved_v, saved_tb);
    throw;
  }
  PyErr_SetExcInfo(saved_t, saved_v, saved_tb);
  return pending;
}

// release hands each reference to PyErr_Restore, which steals them; a None traceback is passed as
// null.
[[noreturn]] void reraise(PendingError& pending) {
  PyErr_Restore(pending.type.release().ptr(), pending.value.release().ptr(),
                pending.traceback.is_none() ? nullptr : pending.traceback.release().ptr());
  throw py::error_already_set();
}

}  // namespace

py::object with(py::handle ctx, const std::function<py::object(py::handle)>& body) {
  // __enter__ and __exit__ are looked up on the type, not the instance, as the with statement
  // does.
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(ctx.ptr()));
  py::object enter = py::getattr(type, PYC_STR("__enter__"));
  py::object exit = py::getattr(type, PYC_STR("__exit__"));
  py::object value = enter(ctx);
  py::object result;
  try {
    result = body(value);
  } catch (py::error_already_set& error) {
    // Only a Python error reaches __exit__ with its details; if __exit__ returns a true value the
    // error is swallowed and with returns None.
    bool suppressed = false;
    PendingError pending = handle_error(error, [&](const PendingError& e) {
      suppressed = truthy(exit(ctx, e.type, e.value, e.traceback));
    });
    if (suppressed) return py::none();
    reraise(pending);
  }
  // On a normal exit __exit__ gets three Nones, and its result is ignored.
  exit(ctx, py::none(), py::none(), py::none());
  return result;
}

py::object try_finally(const std::function<py::object()>& body,
                       const std::function<void()>& cleanup) {
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& error) {
    // The cleanup runs with the error as the one being handled; an exception from cleanup
    // propagates with the error as its context, and otherwise the error is re-raised.
    PendingError pending = handle_error(error, [&](const PendingError&) { cleanup(); });
    reraise(pending);
  } catch (...) {
    // Any other C++ exception still runs cleanup and then propagates unchanged.
    cleanup();
    throw;
  }
  cleanup();
  return result;
}

bool has_attr(py::handle obj, py::handle name) {
  // Any attribute found counts, even None, since only an empty object is false; errors other than
  // AttributeError are thrown.
  return static_cast<bool>(attr_or(obj, name, py::handle()));
}

py::object attr_or(py::handle obj, py::handle name, py::handle fallback) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  // Only AttributeError means the attribute is absent, and it is cleared; any other error
  // propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

std::string format(py::handle value, const char* spec) {
  // format(value, spec) returned as UTF-8, e.g. 3.14159 with ".2f" gives "3.14".
  return str(steal(PyObject_Format(value.ptr(), py::str(spec).ptr())));
}

// Uses Python's ==, so a non-str value is unequal unless its __eq__ decides otherwise.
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
