// The PERP recoverers: freeze a compressed model, let a fixed sequence of adapters make a small set
// of parameters trainable again (norms, biases, a head, LoRA layers) and finetune them with the
// finetuner of the task.
//
// The adapters and finetuners, with the training libraries behind them, are imported only when
// `import_algorithm_packages` is called, never when this module is loaded.
#include <cstdint>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::steal;

namespace {

// The exclusive upper bound passed to torch.randint, so a drawn seed is at most kSeedBound - 1.
constexpr std::int64_t kSeedBound = 4294967295LL;

// A global of the running function's module, read now (tests and users may rebind it).
py::object global(const char* name) { return pyclass::module_global(pyclass::text(name)); }
py::object attr(py::handle obj, py::handle name) { return pyclass::getattr(obj, name); }

using pyclass::equals;
using pyclass::format;

// The message may hold a caller's strings (an adapter's prefix), lone surrogates included.
void log(const char* level, const std::string& message) {
  // The logger is looked up at each call, and its method named by `level` is called: "warning"
  // calls `ostrel_logger.warning(message)`.
  attr(global("ostrel_logger"), pyclass::text(level))(pyclass::text(message));
}

[[noreturn]] void unsupported_task(py::handle task_name) {
  // Raises ValueError and never returns, so callers such as `model_check_fn` may end right after
  // calling it.
  pyclass::value_error("Task name " + pyclass::str(task_name) +
                       " is not supported for PERP recovery.");
}

// `from <module> import <name>`, with Python's ImportError for a missing name.
py::object from_import(const char* module, const char* name) {
  py::object mod = py::module_::import(module);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (!value) {
    // An error other than a missing attribute propagates unchanged. Import failures of the module
    // itself already propagated from the import above.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // The AttributeError is swapped for an ImportError worded as Python's own `from ... import`
    // words it.
    PyErr_SetString(PyExc_ImportError, (std::string("cannot import name '") + name + "' from '" +
                                        module + "'")
                                           .c_str());
    throw py::error_already_set();
  }
  // `PyObject_GetAttrString` returned a new reference, which `steal` takes over without adding
  // one.
  return steal(value);
}

using pyclass::unpack;  // `a, b, ... = value`, with Python's errors

// ---- PERPRecoverer -------------------------------------------------------------------------

py::object perp_init(Call& c) {
  py::handle self = c.self();
  py::handle task_name = c[0];
  py::handle use_lora = c[1];
  py::handle use_in_place = c[2];
  pyclass::setattr(self, PYC_STR("task_name"), task_name);
  // True only for the task "text_to_text". The task subclasses also set `tokenizer_required` on
  // the class, and this instance attribute shadows it.
  pyclass::setattr(self, PYC_STR("tokenizer_required"),
                   py::bool_(equals(task_name, "text_to_text")));
  const bool lora = pyclass::truthy(use_lora);
  const bool in_place = pyclass::truthy(use_in_place);
  // At least one adapter group must be enabled. The check runs after `task_name` and
  // `tokenizer_required` are already set on the instance.
  if (!lora && !in_place) {
    pyclass::value_error(
        "Arguments use_lora and use_in_place cannot both be False, please use one of the two.");
  }
  pyclass::setattr(self, PYC_STR("use_lora"), use_lora);
  pyclass::setattr(self, PYC_STR("use_in_place"), use_in_place);
  // Adapter names in activation order: Norm, Bias, Head (text_to_text only), then Lora. For
  // example, text_to_image with both flags set gives ["NormAdapter", "BiasAdapter",
  // "LoraAdapter"].
  py::list adapters;
  if (in_place) {
    adapters.append("NormAdapter");
    adapters.append("BiasAdapter");
    if (equals(task_name, "text_to_text")) adapters.append("HeadAdapter");
  }
  if (lora) adapters.append("LoraAdapter");
  pyclass::setattr(self, PYC_STR("adapters"), adapters);
  // The base `__init__` runs last, so anything it reads from the instance is already set.
  pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))();
  return py::none();
}

