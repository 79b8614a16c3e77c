// TextToImageFinetuner: trains what the adapters left trainable in a diffusion pipeline's denoiser
// with PyTorch Lightning; DenoiserTL: the Lightning module around the pipeline.
//
// The trainer inspects its hooks as Python functions (their code objects and argument specs), so
// the hooks it calls are Python functions that pass their arguments straight on to the compiled
// bodies below; the helper methods the steps call are compiled functions.
#include <cstdint>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/pyfunction.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::steal;

namespace {

// `randint`'s upper bound is exclusive, so derived seeds lie in 0..4294967294.
constexpr std::int64_t kSeedBound = 4294967295LL;  // exclusive upper bound of derived seeds

// A global of the running function's module, read now (tests and users may rebind it).
py::object global(const char* name) { return pyclass::module_global(pyclass::text(name)); }

// A shorthand for `getattr`: it raises AttributeError when the attribute is missing.
py::object attr(py::handle obj, py::handle name) { return pyclass::getattr(obj, name); }

// `a, b = value`, with Python's errors for a wrong number of items.
std::pair<py::object, py::object> unpack2(py::handle value) {
  // Two items are required; one or three raise Python's own unpacking errors.
  std::vector<py::object> items = pyclass::unpack(value, 2);
  return {std::move(items[0]), std::move(items[1])};
}

// How Python names a callable in the errors of a call: "module.qualname()" (without the module
// for builtins), or the callable's str() when it has no qualified name (a partial object).
std::string function_str(py::handle fn) {
  py::object qualname = pyclass::attr_or(fn, PYC_STR("__qualname__"), py::handle());
  // Example: a partial object has no `__qualname__`, so its str() is used as it stands.
  if (!qualname) return pyclass::str(fn);
  py::object module = pyclass::attr_or(fn, PYC_STR("__module__"), py::handle());
  // A function `f` from module `m` gives "m.f()". Builtins, and callables whose module is None,
  // give just "f()".
  if (module && !module.is_none() && !pyclass::equals(module, "builtins")) {
    return pyclass::str(module) + "." + pyclass::str(qualname) + "()";
  }
  return pyclass::str(qualname) + "()";
}

// The texts may hold a caller's strings (the recoverer's name), lone surrogates included.
void info(const std::string& message) {
  attr(global("ostrel_logger"), PYC_STR("info"))(pyclass::text(message));
}
void warning(const std::string& message) {
  attr(global("ostrel_logger"), PYC_STR("warning"))(pyclass::text(message));
}

// One draw of torch.randint(0, 4294967295, (1,), generator=generator), as a host int.
py::object draw_seed(py::handle generator) {
  // The draw uses only the given generator, not the global stream, so the seed depends only on how
  // that generator was seeded and how often it has been drawn from.
  py::object torch = global("torch");
  py::dict kw;
  kw["generator"] = generator;
  py::object drawn = pyclass::call(attr(torch, PYC_STR("randint")),
                                   py::make_tuple(0, kSeedBound, py::make_tuple(1)), kw);
  // `.item()` turns the one-element tensor into a Python int.
  return pyclass::call_method(drawn, PYC_STR("item"));
}

void append(py::handle list, py::handle value) {
  if (PyList_Check(list.ptr())) {
    // Real lists take the C fast path; other objects need an `append` method of their own.
    if (PyList_Append(list.ptr(), value.ptr()) != 0) throw py::error_already_set();
  } else {
    pyclass::call_method(list, PYC_STR("append"), {value});
  }
}

// The batch size of a batch's images: their first dimension, as a host int.
py::object batch_size_of(py::handle images) {
  // Yields the shape entry as Python returns it, which is passed on to `sample_timesteps`.
  return pyclass::item(attr(images, PYC_STR("shape")), py::int_(0));
}

void move_secondary(py::handle self, py::handle device) {
  // The call forwards `device` to `utils.move_secondary_components` as given, with the pipeline as
  // the first argument.
  pyclass::call_method(global("utils"), PYC_STR("move_secondary_components"),
                       {attr(self, PYC_STR("pipeline")), device});
}

// ---- TextToImageFinetuner ------------------------------------------------------------------

py::object get_hyperparameters(Call& c) {
  py::object torch = global("torch");
  py::dict defaults;
  defaults["batch_size"] = 0;
  defaults["gradient_accumulation_steps"] = 1;
  defaults["num_epochs"] = 1.0;
  defaults["validate_every_n_epoch"] = 1.0;
  defaults["learning_rate"] = 1e-4;
  defaults["weight_decay"] = 0.01;
  defaults["report_to"] = "none";
  // The optimizer default is chosen on each call: AdamW8bit when CUDA is available at that moment,
  // otherwise AdamW.
  bool cuda = pyclass::truthy(attr(attr(torch, PYC_STR("cuda")), PYC_STR("is_available"))());
  defaults["optimizer"] = cuda ? "AdamW8bit" : "AdamW";
  py::dict overrides = c.kwargs();
  // Caller keywords replace defaults of the same name and add any new names.
  if (PyDict_Update(defaults.ptr(), overrides.ptr()) != 0) throw py::error_already_set();
  // `split_defaults` must return exactly two mappings. Only "report_to" and "optimizer" are read
  // from the string one.
  auto [string_defaults, numeric_defaults] = unpack2(global("split_defaults")(defaults));

  using pyclass::desc_meta;
  auto ranged = [&](const char* kind, const char* name, py::object lower, py::object upper,
                    const char* desc) {
    // Each ranged hyperparameter takes its default from the numeric defaults under its own name; a
    // missing name raises.
    return global(kind)(name, py::arg("lower") = lower, py::arg("upper") = upper,
                        py::arg("default_value") = pyclass::item(numeric_defaults, py::str(name)),
                        py::arg("meta") = desc_meta(desc));
  };
  py::list out;
  // A batch size of 0 is allowed. `finetune` then takes the configuration's `batch_size` attribute
  // rather than this entry.
  out.append(ranged("UniformIntegerHyperparameter", "batch_size", py::int_(0), py::int_(4096),
                    "Batch size for finetuning."));
  out.append(ranged("UniformIntegerHyperparameter", "gradient_accumulation_steps", py::int_(1),
                    py::int_(1024), "Number of gradient accumulation steps for finetuning."));
  out.append(ranged("UniformIntegerHyperparameter", "num_epochs", py::int_(0), py::int_(4096),
                    "Number of epochs for finetuning."));
  // Values below 1 make `finetune` validate within an epoch through `val_check_interval`.
  out.append(ranged("UniformFloatHyperparameter", "validate_every_n_epoch", py::float_(0.0),
                    py::float_(4096.0),
                    "Number of epochs between each round of validation and model checkpointing. "
                    "If the value is between 0 and 1, validation will be performed multiple "
                    "times per epoch, e.g. 1/8 will result in 8 validations per epoch."));
  out.append(ranged("UniformFloatHyperparameter", "learning_rate", py::float_(0.0),
                    py::float_(1.0), "Learning rate for finetuning."));
  // Weight decay and report_to are fixed values, not searched.
  out.append(global("Constant")("weight_decay",
                                pyclass::item(numeric_defaults, py::str("weight_decay"))));
  out.append(global("Constant")("report_to", pyclass::item(string_defaults, py::str("report_to"))));
  out.append(global("Boolean")("use_cpu_offloading", py::arg("default") = false,
                               py::arg("meta") = desc_meta("Whether to use CPU offloading for finetuning.")));
  // The choices are fixed. Only the default follows the defaults and their overrides.
  out.append(global("CategoricalHyperparameter")(
      "optimizer", py::arg("choices") = py::list(py::make_tuple("AdamW8bit", "AdamW", "Adam")),
      py::arg("default_value") = pyclass::item(string_defaults, py::str("optimizer")),
      py::arg("meta") = desc_meta("Which optimizer to use for finetuning.")));
  return out;
}

py::object finetune(Call& c) {
  py::handle pipeline = c[0];
  py::handle krell_config = c[1];
  py::handle seed = c[2];
  py::handle recoverer = c[3];
  py::object torch = global("torch");

  // 1-2: the VAE's dtype and the device type
  py::object dtype = attr(attr(pipeline, PYC_STR("vae")), PYC_STR("dtype"));
  py::object device = attr(krell_config, PYC_STR("device"));
  // A string device is kept as it is. Otherwise the device's `type` is taken, so a
  // torch.device("cuda", 0) becomes "cuda".
  if (!PyUnicode_Check(device.ptr())) device = attr(device, PYC_STR("type"));

  // 3-4: the generator and the seed of validation and fitting
  py::object generator = attr(torch, PYC_STR("Generator"))();
  // The fit seed is drawn from the freshly seeded generator before the generator is handed to the
  // training loader.
  pyclass::call_method(generator, PYC_STR("manual_seed"), {seed});
  py::object fit_seed = draw_seed(generator);

  // 5: the batch size
  py::str batch_size_key("batch_size");
  py::object batch_size;
  // There are three cases. A positive entry with a locked batch size gives a warning and the
  // attribute; a positive entry otherwise is used as is; 0 or less falls back to the attribute.
  if (pyclass::compare(pyclass::item(krell_config, batch_size_key), py::int_(0), Py_GT) &&
      pyclass::truthy(pyclass::call_method(krell_config, PYC_STR("is_batch_size_locked")))) {
    warning("Batch size is locked by a previous krelling algorithm, ignoring user-specified batch "
            "size for finetuning.");
    batch_size = attr(krell_config, PYC_STR("batch_size"));
  } else if (pyclass::compare(pyclass::item(krell_config, batch_size_key), py::int_(0), Py_GT)) {
    batch_size = pyclass::item(krell_config, batch_size_key);
  } else {
    batch_size = attr(krell_config, PYC_STR("batch_size"));
  }
  // The result must be an int or None; anything else raises TypeError.
  pyclass::check_arg(batch_size, "batch_size", pyclass::Ann::Int, /*none_ok=*/true);

  // 6-7: the data loaders
  py::object train_dataloader = pyclass::call_method_kw(
      attr(krell_config, PYC_STR("data")), PYC_STR("train_dataloader"),
      PYC_KWNAMES("batch_size", "output_format", "generator"),
      {batch_size, py::str("normalized"), generator});
  py::object val_dataloader = pyclass::call_method_kw(
      attr(krell_config, PYC_STR("data")), PYC_STR("val_dataloader"),
      PYC_KWNAMES("batch_size", "output_format"), {batch_size, py::str("normalized")});

  // 8: the optimizer
  py::object optimizer_name = pyclass::item(krell_config, py::str("optimizer"));
  // The comparison is with the exact string "cuda".
  if (pyclass::equals(optimizer_name, "AdamW8bit") && !pyclass::equals(device, "cuda")) {
    warning("Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from "
            "torch.");
    optimizer_name = py::str("AdamW");
  }

  // 9-10
  pyclass::call_method(global("utils"), PYC_STR("check_resolution_mismatch"),
                       {pipeline, train_dataloader});
  py::object learning_rate = pyclass::item(krell_config, py::str("learning_rate"));
  py::object weight_decay = pyclass::item(krell_config, py::str("weight_decay"));
  // `use_cpu_offloading` is the sixth positional argument. The validation seed is left at
  // DenoiserTL's default.
  py::object trainable_denoiser =
      global("DenoiserTL")(pipeline, optimizer_name, learning_rate, weight_decay, recoverer,
                           pyclass::item(krell_config, py::str("use_cpu_offloading")));

  // 11: the checkpoint folder; an existing one is an error
  py::object os = global("os");
  py::object model_path = attr(attr(os, PYC_STR("path")), PYC_STR("join"))(
      attr(krell_config, PYC_STR("cache_dir")), "recovery");
  // `makedirs` is called without `exist_ok`, so it raises when the folder already exists.
  attr(os, PYC_STR("makedirs"))(model_path);

  // 12-14: the callbacks
  py::object early_stopping =
      global("EarlyStopping")(py::arg("monitor") = "validation_loss", py::arg("patience") = 3,
                              py::arg("mode") = "min", py::arg("check_finite") = true);
  // The checkpoint callback watches the same metric and keeps only the single best checkpoint, the
  // one with the lowest loss.
  py::object checkpoint_callback = global("ModelCheckpoint")(
      py::arg("monitor") = "validation_loss", py::arg("save_top_k") = 1, py::arg("mode") = "min",
      py::arg("every_n_epochs") = 1, py::arg("dirpath") = model_path,
      py::arg("filename") = "{recoverer}-{epoch:02d}-{validation_loss:.4f}");
  py::list callbacks;
  callbacks.append(early_stopping);
  callbacks.append(checkpoint_callback);

  // 15: the validation interval
  py::object every = pyclass::item(krell_config, py::str("validate_every_n_epoch"));
  py::object check_val_every_n_epoch, val_check_interval;
  // Example: 2.0 gives validation every 2 epochs, and 2.7 is truncated to 2. With 0.125,
  // validation runs every epoch with an interval of 0.125, which is 8 times per epoch.
  if (pyclass::compare(every, py::float_(1.0), Py_GE)) {
    check_val_every_n_epoch = steal(PyNumber_Long(every.ptr()));
    val_check_interval = py::none();
  } else {
    check_val_every_n_epoch = py::int_(1);
    val_check_interval = every;
  }

  // 16: the precision follows the VAE's dtype
  const char* precision = "32";
  // Half and bfloat16 VAEs train in "true" precision. Any other dtype keeps 32-bit.
  if (pyclass::compare(dtype, attr(torch, PYC_STR("float16")), Py_EQ)) {
    precision = "16-true";
  } else if (pyclass::compare(dtype, attr(torch, PYC_STR("bfloat16")), Py_EQ)) {
    precision = "bf16-true";
  }

  // 17: the trainer
  py::object num_epochs = pyclass::item(krell_config, py::str("num_epochs"));
  py::object accumulate = pyclass::item(krell_config, py::str("gradient_accumulation_steps"));
  // The trainer gets no logger, and gradients are clipped to a norm of 1.0.
  py::object trainer = attr(global("pl"), PYC_STR("Trainer"))(
      py::arg("accelerator") = device, py::arg("callbacks") = callbacks,
      py::arg("max_epochs") = num_epochs, py::arg("gradient_clip_val") = 1.0,
      py::arg("precision") = precision, py::arg("accumulate_grad_batches") = accumulate,
      py::arg("check_val_every_n_epoch") = check_val_every_n_epoch,
      py::arg("val_check_interval") = val_check_interval, py::arg("logger") = false);

  // 18: baseline validation, then fitting, without disturbing the caller's random streams
  pyclass::with(global("isolate_rng")(), [&](py::handle) {
    // `isolate_rng` restores the caller's random states on leaving. Seeding with `fit_seed` makes
    // validation and fitting repeat for the same `seed`.
    attr(global("pl"), PYC_STR("seed_everything"))(fit_seed, py::arg("workers") = true,
                                                   py::arg("verbose") = false);
    // A validation run comes first, giving the loss before any training. Its epoch-end hook logs
    // that loss and clears it.
    attr(trainer, PYC_STR("validate"))(trainable_denoiser, py::arg("dataloaders") = val_dataloader,
                                       py::arg("verbose") = false);
    attr(trainer, PYC_STR("fit"))(trainable_denoiser,
                                  py::arg("train_dataloaders") = train_dataloader,
                                  py::arg("val_dataloaders") = val_dataloader);
    return py::none();
  });

  // 19
  return pyclass::call_method(pipeline, PYC_STR("to"), {device});
}

// ---- DenoiserTL ----------------------------------------------------------------------------

py::object denoiser_init(Call& c) {
  py::handle self = c.self();
  py::handle pipeline = c[0];
  // Checks and conversions in parameter order, before anything is set; the rates convert as
  // Python's float() does.
  pyclass::check_arg(c[1], "optimizer_name", pyclass::Ann::Str);
  // The rates convert as float() does; for example, the string "1e-4" becomes 0.0001. Both
  // conversions happen before the parent's `__init__`.
  py::object learning_rate = steal(PyNumber_Float(c[2].ptr()));
  py::object weight_decay = steal(PyNumber_Float(c[3].ptr()));
  pyclass::check_arg(c[4], "recoverer", pyclass::Ann::Str);
  pyclass::check_arg(c[6], "validation_seed", pyclass::Ann::Int);
  // The parent's `__init__` runs before any attribute is set. torch's Module refuses to register a
  // submodule on an instance that has not been initialised.
  pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))();
  pyclass::setattr(self, PYC_STR("pipeline"), pipeline);
  pyclass::setattr(self, PYC_STR("optimizer_name"), c[1]);
  pyclass::setattr(self, PYC_STR("learning_rate"), learning_rate);
  pyclass::setattr(self, PYC_STR("weight_decay"), weight_decay);
  pyclass::setattr(self, PYC_STR("use_cpu_offloading"), c[5]);
  py::object generator = attr(global("torch"), PYC_STR("Generator"))();
  // `Generator.manual_seed` returns the generator itself, so the stored value is the seeded
  // generator.
  pyclass::setattr(self, PYC_STR("validation_generator"),
                   pyclass::call_method(generator, PYC_STR("manual_seed"), {c[6]}));
  // The seeds are filled lazily, one per validation batch index, by `validation_step`.
  pyclass::setattr(self, PYC_STR("validation_seeds"), py::list());

  py::object utils = global("utils");
  // `get_denoiser_attr` must return a pair; only the denoiser is kept.
  py::object denoiser =
      unpack2(pyclass::call_method(utils, PYC_STR("get_denoiser_attr"), {pipeline})).first;
  py::object module_class = attr(attr(global("torch"), PYC_STR("nn")), PYC_STR("Module"));
  // The denoiser must be a torch Module. None fails the same test and gets the same message.
  if (denoiser.is_none() || !py::isinstance(denoiser, module_class)) {
    pyclass::value_error("Could not find the denoiser in the pipeline.");
  }
  // Assigning a Module registers it as a submodule, so Lightning moves it to the device and sees
  // its parameters.
  pyclass::setattr(self, PYC_STR("denoiser"), denoiser);
  // The predictor, prompt settings and training scheduler are chosen once here, and the steps
  // reuse them.
  pyclass::setattr(self, PYC_STR("pack_and_predict"),
                   pyclass::call_method(global("pack_and_predict"),
                                        PYC_STR("get_pack_and_predict_fn"), {pipeline}));
  pyclass::setattr(self, PYC_STR("uses_prompt_2"),
                   pyclass::call_method(utils, PYC_STR("uses_prompt_2"), {pipeline}));
  pyclass::setattr(self, PYC_STR("encode_arguments"),
                   pyclass::call_method(utils, PYC_STR("get_encode_arguments"), {pipeline}));
  pyclass::setattr(self, PYC_STR("training_scheduler"),
                   pyclass::call_method(global("scheduler_interface"),
                                        PYC_STR("get_training_scheduler"),
                                        {attr(pipeline, PYC_STR("scheduler"))}));
  pyclass::setattr(self, PYC_STR("recoverer"), c[4]);
  // Both loss lists collect per-step losses and are emptied at each epoch end.
  pyclass::setattr(self, PYC_STR("val_losses"), py::list());
  pyclass::setattr(self, PYC_STR("train_losses"), py::list());
  return py::none();
}

