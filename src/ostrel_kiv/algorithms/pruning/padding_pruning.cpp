// PaddingPruner and PaddingPruningHelper: a pipeline that pads every prompt to
// `max_sequence_length` tokens embeds them at the shortest sufficient length instead.
//
// The helper replaces the pipeline object's `__call__` attribute by a wrapper that counts the
// tokens of the call's prompts and passes on, as `max_sequence_length`, the smallest length
// `min_tokens * 2**k` that holds the longest prompt, never more than the pipeline's own cap.
// The wrapper runs at every pipeline call, so it works on interned names and direct C API calls.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::getattr;
using pyclass::module_global;
using pyclass::setattr;
using pyclass::str_list;

namespace {

constexpr const char* kModuleName = "ostrel_kiv.algorithms.pruning.padding_pruning";

// The built-in `name`, read now from the interpreter's builtins, as a Python function finds it.
py::object builtin(py::handle name) {
  PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

[[noreturn]] void refuse_min_tokens(py::handle min_tokens) {
  pyclass::value_error("min_tokens must be at least 1, got " + pyclass::str(min_tokens) +
                       ": the padded length is min_tokens doubled until the longest prompt fits.");
}

// Adds the texts of one prompt value: a string itself, every item of a list.
void add_prompt_value(py::list& prompts, py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    prompts.append(value);
  } else if (PyList_Check(value.ptr())) {
    // Python's `extend`, so a list subclass yields what its iterator yields.
    pyclass::call_method(prompts, PYC_STR("extend"), {value});
  }
}

// `key.startswith(prefix)`, as Python evaluates it for any key.
bool starts_with(py::handle key, py::handle prefix) {
  if (PyUnicode_CheckExact(key.ptr())) {
    Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  return pyclass::truthy(pyclass::call_method(key, PYC_STR("startswith"), {prefix}));
}

py::list extract_prompts(py::handle args, py::handle kwargs) {
  py::list prompts;
  // Positional arguments: strings and lists of strings, up to the first value of another kind.
  py::object iterator = pyclass::steal(PyObject_GetIter(args.ptr()));
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    py::object arg = py::reinterpret_steal<py::object>(raw);
    if (PyUnicode_Check(arg.ptr())) {
      prompts.append(arg);
    } else if (PyList_Check(arg.ptr())) {
      const Py_ssize_t n = PyObject_Size(arg.ptr());
      if (n < 0) throw py::error_already_set();
      if (n > 0 && PyUnicode_Check(pyclass::item(arg, py::int_(0)).ptr())) {
        add_prompt_value(prompts, arg);
      }
    } else {
      break;
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Keyword arguments, in the call's order: every name that begins with "prompt" or with
  // "negative_prompt" (the prompts of the pipeline's several text encoders).
  py::object items = pyclass::call_method(kwargs, PYC_STR("items"));
  iterator = pyclass::steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    py::object pair = py::reinterpret_steal<py::object>(raw);
    py::object key = pyclass::item(pair, py::int_(0));
    py::object value = pyclass::item(pair, py::int_(1));
    if (starts_with(key, PYC_STR("prompt"))) add_prompt_value(prompts, value);
    if (starts_with(key, PYC_STR("negative_prompt"))) add_prompt_value(prompts, value);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return prompts;
}

// The installed wrapper. Closure: (wrapped call, helper, default max_sequence_length).
py::object wrapped_call(Call& c) {
  py::handle closure = c.closure();
  py::handle pipe_call = PyTuple_GET_ITEM(closure.ptr(), 0);
  py::handle helper = PyTuple_GET_ITEM(closure.ptr(), 1);
  py::handle default_length = PyTuple_GET_ITEM(closure.ptr(), 2);
  py::tuple args = c.args();
  py::dict kwargs = c.kwargs();

  py::object sequence_length = getattr(helper, PYC_STR("min_tokens"));
  py::handle key = PYC_STR("max_sequence_length");
  py::object max_sequence_length = kwargs.contains(key) ? py::object(kwargs[key])
                                                        : py::reinterpret_borrow<py::object>(default_length);
  py::object prompts = pyclass::call_method(helper, PYC_STR("_extract_prompts"), {args, kwargs});

  // The longest prompt's token count; the tokenizer is read for every prompt, as the helper
  // holds it at that moment. No prompt at all is the host's error for max() of nothing.
  py::list lengths;
  py::object iterator = pyclass::steal(PyObject_GetIter(prompts.ptr()));
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    py::object text = py::reinterpret_steal<py::object>(raw);
    py::object tokens =
        pyclass::call_method(getattr(helper, PYC_STR("tokenizer")), PYC_STR("encode"), {text});
    const Py_ssize_t n = PyObject_Size(tokens.ptr());
    if (n < 0) throw py::error_already_set();
    lengths.append(py::int_(n));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object max_num_tokens =
      pyclass::steal(PyObject_CallOneArg(builtin(PYC_STR("max")).ptr(), lengths.ptr()));

  if (pyclass::compare(max_num_tokens, sequence_length, Py_GT) &&
      !pyclass::compare(sequence_length, py::int_(0), Py_GT)) {
    refuse_min_tokens(sequence_length);  // set on the helper after it was built
  }
  py::int_ two(2);
  while (pyclass::compare(max_num_tokens, sequence_length, Py_GT)) {
    sequence_length = pyclass::steal(PyNumber_Multiply(sequence_length.ptr(), two.ptr()));
  }
  if (pyclass::compare(sequence_length, max_sequence_length, Py_GE)) {
    sequence_length = max_sequence_length;
  }
  kwargs[key] = sequence_length;
  return pyclass::call(pipe_call, args, kwargs);
}

void declare_pruner(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), dict = builtins.attr("dict"),
             list = builtins.attr("list"), boolean = builtins.attr("bool");
  py::dict compatible;
  compatible["factorizer"] = str_list({"qkv_diffusers"});
  compatible["distiller"] = str_list({"hyper"});
  compatible["cacher"] =
      str_list({"adaptive", "auto", "deepcache", "fora", "fastercache", "pab", "periodic"});
  compatible["compiler"] = str_list({"torch_compile", "stable_fast"});
  compatible["quantizer"] =
      str_list({"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"});

  pyclass::ClassBuilder cls(m, "PaddingPruner", py::make_tuple(m.attr("OstrelPruner")));
  cls.doc("Padding pruning: embed every prompt at the shortest sufficient padded length.\n\n"
          "Pipelines that take `max_sequence_length` pad each prompt's tokens to that length "
          "before the text encoder runs. The pruner passes on the smallest length of the form "
          "`min_sequence_length` times a power of two that holds the call's longest prompt, "
          "capped at the pipeline's maximum, so that padding beyond it is never embedded.");
  cls.attr("algorithm_name", py::str("padding_pruning"), str)
      .attr("references", py::dict(), dict[py::make_tuple(str, str)])
      .attr("tokenizer_required", py::bool_(true), boolean)
      .attr("processor_required", py::bool_(false), boolean)
      .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}), list[str])
      .attr("dataset_required", py::bool_(false), boolean)
      .attr("save_fn", m.attr("SAVE_FUNCTIONS").attr("reapply"))
      .attr("compatible_algorithms", compatible, dict[py::make_tuple(str, list[str])]);
  cls.def("get_hyperparameters", "(self) -> list", [](Call& c) {
    py::list sequence;
    for (int v : {32, 64, 128, 256}) sequence.append(v);
    py::list out;
    out.append(c.global(PYC_STR("OrdinalHyperparameter"))(
        "min_sequence_length", py::arg("sequence") = sequence, py::arg("default_value") = 64,
        py::arg("meta") = pyclass::desc_meta("Minimum sequence length used to embed a prompt.")));
    return out;
  });
  cls.def("model_check_fn", "(self, model: Any) -> bool", [](Call& c) -> py::object {
    py::handle model = c[0];
    if (!pyclass::truthy(module_global(PYC_STR("is_diffusers_model"))(model))) return py::bool_(false);
    py::object signature = module_global(PYC_STR("inspect")).attr("signature")(
        getattr(model, PYC_STR("__call__")));
    return py::bool_(pyclass::contains(getattr(signature, PYC_STR("parameters")),
                                       PYC_STR("max_sequence_length")));
  });
  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
          [](Call& c) -> py::object {
            py::handle model = c[0], config = c[1];
            py::object min_tokens = pyclass::item(config, PYC_STR("min_sequence_length"));
            py::object helper = module_global(PYC_STR("PaddingPruningHelper"))(
                model, min_tokens, getattr(config, PYC_STR("tokenizer")));
            setattr(model, PYC_STR("padding_pruning_helper"), helper);
            pyclass::call_method(getattr(model, PYC_STR("padding_pruning_helper")),
                                 PYC_STR("enable"));
            return c.get(0);
          });
  cls.def("import_algorithm_packages", "(self) -> dict", [](Call&) { return py::dict(); });
  cls.finish();
}