py::object import_algorithm_packages(Call& c) {
  py::handle self = c.self();
  // All four adapters are imported whatever `adapters` holds, so an import failure of an unused
  // adapter still raises.
  py::object bias = from_import("ostrel_kiv.algorithms.recovery.adapters.bias", "BiasAdapter");
  py::object head = from_import("ostrel_kiv.algorithms.recovery.adapters.head", "HeadAdapter");
  py::object lora = from_import("ostrel_kiv.algorithms.recovery.adapters.lora", "LoraAdapter");
  py::object norm = from_import("ostrel_kiv.algorithms.recovery.adapters.norm", "NormAdapter");
  py::object task_name = attr(self, PYC_STR("task_name"));
  py::object finetuner;
  if (equals(task_name, "text_to_image")) {
    finetuner = from_import("ostrel_kiv.algorithms.recovery.finetuners.text_to_image_finetuner",
                            "TextToImageFinetuner");
  } else if (equals(task_name, "text_to_text")) {
    finetuner = from_import("ostrel_kiv.algorithms.recovery.finetuners.text_to_text_finetuner",
                            "TextToTextFinetuner");
  } else {
    // An unknown task raises ValueError only after the four adapter imports have succeeded.
    unsupported_task(task_name);
  }
  // The adapter keys match the names stored in `adapters`, which `adapter_classes` looks up.
  // "Finetuner" holds the task's finetuner class.
  py::dict packages;
  packages["BiasAdapter"] = bias;
  packages["HeadAdapter"] = head;
  packages["LoraAdapter"] = lora;
  packages["NormAdapter"] = norm;
  packages["Finetuner"] = finetuner;
  return packages;
}

// The adapter classes named in `adapters`, in order, from the imported packages.
std::vector<py::object> adapter_classes(py::handle self, py::handle packages) {
  std::vector<py::object> classes;
  for (py::handle name : attr(self, PYC_STR("adapters"))) {
    // A name with no entry in `packages` raises KeyError.
    classes.push_back(pyclass::item(packages, name));
  }
  return classes;
}

py::object get_hyperparameters(Call& c) {
  py::handle self = c.self();
  py::object packages = pyclass::call_method(self, PYC_STR("import_algorithm_packages"));
  py::object task_name = attr(self, PYC_STR("task_name"));
  py::list hyperparameters;
  for (const py::object& adapter : adapter_classes(self, packages)) {
    // Each adapter hyperparameter is renamed in place with the adapter's prefix: prefix "lora" and
    // name "rank" give "lora_rank". `apply` reads them back through a `KrellConfigPrefixWrapper`
    // built with the same "<prefix>_" string.
    std::string prefix = pyclass::str(attr(adapter, PYC_STR("adapter_prefix"))) + "_";
    for (py::handle hp : pyclass::call_method(adapter, PYC_STR("get_hyperparameters"), {task_name})) {
      pyclass::setattr(hp, PYC_STR("name"),
                       pyclass::text(prefix + pyclass::str(attr(hp, PYC_STR("name")))));
      hyperparameters.append(hp);
    }
  }
  py::object finetuner = pyclass::item(packages, py::str("Finetuner"));
  // Finetuner hyperparameters are added without a prefix, after all adapter ones.
  for (py::handle hp : pyclass::call_method(finetuner, PYC_STR("get_hyperparameters"))) {
    hyperparameters.append(hp);
  }
  // The default seed is drawn from torch's global generator at each call, so repeated calls give
  // different seeds unless torch was seeded.
  py::object drawn = attr(global("torch"), PYC_STR("randint"))(0, kSeedBound, py::make_tuple(1));
  py::object seed = pyclass::call_method(drawn, PYC_STR("item"));
  hyperparameters.append(global("Constant")(
      "seed", seed, py::arg("meta") = pyclass::desc_meta("Random seed used for reproducibility.")));
  return hyperparameters;
}

py::object model_check_fn(Call& c) {
  py::handle self = c.self();
  py::handle model = c[0];
  py::object task_name = attr(self, PYC_STR("task_name"));
  if (equals(task_name, "text_to_image")) {
    py::object result;
    // Checks run in this order and the first truthy result is returned. If none is truthy, the
    // falsy result of `is_flux_pipeline` is returned.
    for (const char* check : {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline",
                              "is_flux_pipeline"}) {
      result = global(check)(model);
      if (pyclass::truthy(result)) return result;
    }
    return result;
  }
  if (equals(task_name, "text_to_text")) return global("is_causal_lm")(model);
  unsupported_task(task_name);
}