py::object denoiser_forward(Call& c) {
  py::handle self = c.self();
  py::object predict = attr(self, PYC_STR("pack_and_predict"));
  // The predictor gets the pipeline followed by the three forward arguments, all positionally, in
  // the order of `kPredictorSignature`.
  return steal(PyObject_CallFunctionObjArgs(predict.ptr(), attr(self, PYC_STR("pipeline")).ptr(),
                                            c[0].ptr(), c[1].ptr(), c[2].ptr(), nullptr));
}

py::object prepare_latents_targets(Call& c) {
  py::handle self = c.self();
  py::handle images = c[0];
  py::handle timesteps = c[1];
  py::handle generator = c[2];
  py::object torch = global("torch");
  py::object vae = attr(attr(self, PYC_STR("pipeline")), PYC_STR("vae"));
  // The images are cast to the VAE's dtype before encoding.
  py::object converted = pyclass::call_method(images, PYC_STR("to"), {attr(vae, PYC_STR("dtype"))});
  py::object encoded = pyclass::call_method(vae, PYC_STR("encode"), {converted});
  py::object latents;
  if (pyclass::has_attr(encoded, PYC_STR("latent_dist"))) {
    // An encoder output with `latent_dist` is sampled, called without arguments; otherwise its
    // `latent` field is used directly.
    latents = pyclass::call_method(attr(encoded, PYC_STR("latent_dist")), PYC_STR("sample"));
  } else {
    latents = attr(encoded, PYC_STR("latent"));
  }
  // The VAE's convolutions may hand back latents in channels-last layout; a denoiser whose first
  // layers are frozen then crashes in the backward pass of its group norms (the input needs no
  // gradient). The standard layout leaves every value as it is.
  latents = pyclass::call_method(latents, PYC_STR("contiguous"));
  py::object config = attr(vae, PYC_STR("config"));
  if (pyclass::has_attr(config, PYC_STR("shift_factor"))) {
    py::object shift = attr(config, PYC_STR("shift_factor"));
    // The shift is subtracted before scaling. Example: shift 0.1 and scale 0.5 turn a latent value
    // of 1.1 into 0.5.
    if (!shift.is_none()) latents = steal(PyNumber_Subtract(latents.ptr(), shift.ptr()));
  }
  latents = steal(
      PyNumber_Multiply(latents.ptr(), attr(config, PYC_STR("scaling_factor")).ptr()));
  py::dict kw;
  kw["dtype"] = attr(latents, PYC_STR("dtype"));
  kw["device"] = attr(latents, PYC_STR("device"));
  kw["generator"] = generator;
  // The noise matches the latents' shape, dtype and device. It comes from `generator`, which is
  // None unless a caller passes one.
  py::object noise = pyclass::call(attr(torch, PYC_STR("randn")),
                        py::make_tuple(attr(latents, PYC_STR("shape"))), kw);
  py::object si = global("scheduler_interface");
  py::object scheduler = attr(self, PYC_STR("training_scheduler"));
  // The noised latents and the target both go through the module-level scheduler functions with
  // the same latents, noise and timesteps.
  py::object noisy =
      pyclass::call_method(si, PYC_STR("add_noise"), {scheduler, latents, noise, timesteps});
  py::object target =
      pyclass::call_method(si, PYC_STR("get_target"), {scheduler, latents, noise, timesteps});
  return py::make_tuple(noisy, target);
}

