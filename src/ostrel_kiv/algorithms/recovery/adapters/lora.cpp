// LoraAdapter: wraps a frozen model in LoRA layers, reproducibly under a seed.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

// `OrdinalHyperparameter(name, sequence=..., default_value=..., meta=...)`
py::object ordinal(const Call& c, const char* name, py::list sequence, py::handle default_value,
                   const char* desc) {
  // Only the sequence, default and description vary between the ordinal hyperparameters, so this
  // helper builds each of them from its keyword arguments.
  py::dict kwargs;
  kwargs["sequence"] = sequence;
  kwargs["default_value"] = default_value;
  kwargs["meta"] = pyclass::desc_meta(desc);
  return pyclass::call(c.global(PYC_STR("OrdinalHyperparameter")), py::make_tuple(name), kwargs);
}

}  // namespace

PYCLASS_MODULE(lora, m) {
  pyclass::import_into(m, "typing", {"Any"});
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter"});
  pyclass::import_into(m, "diffusers.models",
                       {"FluxTransformer2DModel", "SanaTransformer2DModel", "UNet2DConditionModel"});
  pyclass::import_into(m, "peft", {"LoraConfig", "PeftMixedModel", "PeftModel", "get_peft_model"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.model_checks", {"is_causal_lm"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "pytorch_lightning", {"seed_everything"});
  pyclass::import_into(m, "pytorch_lightning.utilities.seed", {"isolate_rng"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.adapters", {"OstrelAdapter"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.utils", {"get_device", "get_dtype"});

  // Module-level so that activate can call it through its global name, taking the same positional
  // and keyword arguments as get_peft_model plus an optional seed.
  pyclass::def_function(
      m, "_get_peft_model_with_seed", "(*args, seed: int = None, **kwargs)",
      [](Call& c) -> py::object {
        py::tuple args = c.args();
        py::dict kwargs = c.kwargs();
        // Index 1 is the seed, the keyword-only argument after *args.
        py::object seed = c.get(1);
        // Without a seed the new weights come from the caller's current random state, and that
        // state is advanced.
        if (seed.is_none()) return pyclass::call(c.global(PYC_STR("get_peft_model")), args, kwargs);
        // A derived seed (a configured seed plus a number made from a name) can leave the
        // range the random generators take, [0, 2**32): it is folded back into that range as
        // Python's `seed % 2**32` does, so every int seeds reproducibly.
        py::object range = pyclass::steal(PyLong_FromUnsignedLongLong(1ULL << 32));
        // Examples: a seed of -1 becomes 4294967295 and 2**32 + 5 becomes 5, because Python's
        // remainder by a positive number is never negative; seeds already in range are passed
        // unchanged.
        if (pyclass::int_sign(seed) < 0 || pyclass::compare(seed, range, Py_GE)) {
          seed = pyclass::steal(PyNumber_Remainder(seed.ptr(), range.ptr()));
        }
        // The new weights depend on the seed alone, and the caller's random streams are the
        // same afterwards.
        return pyclass::with(c.global(PYC_STR("isolate_rng"))(), [&](py::handle) {
          // verbose=False keeps seed_everything from logging on every call.
          c.global(PYC_STR("seed_everything"))(seed, py::arg("verbose") = false);
          return pyclass::call(c.global(PYC_STR("get_peft_model")), args, kwargs);
        });
      },
      "Wrap a model with peft, drawing the new weights under `seed` when one is given.");

  pyclass::ClassBuilder cls(m, "LoraAdapter", py::make_tuple(m.attr("OstrelAdapter")));
  cls.doc("Adapter for LoRA finetuning.");
  cls.attr("adapter_prefix", py::str("lora"));

  cls.def_classmethod(
      "get_hyperparameters", "(cls, task_name: str, **override_defaults) -> list",
      [](Call& c) {
        py::object task_name = c.get(0);
        py::dict defaults;
        // The comparison is done once and reused, because text_to_text later also picks which kind
        // of hyperparameter target_modules and dropout become.
        bool text_to_text = pyclass::compare(task_name, py::str("text_to_text"), Py_EQ);
        if (text_to_text) {
          defaults["r"] = 8;
          defaults["alpha_r_ratio"] = 2.0;
          defaults["target_modules"] = py::none();
          defaults["dropout"] = 0.05;
        } else if (pyclass::compare(task_name, py::str("text_to_image"), Py_EQ)) {
          defaults["r"] = 4;
          defaults["alpha_r_ratio"] = 1.0;
          defaults["target_modules"] = py::none();
          defaults["dropout"] = 0.0;
        } else {
          // Any other task raises a ValueError here, before any hyperparameter is built.
          pyclass::value_error("Task '" + pyclass::str(task_name) +
                               "' is not yet supported for LoRA recovery.");
        }
        // Keyword overrides replace the task defaults by name, so
        // get_hyperparameters("text_to_image", r=16) keeps 1.0, None and 0.0 but uses 16 as the
        // rank default.
        defaults.attr("update")(c.kwargs());

        py::list sequence_r;
        // The rank is chosen from powers of two between 4 and 128, and alpha is set through a
        // ratio to the rank rather than as a value of its own.
        for (int r : {4, 8, 16, 32, 64, 128}) sequence_r.append(r);
        py::list sequence_ratio;
        for (double ratio : {0.5, 1.0, 2.0}) sequence_ratio.append(ratio);

        py::list hyperparameters;
        hyperparameters.append(
            ordinal(c, "r", sequence_r, defaults["r"], "Rank of the LoRA layers."));
        hyperparameters.append(ordinal(c, "alpha_r_ratio", sequence_ratio,
                                       defaults["alpha_r_ratio"],
                                       "Alpha/Rank ratio of the LoRA layers."));
        if (text_to_text) {
          py::dict kwargs;
          // For text-to-text, target_modules is a choice between None (the default list inferred
          // for the model) and "all-linear", which peft expands to every linear layer.
          kwargs["choices"] = py::list(py::make_tuple(py::none(), "all-linear"));
          kwargs["default_value"] = defaults["target_modules"];
          kwargs["meta"] = pyclass::desc_meta("Target modules for the LoRA layers.");
          hyperparameters.append(pyclass::call(c.global(PYC_STR("CategoricalHyperparameter")),
                                               py::make_tuple("target_modules"), kwargs));
          py::dict dropout_kwargs;
          dropout_kwargs["meta"] =
              pyclass::desc_meta("Dropout rate of the LoRA layers during training.");
          hyperparameters.append(pyclass::call(c.global(PYC_STR("Constant")),
                                               py::make_tuple("dropout", defaults["dropout"]),
                                               dropout_kwargs));
        } else {
          // For text-to-image, both target_modules and dropout are fixed Constants taken from the
          // defaults or their overrides.
          hyperparameters.append(
              c.global(PYC_STR("Constant"))("target_modules", defaults["target_modules"]));
          hyperparameters.append(c.global(PYC_STR("Constant"))("dropout", defaults["dropout"]));
        }
        return hyperparameters;
      });

  cls.def_classmethod(
      "activate", "(cls, model, krell_config, seed: int = None)", [](Call& c) {
        py::handle cls_obj = c.self();
        py::object model = c.get(0);
        py::object config = c.get(1);
        py::object seed = c.get(2);

        // What was trainable before the wrapping (what the in-place adapters switched on):
        // the wrapping may switch it off.
        py::list trainable_before;
        for (py::handle param : model.attr("parameters")()) {
          // The same parameter objects are kept rather than their names, because after wrapping
          // the names gain peft prefixes.
          if (pyclass::truthy(param.attr("requires_grad"))) trainable_before.append(param);
        }
        // The base device and dtype are recorded before wrapping so the new LoRA weights can be
        // moved to match them afterwards.
        py::object base_device = c.global(PYC_STR("get_device"))(model);
        py::object base_dtype = c.global(PYC_STR("get_dtype"))(model);

        py::object target_modules = pyclass::item(config, py::str("target_modules"));
        // A configured None means inferring the default list, which may itself still be None and
        // leave the choice to peft.
        if (target_modules.is_none()) {
          target_modules = cls_obj.attr("get_default_target_modules")(model);
        }
        py::object r = pyclass::item(config, py::str("r"));
        py::object ratio = pyclass::item(config, py::str("alpha_r_ratio"));
        py::object alpha = pyclass::steal(PyNumber_Multiply(
            ratio.ptr(), pyclass::item(config, py::str("r")).ptr()));
        // Alpha is int(ratio * r), truncated: r=8 with ratio 2.0 gives 16, and r=4 with ratio 0.5
        // gives 2.
        alpha = pyclass::steal(PyNumber_Long(alpha.ptr()));
        py::object dropout =
            pyclass::steal(PyNumber_Float(pyclass::item(config, py::str("dropout")).ptr()));
        py::dict lora_kwargs;
        lora_kwargs["r"] = r;
        lora_kwargs["lora_alpha"] = alpha;
        lora_kwargs["lora_dropout"] = dropout;
        lora_kwargs["target_modules"] = target_modules;
        // bias="none" means LoRA adds no trainable biases of its own; biases switched on earlier
        // are restored below instead.
        lora_kwargs["bias"] = py::str("none");
        py::object lora_config =
            pyclass::call(c.global(PYC_STR("LoraConfig")), py::tuple(), lora_kwargs);

        // The seed is passed by keyword, so it never reaches get_peft_model.
        model = c.global(PYC_STR("_get_peft_model_with_seed"))(model, lora_config,
                                                                py::arg("seed") = seed);
        // Newly created LoRA weights may not share the base model's device or dtype; this moves
        // the whole wrapped model to both.
        model.attr("to")(py::arg("device") = base_device, py::arg("dtype") = base_dtype);

        py::object num_lora_params = py::int_(0);
        py::str lora("lora");
        for (py::handle named : model.attr("named_parameters")()) {
          std::vector<py::object> pair = pyclass::unpack(named, 2);  // for name, param in ...
          // Only trainable parameters whose name contains "lora" are counted, and the count runs
          // before the loop below, so parameters restored there are not included unless their name
          // also matches.
          if (!pyclass::contains(pair[0], lora)) continue;
          if (!pyclass::truthy(pair[1].attr("requires_grad"))) continue;
          num_lora_params = num_lora_params + pyclass::call_method(pair[1], PYC_STR("numel"));
        }
        // Wrapping leaves only the LoRA weights trainable; this turns requires_grad back on for
        // every parameter that was trainable before.
        for (py::handle param : trainable_before) {
          pyclass::setattr(param, PYC_STR("requires_grad"), py::bool_(true));
        }
        // The skipped count is always 0 for LoRA.
        return py::make_tuple(model, num_lora_params, 0);
      });

  cls.def_staticmethod("get_default_target_modules", "(model)", [](Call& c) -> py::object {
    py::object model = c.get(0);
    // For a causal LM, None is returned so that peft's own defaults for that architecture apply.
    if (pyclass::truthy(c.global(PYC_STR("is_causal_lm"))(model))) return py::none();
    auto is = [&](const char* name) {
      // The class is looked up among the module globals by name, and a failing isinstance check is
      // raised as a Python error.
      int r = PyObject_IsInstance(model.ptr(), c.global(pyclass::text(name)).ptr());
      if (r < 0) throw py::error_already_set();
      return r != 0;
    };
    // Classes are tested in this order; the first match decides, and each returns its own list of
    // attention, and for Flux also feed-forward, submodule names.
    if (is("UNet2DConditionModel")) return pyclass::str_list({"to_k", "to_q", "to_v", "to_out.0"});
    if (is("SanaTransformer2DModel")) return pyclass::str_list({"to_k", "to_q", "to_v"});
    if (is("FluxTransformer2DModel")) {
      return pyclass::str_list({"attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0",
                                "attn.add_k_proj", "attn.add_q_proj", "attn.add_v_proj",
                                "attn.to_add_out", "ff.net.0.proj", "ff.net.2",
                                "ff_context.net.0.proj", "ff_context.net.2"});
    }
    // For an unrecognised model this only warns and returns None, so LoraConfig gets no target
    // modules and peft decides.
    c.global(PYC_STR("ostrel_logger")).attr("warning")(
        "Could not infer the target modules in the pipeline, falling back to peft-defined "
        "defaults if peft recognizes the model architecture.");
    return py::none();
  });
  cls.finish();
}