py::object apply(Call& c) {
  py::handle self = c.self();
  py::object model = py::reinterpret_borrow<py::object>(c[0]);
  py::handle krell_config = c[1];
  py::object task_name = attr(self, PYC_STR("task_name"));
  const bool text_to_image = equals(task_name, "text_to_image");

  // 1: the module to recover
  py::object model_recovery, denoiser_attr_name;
  if (text_to_image) {
    // `get_denoiser_attr` yields (module, attribute name). A None module ends recovery before
    // anything is frozen, returning the model untouched.
    std::vector<py::object> found = unpack(global("get_denoiser_attr")(model), 2);
    model_recovery = found[0];
    denoiser_attr_name = found[1];
    if (model_recovery.is_none()) {
      log("error", "Could not infer the denoiser attribute in the pipeline, skipping recovery.");
      return model;
    }
  } else {
    model_recovery = model;
  }

  // 2-4
  global("freeze_parameters")(model);
  pyclass::call_method(model_recovery, PYC_STR("train"));
  py::object device = attr(krell_config, PYC_STR("device"));
  // `device` may be a plain string or an object carrying a `type` attribute, as a torch.device
  // does. Both spellings of CPU only trigger a warning.
  if (equals(device, "cpu") ||
      (pyclass::has_attr(device, PYC_STR("type")) && equals(attr(device, PYC_STR("type")), "cpu"))) {
    log("warning", "Model is on CPU, this is not recommended for recovery as it may take a long "
                   "time.");
  }

  // 5-6: the adapters, in order, each with its own view and seed
  py::object packages = pyclass::call_method(self, PYC_STR("import_algorithm_packages"));
  py::list prefixes_used;
  for (const py::object& adapter : adapter_classes(self, packages)) {
    py::object adapter_prefix = attr(adapter, PYC_STR("adapter_prefix"));
    py::object view = global("KrellConfigPrefixWrapper")(
        krell_config, pyclass::text(pyclass::str(adapter_prefix) + "_"));
    // Each adapter's seed is the config seed plus `str_to_int` of its prefix. Adapters therefore
    // draw differently from one config seed, and reproducibly across runs.
    py::object seed = steal(PyNumber_Add(pyclass::item(krell_config, py::str("seed")).ptr(),
                                         global("str_to_int")(adapter_prefix).ptr()));
    // `activate` returns (module, activated count, skipped count). The returned module replaces
    // `model_recovery`, so each later adapter, and the finetuning, works on the module the
    // previous adapter returned.
    std::vector<py::object> activated = unpack(
        attr(adapter, PYC_STR("activate"))(model_recovery, view, py::arg("seed") = seed), 3);
    model_recovery = activated[0];
    py::object num_activ_param = activated[1];
    py::object num_skip_param = activated[2];
    // A skip count above zero is checked first and only warns. Only the last branch records the
    // prefix, so the summary lists adapters that activated parameters without skipping any.
    if (pyclass::compare(num_skip_param, py::int_(0), Py_GT)) {
      log("warning", "Skipped " + format(num_skip_param, ".2e") + " " + pyclass::str(adapter_prefix) +
                         " parameters that were not trainable due to quantization.");
    } else if (pyclass::compare(num_activ_param, py::int_(0), Py_EQ)) {
      log("info", "No trainable " + pyclass::str(adapter_prefix) +
                      " parameters found: skipping adapter.");
    } else {
      prefixes_used.append(adapter_prefix);
    }
  }

  // 7-8
  pyclass::call_method_kw(model_recovery, PYC_STR("to"), PYC_KWNAMES("device"), {device});
  py::object num_trainable_params = py::int_(0);
  // Sums `numel` over the whole model's trainable parameters: tensors of 4096 and 64 elements give
  // 4160. An int_ is used so the count is not limited to C++ integer width.
  for (py::handle param : global("get_trainable_parameters")(model)) {
    num_trainable_params = steal(PyNumber_Add(
        num_trainable_params.ptr(), pyclass::call_method(param, PYC_STR("numel")).ptr()));
  }
  if (pyclass::compare(num_trainable_params, py::int_(0), Py_EQ)) {
    log("error", "No trainable parameters were activated, skipping recovery.");
    // Nothing will be trained: the module goes back to evaluation mode, so that dropout and
    // normalization layers do not stay in training mode for inference.
    pyclass::call_method(model_recovery, PYC_STR("eval"));
    return model;
  }

  // 9
  py::object joined = attr(py::str(" + "), PYC_STR("join"))(prefixes_used);
  log("info", "Recovering with PERP: " + pyclass::str(joined) + ", totaling " +
                  format(num_trainable_params, ".2e") + " parameters.");

  // 10-11: hand the adapted module to the model, then finetune
  if (text_to_image) {
    // The adapted denoiser is put back on the pipeline under its own attribute name, so the
    // finetuner trains it.
    if (PyObject_SetAttr(model.ptr(), denoiser_attr_name.ptr(), model_recovery.ptr()) != 0) {
      throw py::error_already_set();
    }
  } else {
    model = model_recovery;
  }
  py::object finetuner = pyclass::item(packages, py::str("Finetuner"));
  py::object seed = pyclass::item(krell_config, py::str("seed"));
  // The finetuner's return value becomes the model used afterwards. It receives the config seed
  // itself, not the per-adapter seeds.
  model = pyclass::call_method(finetuner, PYC_STR("finetune"),
                               {model, krell_config, seed, attr(self, PYC_STR("algorithm_name"))});

  // 12-13: evaluation mode, everything frozen, the LoRA wrapper taken off (its layers stay)
  pyclass::call_method(model_recovery, PYC_STR("eval"));
  // Freezing `model_recovery` leaves no parameter of the recovered module trainable in the
  // returned model.
  global("freeze_parameters")(model_recovery);
  if (pyclass::truthy(attr(self, PYC_STR("use_lora")))) {
    if (text_to_image) {
      // The wrapper is read from the model that `finetune` returned, under the attribute name
      // found in step 1.
      py::object wrapper = attr(model, denoiser_attr_name);
      py::object unwrapped = attr(attr(wrapper, PYC_STR("base_model")), PYC_STR("model"));
      if (PyObject_SetAttr(model.ptr(), denoiser_attr_name.ptr(), unwrapped.ptr()) != 0) {
        throw py::error_already_set();
      }
    } else {
      // For text-to-text the returned model is the unwrapped inner module itself.
      model = attr(attr(model, PYC_STR("base_model")), PYC_STR("model"));
    }
  }
  return model;
}