py::object encode_prompt(Call& c) {
  py::handle self = c.self();
  py::handle captions = c[0];
  // Pipelines that take a second prompt receive the captions twice, as the prompt and the second
  // prompt.
  py::tuple positional = pyclass::truthy(attr(self, PYC_STR("uses_prompt_2")))
                             ? py::tuple(py::make_tuple(captions, captions))
                             : py::tuple(py::make_tuple(captions));
  py::object pipeline = attr(self, PYC_STR("pipeline"));
  py::object encode = attr(pipeline, PYC_STR("encode_prompt"));
  py::dict keywords;
  // `self.device` is the Lightning module's current device.
  keywords["device"] = attr(self, PYC_STR("device"));
  keywords["num_images_per_prompt"] = 1;
  // `**encode_arguments` after the two keywords, with Python's errors for a non-mapping and for
  // a keyword given twice.
  py::object extra = attr(self, PYC_STR("encode_arguments"));
  // As with `**`, both a dict and any object with `keys()` are accepted.
  if (!PyDict_Check(extra.ptr()) && !pyclass::has_attr(extra, PYC_STR("keys"))) {
    pyclass::type_error(function_str(encode) + " argument after ** must be a mapping, not " +
                        pyclass::type_name(extra));
  }
  py::object keys = steal(PyMapping_Keys(extra.ptr()));
  // Example: if `encode_arguments` holds "device", the call raises "...got multiple values for
  // keyword argument 'device'" before the encoder runs.
  for (py::handle key : keys) {
    if (pyclass::contains(keywords, key)) {
      pyclass::type_error(function_str(encode) + " got multiple values for keyword argument '" +
                          pyclass::str(key) + "'");
    }
    keywords[key] = pyclass::item(extra, key);
  }
  return pyclass::call(encode, positional, keywords);
}

