// The latent argument of a pipeline's denoiser calls: where the denoiser's forward takes it
// (keyword name and position, found once from the forward's signature), and two small
// `functools.partial` callables that read it from, or replace it in, one call's arguments.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

// The typed-argument check for a tuple, in the toolkit's wording.
void check_tuple(py::handle value, const char* name) {
  // Only an exact tuple passes. A tuple subclass fails too, and its message gets an extra sentence
  // saying that subclasses are refused.
  if (PyTuple_CheckExact(value.ptr())) return;
  std::string message = std::string("Argument '") + name +
                        "' has incorrect type (expected tuple, got " + pyclass::type_name(value) +
                        ")";
  if (PyTuple_Check(value.ptr())) message += ". Note that subclasses of built-in types are refused.";
  pyclass::type_error(message);
}

// Checks (arg_idx: int, args: tuple, kwargs: dict, arg_name: str | None) in parameter order.
void check_call_arguments(py::handle arg_idx, py::handle args, py::handle kwargs,
                          py::handle arg_name) {
  // Each check raises on its own argument, so the first bad argument in parameter order is the one
  // reported. Only `arg_name` may be None.
  pyclass::check_arg(arg_idx, "arg_idx", pyclass::Ann::Int);
  check_tuple(args, "args");
  pyclass::check_arg(kwargs, "kwargs", pyclass::Ann::Dict);
  pyclass::check_arg(arg_name, "arg_name", pyclass::Ann::Str, /*none_ok=*/true);
}

// The keyword value named `arg_name` (an owned reference: testing it may run code that drops it
// from the dict), or null when the name is None or not a key.
py::object keyword_value(py::handle kwargs, py::handle arg_name) {
  // A None name gives an empty object, which tests false, so callers fall through to the
  // positional lookup.
  if (arg_name.is_none()) return py::object();
  PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), arg_name.ptr());
  // The function returns null both for a missing key and for a lookup that raised. Only the second
  // leaves an error set, and only that case throws.
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  // Borrowing a null pointer gives an empty object, which callers test for as "not a key". A key
  // that is present counts even when its value is None.
  return py::reinterpret_borrow<py::object>(v);
}

// Whether `len(args) > arg_idx`, compared as Python ints of any size.
bool has_position(py::handle args, py::handle arg_idx) {
  int overflow = 0;
  const long long at = PyLong_AsLongLongAndOverflow(arg_idx.ptr(), &overflow);
  // -1 is a valid index, so only a pending error marks a failed conversion.
  if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return overflow < 0;  // beyond 64 bits: only a huge negative index is "within"
  // Negative indices compare as "within", as with Python indexing. For 3 args: index 2 gives 3 >
  // 2, true; index 3 gives false; index -1 gives true, and index -5 also gives true, so the
  // caller's own indexing decides what happens next.
  return static_cast<long long>(PyTuple_GET_SIZE(args.ptr())) > at;
}

// The message is built and a ValueError raised, so the callers' lambdas can end with this call and
// need no return.
[[noreturn]] void mismatch(const char* verb, const char* verb_ing, py::handle arg_idx,
                           py::handle args, py::handle kwargs, py::handle arg_name) {
  // `PyDict_Keys` gives a list, so the message shows the keyword names as a list, e.g.
  // ['timestep', 'encoder_hidden_states'].
  py::object keys = pyclass::steal(PyDict_Keys(kwargs.ptr()));
  pyclass::value_error(std::string("Argument mismatch when ") + verb_ing +
                       " denoiser arguments: attempted to " + verb + " " + pyclass::str(arg_name) +
                       " at position " + pyclass::str(arg_idx) + ", but found " +
                       std::to_string(PyTuple_GET_SIZE(args.ptr())) +
                       " positional arguments, and keyword arguments " + pyclass::str(keys));
}