// ---- the variants --------------------------------------------------------------------------

py::dict compatibility(bool text_to_image) {
  py::dict groups;
  // Text-to-image also lists cachers. Both tasks list the same compilers but different quantizers.
  if (text_to_image) {
    groups["quantizer"] = py::make_tuple("quanto", "torch_dynamic", "diffusers_int8");
    groups["cacher"] = py::make_tuple("deepcache", "flux_caching");
  } else {
    groups["quantizer"] = py::make_tuple("half", "quanto", "torch_dynamic", "llm_int8");
  }
  groups["compiler"] = py::make_tuple("torch_compile", "x_fast");
  py::dict out;
  // Each tuple is turned into a fresh list, so every class built from this dict gets lists of its
  // own.
  for (auto item : groups) out[item.first] = py::list(py::reinterpret_borrow<py::object>(item.second));
  return out;
}

}  // namespace

PYCLASS_MODULE(perp, m) {
  // Stored on the module so `global("torch")` finds it when a method runs.
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "ConfigSpace", {"Constant"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.model_checks",
                       {"is_causal_lm", "is_flux_pipeline", "is_sana_pipeline", "is_sd_pipeline",
                        "is_sdxl_pipeline"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery", {"OstrelRecoverer"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.adapters.utils", {"freeze_parameters"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners", {"OstrelFinetuner"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners.diffusers.utils",
                       {"get_denoiser_attr"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.utils",
                       {"get_trainable_parameters", "str_to_int"});

  py::dict references;
  references["GitHub"] = "https://github.com/huggingface/peft";
  references["Paper"] = "https://arxiv.org/pdf/2312.15230";

  // The base class accepts any task name from its caller. Its `runs_on` of cpu and cuda is
  // inherited by the text-to-text classes.
  py::object perp =
      pyclass::ClassBuilder(m, "PERPRecoverer", py::make_tuple(m.attr("OstrelRecoverer")))
          .doc("General purpose PERP recoverer using norm, head and bias finetuning and "
               "optionally LoRA adapters.")
          .attr("references", references)
          .attr("processor_required", py::bool_(false))
          .attr("dataset_required", py::bool_(true))
          .attr("runs_on", pyclass::str_list({"cpu", "cuda"}))
          .def("__init__", "(self, task_name: str, use_lora, use_in_place) -> None", perp_init)
          .def("get_hyperparameters", "(self) -> list", get_hyperparameters)
          .def("model_check_fn", "(self, model)", model_check_fn)
          .def("_apply", "(self, model, krell_config)", apply)
          .def("import_algorithm_packages", "(self) -> dict", import_algorithm_packages)
          .finish();

  // Builds a subclass of the PERP recoverer whose `__init__` fixes `task_name` and forwards the
  // two flags, which both default to True.
  auto task_class = [&](const char* name, const char* algorithm_name, const char* task,
                        bool tokenizer, py::object runs_on, const char* doc) {
    std::string task_name = task;
    pyclass::ClassBuilder builder(m, name, py::make_tuple(perp));
    builder.doc(doc)
        .attr("algorithm_name", py::str(algorithm_name))
        .attr("tokenizer_required", py::bool_(tokenizer));
    // The text-to-text classes keep the base's `runs_on`.
    if (!runs_on.is_none()) builder.attr("runs_on", runs_on);
    return builder.attr("compatible_algorithms", compatibility(task_name == "text_to_image"))
        .def("__init__", "(self, use_lora=True, use_in_place=True) -> None",
             [task_name](Call& c) {
               // Passed by keyword, so the base `__init__` receives `task_name`, `use_lora` and
               // `use_in_place` by name.
               pyclass::super_attr(c.defining_class(), c.self(), PYC_STR("__init__"))(
                   py::arg("task_name") = task_name, py::arg("use_lora") = c[0],
                   py::arg("use_in_place") = c[1]);
               return py::none();
             })
        .finish();
  };
  py::object text_to_image = task_class(
      "TextToImagePERPRecoverer", "text_to_image_perp", "text_to_image", false,
      pyclass::str_list({"cuda"}),
      "PERP recoverer for text-to-image models.\n\nFinetunes the norms and biases of the "
      "denoiser and LoRA adapters added to it.");
  py::object text_to_text = task_class(
      "TextToTextPERPRecoverer", "text_to_text_perp", "text_to_text", true, py::none(),
      "PERP recoverer for text-to-text models.\n\nFinetunes the norms, biases and head of "
      "the model and LoRA adapters added to it.");

  // Builds a subclass of `base` whose `__init__` takes no arguments and passes only
  // `keyword=False`. The other flag keeps the parent's default of True.
  auto variant = [&](const char* name, const char* algorithm_name, py::handle base,
                     const char* keyword, const char* doc) {
    std::string key = keyword;
    pyclass::ClassBuilder(m, name, py::make_tuple(base))
        .doc(doc)
        .attr("algorithm_name", py::str(algorithm_name))
        .def("__init__", "(self) -> None",
             [key](Call& c) {
               py::dict kw;
               // The flag is passed under its name at call time, through a dict because the key is
               // chosen per class.
               kw[py::str(key)] = false;
               pyclass::call(pyclass::super_attr(c.defining_class(), c.self(), PYC_STR("__init__")),
                             py::tuple(), kw);
               return py::none();
             })
        .finish();
  };
  variant("TextToImageInPlacePERPRecoverer", "text_to_image_inplace_perp", text_to_image,
          "use_lora",
          "PERP recoverer for text-to-image models, finetuning the denoiser's norms and biases in "
          "place, without LoRA adapters.");
  // Passes `use_in_place=False`, so `adapters` becomes ["LoraAdapter"] alone.
  variant("TextToImageLoRARecoverer", "text_to_image_lora", text_to_image, "use_in_place",
          "LoRA recoverer for text-to-image models: finetunes LoRA adapters added to "
          "the denoiser.");
  // Passes `use_lora=False`, so `adapters` becomes ["NormAdapter", "BiasAdapter", "HeadAdapter"].
  variant("TextToTextInPlacePERPRecoverer", "text_to_text_inplace_perp", text_to_text,
          "use_lora",
          "PERP recoverer for text-to-text models, finetuning norms, biases and the head in "
          "place, without LoRA adapters.");
  variant("TextToTextLoRARecoverer", "text_to_text_lora", text_to_text, "use_in_place",
          "LoRA recoverer for text-to-text models: finetunes LoRA adapters added to "
          "the model.");
}