py::object training_step(Call& c) {
  py::handle self = c.self();
  py::handle batch = c[0];
  // The batch is checked the same way as in `check_tuple`: only an exact tuple of (captions,
  // images) passes.
  if (!PyTuple_CheckExact(batch.ptr())) {
    pyclass::type_error("Argument 'batch' has incorrect type (expected tuple, got " +
                        pyclass::type_name(batch) + ")" +
                        (PyTuple_Check(batch.ptr())
                             ? ". Note that subclasses of built-in types are refused."
                             : ""));
  }
  pyclass::check_arg(c[1], "batch_idx", pyclass::Ann::Int);
  auto [captions, images] = unpack2(batch);
  py::object batch_size = batch_size_of(images);
  const bool offloading = pyclass::truthy(attr(self, PYC_STR("use_cpu_offloading")));
  py::object device = attr(self, PYC_STR("device"));
  // With offloading on, the components `move_secondary_components` moves are on the device only
  // while latents and prompts are prepared, and go back to the CPU before the denoiser runs.
  if (offloading) move_secondary(self, device);
  // Training timesteps come from the global stream, which `finetune` seeded with the fit seed.
  py::object timesteps =
      pyclass::call_method(global("scheduler_interface"), PYC_STR("sample_timesteps"),
                           {attr(self, PYC_STR("training_scheduler")), batch_size, device});
  // No generator is passed, so the noise comes from the default stream as well.
  auto [noisy_latents, target] = unpack2(
      pyclass::call_method(self, PYC_STR("prepare_latents_targets"), {images, timesteps}));
  py::object encoder_hidden_states =
      pyclass::call_method(self, PYC_STR("encode_prompt"), {captions});
  if (offloading) move_secondary(self, py::str("cpu"));
  py::object prediction = pyclass::call_method(self, PYC_STR("forward"),
                                               {noisy_latents, encoder_hidden_states, timesteps});
  py::object loss = pyclass::call_method(self, PYC_STR("loss"), {prediction, target});
  // The per-step value is logged as "train_loss", and the epoch mean is computed later from
  // `train_losses`.
  pyclass::call_method(self, PYC_STR("log"), {py::str("train_loss"), loss});
  append(attr(self, PYC_STR("train_losses")), loss);
  py::dict out;
  out["loss"] = loss;
  return out;
}