void declare_helper(py::module_& m) {
  pyclass::ClassBuilder cls(m, "PaddingPruningHelper");
  cls.doc("Wraps a pipeline's call so that prompts are embedded at the shortest sufficient "
          "padded length.\n\n"
          "`enable` installs the wrapper as the `__call__` attribute of the pipeline object "
          "(its class is not changed) and `disable` writes the call it found there back. The "
          "wrapper reads `min_tokens`, `tokenizer` and `_extract_prompts` from the helper at "
          "every call.");
  cls.def("__init__", "(self, pipe: Any, min_tokens: int, tokenizer: Any) -> None", [](Call& c) {
    py::handle self = c.self();
    if (pyclass::int_sign(c[1]) < 1) refuse_min_tokens(c[1]);
    setattr(self, PYC_STR("pipe"), c[0]);
    setattr(self, PYC_STR("min_tokens"), c[1]);
    setattr(self, PYC_STR("tokenizer"), c[2]);
    setattr(self, PYC_STR("pipe_call"), py::none());
    // Whether this helper's wrapper is installed: a second `enable` must not wrap it again, or
    // `disable` would write back the first wrapper instead of the pipeline's own call.
    setattr(self, PYC_STR("enabled"), py::bool_(false));
    return py::none();
  });
  cls.def("enable", "(self) -> None", [](Call& c) {
    py::handle self = c.self();
    if (pyclass::truthy(getattr(self, PYC_STR("enabled")))) return py::none();
    pyclass::call_method(self, PYC_STR("wrap_pipe"), {getattr(self, PYC_STR("pipe"))});
    setattr(self, PYC_STR("enabled"), py::bool_(true));
    return py::none();
  });
  cls.def("disable", "(self) -> None", [](Call& c) {
    py::handle self = c.self();
    py::object pipe_call = getattr(self, PYC_STR("pipe_call"));
    if (!pipe_call.is_none()) {
      setattr(getattr(self, PYC_STR("pipe")), PYC_STR("__call__"), pipe_call);
      setattr(self, PYC_STR("enabled"), py::bool_(false));
    }
    return py::none();
  });
  cls.def("wrap_pipe", "(self, pipe: Any) -> None", [](Call& c) {
    py::handle self = c.self();
    py::handle pipe = c[0];
    py::object pipe_call = getattr(pipe, PYC_STR("__call__"));
    setattr(self, PYC_STR("pipe_call"), pipe_call);
    py::object parameters = getattr(module_global(PYC_STR("inspect")).attr("signature")(pipe_call),
                                    PYC_STR("parameters"));
    py::object default_length =
        getattr(pyclass::item(parameters, PYC_STR("max_sequence_length")), PYC_STR("default"));
    py::object wrapper = pyclass::make_function(
        "PaddingPruningHelper.wrap_pipe.<locals>.wrapped_call", kModuleName,
        "(*args, **kwargs)", wrapped_call, py::make_tuple(pipe_call, self, default_length));
    module_global(PYC_STR("update_wrapper"))(wrapper, pipe_call);
    setattr(pipe, PYC_STR("__call__"), wrapper);
    return py::none();
  });
  cls.def("_extract_prompts", "(self, args: Any, kwargs: Any) -> List[str]",
          [](Call& c) -> py::object { return extract_prompts(c[0], c[1]); });
  cls.finish();
}

}  // namespace

PYCLASS_MODULE(padding_pruning, m) {
  m.attr("inspect") = py::module_::import("inspect");
  pyclass::import_into(m, "functools", {"update_wrapper"});
  pyclass::import_into(m, "typing", {"Any", "List"});
  pyclass::import_into(m, "ConfigSpace", {"OrdinalHyperparameter"});
  pyclass::import_into(m, "ostrel.algorithms.pruning", {"OstrelPruner"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.model_checks", {"is_diffusers_model"});
  pyclass::import_into(m, "ostrel.engine.save", {"SAVE_FUNCTIONS"});
  declare_pruner(m);
  declare_helper(m);
}