py::object checked_tensor(py::object value) {
  // `torch.Tensor` is read from the module globals on each call. `PyObject_IsInstance` also
  // accepts subclasses of Tensor.
  py::object tensor_type = pyclass::getattr(module_global(PYC_STR("torch")), PYC_STR("Tensor"));
  int is_tensor = PyObject_IsInstance(value.ptr(), tensor_type.ptr());
  if (is_tensor < 0) throw py::error_already_set();
  if (!is_tensor) {
    // The error names the value's type through its str(), e.g. "<class 'int'>".
    pyclass::value_error("Expected a tensor, got " +
                         pyclass::str(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
  }
  return value;
}

// The signature is inspected here, once per partial, not on each use. The position fills the first
// positional parameter `arg_idx`, and the name is bound as the keyword `arg_name`. So a replacer
// is called as replacer(latent, args, kwargs), and an extractor as extractor(args, kwargs).
py::object make_partial(py::handle function_name, py::handle pipeline) {
  // `_get_expected_arg_name_and_idx` returns (name, position), so `descriptor[0]` is the name and
  // `descriptor[1]` the index.
  auto descriptor = pyclass::unpack(
      pyclass::call(module_global(PYC_STR("_get_expected_arg_name_and_idx")), py::make_tuple(pipeline)),
      2);
  py::dict kwargs;
  kwargs[PYC_STR("arg_name")] = descriptor[0];
  return pyclass::call(module_global(PYC_STR("partial")),
                       py::make_tuple(module_global(function_name), descriptor[1]), kwargs);
}

}  // namespace

PYCLASS_MODULE(distillation_arg_utils, m) {
  m.doc() = "Locating and replacing the latent argument of a pipeline's denoiser calls.";
  // Every dependency is bound as a module global, because the functions below look them up by name
  // at call time through `module_global`.
  m.attr("inspect") = py::module_::import("inspect");
  pyclass::import_into(m, "functools", {"partial"});
  pyclass::import_into(m, "typing", {"Any", "Callable", "Dict", "Tuple"});
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "peft", {"PeftModel"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners.diffusers.utils",
                       {"get_denoiser_attr"});

  // The function bound here is `_replace_latent`, found by name among the module globals.
  pyclass::def_function(
      m, "get_latent_replacement_fn", "(pipeline)",
      [](Call& c) { return make_partial(PYC_STR("_replace_latent"), c[0]); },
      "The latent replacer of the pipeline's denoiser: replacer(latent, args, kwargs) returns "
      "(args, kwargs) with `latent` in place of the call's own.");

  pyclass::def_function(
      m, "get_latent_extractor_fn", "(pipeline)",
      [](Call& c) { return make_partial(PYC_STR("_extract_latent"), c[0]); },
      "The latent extractor of the pipeline's denoiser: extractor(args, kwargs) returns the "
      "latent tensor of one denoiser call.");

  pyclass::def_function(
      m, "_get_expected_arg_name_and_idx", "(pipeline)",
      [](Call& c) -> py::object {
        // `get_denoiser_attr` must return exactly two items, the denoiser object and the attribute
        // name it was found under; any other count raises.
        auto found = pyclass::unpack(
            pyclass::call(module_global(PYC_STR("get_denoiser_attr")), py::make_tuple(c[0])), 2);
        const py::object& denoiser = found[0];
        const py::object& attr = found[1];
        if (denoiser.is_none()) pyclass::value_error("No denoiser attribute found in pipeline");
        py::str name;
        // Only two attribute names are known: "unet" gives the parameter "sample", and
        // "transformer" gives "hidden_states". `value_error` does not return, so `name` is always
        // set after this chain.
        if (pyclass::equals(attr, "unet")) {
          name = py::str("sample");
        } else if (pyclass::equals(attr, "transformer")) {
          name = py::str("hidden_states");
        } else {
          pyclass::value_error("Unknown denoiser attribute: " + pyclass::str(attr));
        }
        int is_peft = PyObject_IsInstance(denoiser.ptr(), module_global(PYC_STR("PeftModel")).ptr());
        if (is_peft < 0) throw py::error_already_set();
        // For a PeftModel, the signature read is that of its `model` attribute's forward, not the
        // wrapper's.
        py::object owner = is_peft ? pyclass::getattr(denoiser, PYC_STR("model")) : denoiser;
        py::object forward = pyclass::getattr(owner, PYC_STR("forward"));
        py::object signature = pyclass::call_method(module_global(PYC_STR("inspect")),
                                                    PYC_STR("signature"), {forward});
        py::object parameters = pyclass::getattr(signature, PYC_STR("parameters"));
        long index = -1, count = 0;
        // Iterating the signature's `parameters` mapping yields parameter names in declaration
        // order, so `count` is the name's zero-based position among them.
        for (py::handle parameter : parameters) {
          if (pyclass::compare(parameter, name, Py_EQ)) {
            index = count;
            break;
          }
          ++count;
        }
        // The same text is logged as an error, with a final period, and then raised as a
        // ValueError.
        if (index < 0) {
          std::string text = "Argument '" + pyclass::str(name) +
                             "' not found in the denoiser's signature";
          pyclass::call_method(module_global(PYC_STR("ostrel_logger")), PYC_STR("error"),
                               {pyclass::text(text + ".")});
          pyclass::value_error(text);
        }
        // A bound method's signature already omits `self`. When "self" is listed anyway, the index
        // shifts down by one: for forward(self, sample, ...) read as a plain function, "sample"
        // goes from 1 to 0.
        if (pyclass::contains(parameters, py::str("self"))) --index;
        return py::make_tuple(name, py::int_(index));
      },
      "(name, position) of the latent parameter in the forward of the pipeline's denoiser.");

  pyclass::def_function(
      m, "_replace_latent", "(arg_idx, latent, args, kwargs, arg_name=None)",
      [](Call& c) -> py::object {
        // `arg_name` defaults to None, in which case only the positional route can succeed.
        py::handle arg_idx = c[0], latent = c[1], args = c[2], kwargs = c[3], arg_name = c[4];
        check_call_arguments(arg_idx, args, kwargs, arg_name);
        // The keyword wins over the position. The caller's own kwargs dict is changed in place and
        // returned with `args` untouched.
        if (keyword_value(kwargs, arg_name)) {
          if (PyDict_SetItem(kwargs.ptr(), arg_name.ptr(), latent.ptr()) != 0) {
            throw py::error_already_set();
          }
          return py::make_tuple(args, kwargs);
        }
        // A tuple cannot be changed, so the positional route builds a new tuple. `kwargs` is
        // returned as the same object.
        if (has_position(args, arg_idx)) {
          const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
          // An index beyond Py_ssize_t raises here. `has_position` lets a hugely negative index
          // through to this point.
          Py_ssize_t at = PyLong_AsSsize_t(arg_idx.ptr());
          if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
          // A negative position counts from the end, as a list assignment does.
          if (at < 0) at += n;
          // Example: with 3 args, index -1 becomes 2, while index -4 becomes -1 and raises
          // IndexError.
          if (at < 0) pyclass::index_error("list assignment index out of range");
          py::tuple replaced(n);
          for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v = i == at ? latent.ptr() : PyTuple_GET_ITEM(args.ptr(), i);
            // `PyTuple_SET_ITEM` takes over one reference, so each item, the latent included, gets
            // its own reference first.
            Py_INCREF(v);
            PyTuple_SET_ITEM(replaced.ptr(), i, v);
          }
          return py::make_tuple(replaced, kwargs);
        }
        // Reached only when neither a matching keyword nor an in-range position exists.
        mismatch("replace", "replacing", arg_idx, args, kwargs, arg_name);
      },
      "(args, kwargs) with `latent` in place of the latent argument: written into `kwargs` "
      "when it holds `arg_name`, else into a new tuple at position `arg_idx`.");

  pyclass::def_function(
      m, "_extract_latent", "(arg_idx, args, kwargs, arg_name=None)",
      [](Call& c) -> py::object {
        py::handle arg_idx = c[0], args = c[1], kwargs = c[2], arg_name = c[3];
        check_call_arguments(arg_idx, args, kwargs, arg_name);
        // A keyword value is used even if the position also exists.
        if (py::object value = keyword_value(kwargs, arg_name)) return checked_tensor(value);
        // The item is read with Python indexing, so a negative index counts from the end. For 2
        // args, index -3 passes `has_position` but raises IndexError here.
        if (has_position(args, arg_idx)) return checked_tensor(pyclass::item(args, arg_idx));
        mismatch("extract", "extracting", arg_idx, args, kwargs, arg_name);
      },
      "The latent tensor of one denoiser call: the keyword `arg_name` if given, else the "
      "positional argument at `arg_idx`.");
}