py::object validation_step(Call& c) {
  py::handle self = c.self();
  py::handle batch_idx = c[1];
  auto [captions, images] = unpack2(c[0]);
  py::object batch_size = batch_size_of(images);
  py::object device = attr(self, PYC_STR("device"));
  if (pyclass::truthy(attr(self, PYC_STR("use_cpu_offloading")))) move_secondary(self, device);

  // The seed of this batch index: drawn once, then reused by every later pass.
  py::object seeds = attr(self, PYC_STR("validation_seeds"));
  py::object seed;
  // Example: in the first validation pass, batch 0 sees an empty list and draws a seed, and batch
  // 1 sees a list of 1 and draws again. Later passes reuse seeds[0], seeds[1] and so on. The
  // scheme relies on batch indices arriving as 0, 1, 2 and so on.
  if (pyclass::compare(py::int_(py::len(seeds)), batch_idx, Py_LE)) {
    seed = draw_seed(attr(self, PYC_STR("validation_generator")));
    append(seeds, seed);
  } else {
    seed = pyclass::item(seeds, batch_idx);
  }

  py::object prediction, target;
  // Seeding the global stream inside `isolate_rng` repeats the timesteps, noise and latent
  // sampling for each batch index without changing the training stream.
  pyclass::with(global("isolate_rng")(), [&](py::handle) {
    attr(global("pl"), PYC_STR("seed_everything"))(seed, py::arg("verbose") = false);
    py::object timesteps =
        pyclass::call_method(global("scheduler_interface"), PYC_STR("sample_timesteps"),
                             {attr(self, PYC_STR("training_scheduler")), batch_size, device});
    auto [noisy_latents, t] = unpack2(
        pyclass::call_method(self, PYC_STR("prepare_latents_targets"), {images, timesteps}));
    target = t;
    py::object encoder_hidden_states =
        pyclass::call_method(self, PYC_STR("encode_prompt"), {captions});
    prediction = pyclass::call_method(self, PYC_STR("forward"),
                                      {noisy_latents, encoder_hidden_states, timesteps});
    return py::none();
  });
  // The loss is computed outside the isolated block; only the random draws needed to be inside.
  py::object loss = pyclass::call_method(self, PYC_STR("loss"), {prediction, target});
  pyclass::call_method(self, PYC_STR("log"), {py::str("validation_loss"), loss});
  append(attr(self, PYC_STR("val_losses")), loss);
  py::dict out;
  out["loss"] = loss;
  return out;
}

