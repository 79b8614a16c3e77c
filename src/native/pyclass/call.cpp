// Binding one call's arguments to parameters, with Python's own rules and messages.
#include "pyclass/pyclass.h"
#include "pyclass/internal.h"

namespace pyclass {

py::tuple Call::args() const {
  // An empty tuple is returned when there is no `*args` parameter or no extra positionals were
  // bound.
  if (sig_->var_args < 0 || !values_[sig_->var_args]) return py::tuple();
  return py::reinterpret_borrow<py::tuple>(values_[sig_->var_args]);
}

py::dict Call::kwargs() const {
  if (sig_->var_kwargs < 0 || !values_[sig_->var_kwargs]) return py::dict();
  return py::reinterpret_borrow<py::dict>(values_[sig_->var_kwargs]);
}

bool Call::has_kwarg(py::handle key) const {
  if (sig_->var_kwargs < 0 || !values_[sig_->var_kwargs]) return false;
  // PyDict_Contains returns -1 on an error, such as an unhashable key.
  int r = PyDict_Contains(values_[sig_->var_kwargs].ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object Call::kwarg_or(py::handle key, py::handle fallback) const {
  if (sig_->var_kwargs >= 0 && values_[sig_->var_kwargs]) {
    // A null result without a pending error means the key is absent.
    PyObject* v = PyDict_GetItemWithError(values_[sig_->var_kwargs].ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(fallback);
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // One name gives 'a'; two give 'a' and 'b'; three give 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

void Binder::too_many(const Impl& impl, Py_ssize_t given) {
  int required = 0;
  for (const Param& p : impl.sig.params) {
    if (p.kind == Param::Positional && !p.has_default()) ++required;
  }
  const int most = impl.sig.n_positional;
  // Example: 1 required, 3 at most and 4 given gives "f() takes from 1 to 3 positional arguments
  // but 4 were given".
  std::string takes = required == most ? std::to_string(most)
                                       : "from " + std::to_string(required) + " to " +
                                             std::to_string(most);
  type_error(impl.qualname + "() takes " + takes + " positional argument" +
             (required == most && most == 1 ? "" : "s") + " but " + std::to_string(given) +
             (given == 1 ? " was" : " were") + " given");
}

void Binder::bind(const Impl& impl, Call& c, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  const Signature& sig = impl.sig;
  const int n_pos = sig.n_positional;
  c.sig_ = &sig;
  c.offset_ = sig.bound_first ? 1 : 0;
  for (Py_ssize_t i = 0; i < nargs && i < n_pos; ++i) {
    c.values_[i] = py::reinterpret_borrow<py::object>(args[i]);
  }
  if (nargs > n_pos) {
    if (sig.var_args < 0) too_many(impl, nargs);
    py::tuple extra(nargs - n_pos);
    for (Py_ssize_t i = n_pos; i < nargs; ++i) {
      // PyTuple_SET_ITEM steals a reference, so one is added first.
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(extra.ptr(), i - n_pos, args[i]);
    }
    c.values_[sig.var_args] = std::move(extra);
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const int n_params = static_cast<int>(sig.params.size());
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    // Keyword values follow the positional ones in the vectorcall array.
    PyObject* value = args[nargs + j];
    // Keyword names are nearly always interned, like ours: identity decides in one pass;
    // only a name that matches nothing by identity is compared by value.
    int found = -1;
    for (int k = 0; k < n_params && found < 0; ++k) {
      // Only kinds up to KeywordOnly can be named, so a keyword never fills a starred parameter.
      if (sig.params[k].pyname.ptr() == key && sig.params[k].kind <= Param::KeywordOnly) {
        found = k;
      }
    }
    for (int k = 0; k < n_params && found < 0; ++k) {
      const Param& p = sig.params[k];
      if (p.kind > Param::KeywordOnly) continue;
      // The cheap length test runs first, so full comparison happens only on equal lengths.
      if (PyUnicode_GET_LENGTH(p.pyname.ptr()) == PyUnicode_GET_LENGTH(key) &&
          PyUnicode_Compare(p.pyname.ptr(), key) == 0) {
        found = k;
      }
    }
    if (found >= 0) {
      // A slot already filled by position or by an earlier keyword makes this a duplicate.
      if (c.values_[found]) {
        type_error(impl.qualname + "() got multiple values for argument '" +
                   sig.params[found].name + "'");
      }
      c.values_[found] = py::reinterpret_borrow<py::object>(value);
    } else if (sig.var_kwargs >= 0) {
      // The dict is created only when an unmatched keyword arrives, so kwargs() otherwise returns
      // a fresh empty dict.
      if (!c.values_[sig.var_kwargs]) c.values_[sig.var_kwargs] = py::dict();
      if (PyDict_SetItem(c.values_[sig.var_kwargs].ptr(), key, value) != 0) {
        throw py::error_already_set();
      }
    } else {
      type_error(impl.qualname + "() got an unexpected keyword argument '" +
                 str(key) + "'");
    }
  }
  bool missing = false;
  for (int k = 0; k < n_params; ++k) {
    const Param& p = sig.params[k];
    if (c.values_[k] || p.kind == Param::VarArgs || p.kind == Param::VarKwargs) continue;
    if (p.has_default()) {
      // The parameter's own default object is shared, not copied, across calls.
      c.values_[k] = p.default_value;
    } else {
      missing = true;
    }
  }
  // Every default is filled before reporting, so the message lists all the names that are still
  // missing.
  if (missing) report_missing(impl, c);
  if (sig.has_conversions) convert_and_check(sig, c);
}

void Binder::report_missing(const Impl& impl, const Call& c) {
  std::vector<std::string> missing_pos, missing_kw;
  for (size_t k = 0; k < impl.sig.params.size(); ++k) {
    const Param& p = impl.sig.params[k];
    if (c.values_[k] || p.kind == Param::VarArgs || p.kind == Param::VarKwargs) continue;
    (p.kind == Param::Positional ? missing_pos : missing_kw).push_back(p.name);
  }
  // Missing positional names take precedence; keyword-only ones are named only when no positional
  // one is missing.
  const bool positional = !missing_pos.empty();
  const std::vector<std::string>& names = positional ? missing_pos : missing_kw;
  type_error(impl.qualname + "() missing " + std::to_string(names.size()) + " required " +
             (positional ? "positional" : "keyword-only") + " argument" +
             (names.size() > 1 ? "s" : "") + ": " + quoted_list(names));
}

void Binder::convert_and_check(const Signature& sig, Call& c) {
  // Float parameters are converted as the arguments are unpacked, before the exact-type
  // checks, which then run in parameter order.
  for (size_t k = 0; k < sig.params.size(); ++k) {
    const Param& p = sig.params[k];
    if (p.ann != Ann::Float) continue;
    // None passes unconverted only when the parameter's default is itself None.
    if (c.values_[k].is_none() && p.has_default() && p.default_value.is_none()) continue;
    c.values_[k] = as_float(c.values_[k]);
  }
  for (size_t k = 0; k < sig.params.size(); ++k) {
    const Param& p = sig.params[k];
    // Float parameters were already converted above, so they are not checked again.
    if (p.ann == Ann::Any || p.ann == Ann::Float) continue;
    if (p.kind == Param::VarArgs || p.kind == Param::VarKwargs) continue;
    check_arg(c.values_[k], p.name.c_str(), p.ann,
              p.has_default() && p.default_value.is_none());
  }
}

}  // namespace pyclass