py::object loss(Call& c) {
  py::object functional = attr(attr(global("torch"), PYC_STR("nn")), PYC_STR("functional"));
  // The mean squared error, averaged over all elements.
  return pyclass::call_method(functional, PYC_STR("mse_loss"), {c[0], c[1]});
}

// Logs the mean of a loss list with the epoch and empties the list.
void log_epoch_mean(py::handle self, py::handle losses_name, const char* label) {
  py::object losses = attr(self, losses_name);
  // The per-step scalar losses are stacked and averaged into one value.
  py::object mean = pyclass::call_method(
      pyclass::call_method(global("torch"), PYC_STR("stack"), {losses}), PYC_STR("mean"));
  // Example line: "name - epoch 3 - train loss: 1.234e-02".
  info(pyclass::str(attr(self, PYC_STR("recoverer"))) + " - epoch " +
       pyclass::str(attr(self, PYC_STR("current_epoch"))) + label + pyclass::format(mean, ".3e"));
  // Clearing the list starts the next epoch's mean from empty.
  pyclass::call_method(losses, PYC_STR("clear"));
}

py::object on_train_epoch_end(Call& c) {
  log_epoch_mean(c.self(), PYC_STR("train_losses"), " - train loss: ");
  return py::none();
}

py::object on_validation_epoch_end(Call& c) {
  py::handle self = c.self();
  // The sanity check's losses stay in the list and enter the next validation epoch's mean.
  if (pyclass::truthy(attr(attr(self, PYC_STR("trainer")), PYC_STR("sanity_checking")))) {
    return py::none();
  }
  // This is reached only outside the sanity check, so the mean can include the sanity check's
  // losses as well.
  log_epoch_mean(self, PYC_STR("val_losses"), " - validation loss: ");
  return py::none();
}

bool is_sixteen_bit(py::handle precision) {
  if (PyUnicode_Check(precision.ptr())) {
    std::string text = pyclass::str(precision);
    // Only "16" and "16-true" count; for example, "16-mixed" and "bf16-true" do not.
    return text == "16" || text == "16-true";
  }
  // Bools are left out explicitly; numbers count when they equal 16, whether 16 or 16.0.
  if ((PyLong_Check(precision.ptr()) && !PyBool_Check(precision.ptr())) ||
      PyFloat_Check(precision.ptr())) {
    return pyclass::compare(precision, py::int_(16), Py_EQ);
  }
  return false;
}

py::object configure_optimizers(Call& c) {
  py::handle self = c.self();
  py::object learning_rate = attr(self, PYC_STR("learning_rate"));
  py::object weight_decay = attr(self, PYC_STR("weight_decay"));
  py::dict keywords;
  keywords["lr"] = learning_rate;
  keywords["weight_decay"] = weight_decay;
  // Under 16-bit precision the optimizer gets `eps` 1e-7.
  if (is_sixteen_bit(attr(attr(self, PYC_STR("trainer")), PYC_STR("precision")))) {
    keywords["eps"] = 1e-7;
  }
  py::object optim = attr(global("torch"), PYC_STR("optim"));
  py::object name = attr(self, PYC_STR("optimizer_name"));
  py::object optimizer_class;
  if (pyclass::equals(name, "AdamW8bit")) {
    optimizer_class = global("AdamW8bit");
    // The global is None when importing bitsandbytes failed when the module was loaded.
    if (optimizer_class.is_none()) {
      warning("Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with "
              "AdamW from torch.");
      optimizer_class = attr(optim, PYC_STR("AdamW"));
    }
  } else {
    // Any other name is looked up on `torch.optim`; for example, "Adam" gives `torch.optim.Adam`,
    // and an unknown name raises AttributeError.
    optimizer_class = steal(PyObject_GetAttr(optim.ptr(), name.ptr()));
  }
  // The optimizer receives the parameters returned by `get_trainable_parameters(pipeline)`, not
  // `self.parameters()`.
  py::object parameters = global("get_trainable_parameters")(attr(self, PYC_STR("pipeline")));
  return pyclass::call(optimizer_class, py::make_tuple(parameters), keywords);
}

}  // namespace

PYCLASS_MODULE(text_to_image_finetuner, m) {
  m.attr("os") = py::module_::import("os");
  pyclass::import_into(m, "typing", {"Any", "List", "Literal", "Tuple"});
  m.attr("pl") = py::module_::import("pytorch_lightning");
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "pytorch_lightning.callbacks", {"EarlyStopping", "ModelCheckpoint"});
  pyclass::import_into(m, "pytorch_lightning.utilities.seed", {"isolate_rng"});
  // Only ImportError is absorbed, leaving `AdamW8bit` as None; any other error stops the module
  // from loading.
  try {
    pyclass::import_into(m, "bitsandbytes.optim", {"AdamW8bit"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("AdamW8bit") = py::none();
  }
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter",
                        "UniformIntegerHyperparameter"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.config.krell_space", {"Boolean"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.finetuners", {"OstrelFinetuner"});
  py::module_ package = py::module_::import("ostrel_kiv.algorithms.recovery.finetuners.diffusers");
  // The three sibling modules are bound as module attributes, and the functions here look them up
  // by name.
  for (const char* name : {"pack_and_predict", "scheduler_interface", "utils"}) {
    m.attr(name) = py::module_::import(
        ("ostrel_kiv.algorithms.recovery.finetuners.diffusers." + std::string(name)).c_str());
  }
  (void)package;
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.utils",
                       {"get_trainable_parameters", "split_defaults"});

  // The base is `OstrelFinetuner`, and both entry points are classmethods.
  pyclass::ClassBuilder(m, "TextToImageFinetuner", py::make_tuple(m.attr("OstrelFinetuner")))
      .doc("Finetuner for text-to-image models.")
      .def_classmethod("get_hyperparameters", "(cls, **override_defaults) -> List",
                       get_hyperparameters)
      .def_classmethod("finetune",
                       "(cls, pipeline: Any, krell_config: KrellConfigPrefixWrapper, seed: int, "
                       "recoverer: str) -> Any",
                       finetune)
      .finish();

  py::object lightning_module = m.attr("pl").attr("LightningModule");
  // The class is built with LightningModule's own metaclass.
  pyclass::ClassBuilder cls(m, "DenoiserTL", py::make_tuple(lightning_module),
                            py::type::of(lightning_module));
  cls.doc("Lightning module that trains a diffusion pipeline's denoiser with the denoising "
          "objective of the pipeline's family.");
  cls.def("__init__",
          "(self, pipeline, optimizer_name, learning_rate, weight_decay, recoverer, "
          "use_cpu_offloading=False, validation_seed=42) -> None",
          denoiser_init);
  // Hooks the trainer inspects are Python functions over the compiled bodies.
  pyclass::def_python_method(cls, m, "DenoiserTL", "forward",
                             "(self, noisy_latents, encoder_hidden_states, timesteps)",
                             denoiser_forward);
  // `generator` defaults to None, which is what both steps rely on, since neither passes one.
  cls.def("prepare_latents_targets", "(self, images, timesteps, generator=None)",
          prepare_latents_targets);
  cls.def("encode_prompt", "(self, captions: list)", encode_prompt);
  pyclass::def_python_method(cls, m, "DenoiserTL", "training_step", "(self, batch, batch_idx)",
                             training_step);
  pyclass::def_python_method(cls, m, "DenoiserTL", "validation_step", "(self, batch, batch_idx)",
                             validation_step);
  cls.def("loss", "(self, model_pred, target)", loss);
  pyclass::def_python_method(cls, m, "DenoiserTL", "on_train_epoch_end", "(self) -> None",
                             on_train_epoch_end);
  pyclass::def_python_method(cls, m, "DenoiserTL", "on_validation_epoch_end", "(self) -> None",
                             on_validation_epoch_end);
  pyclass::def_python_method(cls, m, "DenoiserTL", "configure_optimizers", "(self)",
                             configure_optimizers);
  // The class is created once every method has been added.
  cls.finish();
}
