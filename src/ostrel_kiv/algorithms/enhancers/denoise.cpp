// Img2ImgDenoiseEnhancer and DenoiseHelper: every image that a pipeline returns is refined once
// more by an image-to-image pipeline built from the same pipeline's components.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::attr_or;
using pyclass::getattr;
using pyclass::has_attr;
using pyclass::module_global;
using pyclass::setattr;

namespace {

// AutoPipelineForImage2Image.from_pretrained(model._name_or_path, transformer=..., unet=...,
// vae=..., text_encoder=..., torch_dtype=dtype, scheduler=...): the pipeline's own components,
// each None where the pipeline has none.
py::object build_refiner(py::handle model, py::handle dtype) {
  py::dict kwargs;
  for (py::handle name : {PYC_STR("transformer"), PYC_STR("unet"), PYC_STR("vae"),
                          PYC_STR("text_encoder")}) {
    kwargs[name] = attr_or(model, name, py::none());
  }
  kwargs["torch_dtype"] = dtype;
  kwargs["scheduler"] = attr_or(model, PYC_STR("scheduler"), py::none());
  py::object factory = getattr(module_global(PYC_STR("AutoPipelineForImage2Image")),
                               PYC_STR("from_pretrained"));
  return pyclass::call(factory, py::make_tuple(getattr(model, PYC_STR("_name_or_path"))), kwargs);
}

// Whether a pipeline output's images are empty. A list tells by its truth value; an array or a
// tensor ("np" or "pt" outputs) would refuse a truth test, so anything with a length tells by
// its length.
bool no_images(py::handle images) {
  const Py_ssize_t n = PyObject_Size(images.ptr());
  if (n >= 0) return n == 0;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return !pyclass::truthy(images);
}

// How Python names a callable in a call error: "module.qualname()" or the object's str().
std::string callable_name(py::handle callable) {
  py::object qualname = attr_or(callable, PYC_STR("__qualname__"), py::none());
  if (qualname.is_none()) return pyclass::str(callable);
  py::object module = attr_or(callable, PYC_STR("__module__"), py::none());
  if (!module.is_none() && !pyclass::compare(module, PYC_STR("builtins"), Py_EQ)) {
    return pyclass::str(module) + "." + pyclass::str(qualname) + "()";
  }
  return pyclass::str(qualname) + "()";
}

// refiner(*args, image=image, strength=strength, **kwargs), keyword order kept; a keyword given
// twice is the TypeError Python raises for it.
py::object refine(py::handle refiner, py::handle args, py::handle image, py::handle strength,
                  py::handle kwargs) {
  py::dict keywords;
  keywords["image"] = image;
  keywords["strength"] = strength;
  PyObject *raw_key, *raw_value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &raw_key, &raw_value)) {
    // Held while Python code (a key's `__hash__` or `__eq__`) runs.
    py::object key = py::reinterpret_borrow<py::object>(raw_key);
    py::object value = py::reinterpret_borrow<py::object>(raw_value);
    int present = PyDict_Contains(keywords.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present) {
      pyclass::type_error(callable_name(refiner) +
                          " got multiple values for keyword argument '" + pyclass::str(key) + "'");
    }
    if (PyDict_SetItem(keywords.ptr(), key.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return pyclass::call(refiner, args, keywords);
}

// Whether the call's keywords hold one that the refinement passes itself (`image`, `strength`).
bool gives_refiner_keyword(py::handle kwargs) {
  for (py::handle key : {PYC_STR("image"), PYC_STR("strength")}) {
    const int present = PyDict_Contains(kwargs.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present) return true;
  }
  return false;
}

// Whether the refiner would run no denoising step for this call. Its denoising loop runs over
// the timesteps that its own `get_timesteps` keeps of its scheduler's, and how many those are
// depends on the scheduler: DDIM holds `steps` timesteps, so Stable Diffusion's int(steps ×
// strength) gives none for 0.02 of fewer than 50 steps, while PNDM (with `skip_prk_steps`)
// holds steps + 1, so the refiner always runs at least one; flow-matching pipelines such as Flux
// round the start step down and run one step for any positive product. So the count is taken
// as the refiner takes it: its `get_timesteps` runs on a deep copy of its scheduler after
// `set_timesteps(steps)` (with the scheduler's own `order`), and the scheduler that the refiner
// shares with the pipeline is not touched. A scheduler that shifts its timesteps by the image
// size (`use_dynamic_shifting`) is given a neutral shift: the shift moves the timesteps but never
// changes their number. `steps` is the call's `num_inference_steps`, or the refiner's default
// where the call gives none. Where the count cannot be told (the call sets `timesteps`, `sigmas`
// or `denoising_start`, which override steps × strength; the refiner has no `get_timesteps`, no
// scheduler or no default step count; copying the scheduler, setting its timesteps or the method
// fails), the answer is false and the refiner runs as it always did. On true, `steps` holds the
// step count.
bool runs_no_step(py::handle refiner, py::handle kwargs, py::handle strength, py::object& steps) {
  for (py::handle key : {PYC_STR("timesteps"), PYC_STR("sigmas"), PYC_STR("denoising_start")}) {
    PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    if (value && value != Py_None) return false;
  }
  py::object get_timesteps = attr_or(py::type::handle_of(refiner), PYC_STR("get_timesteps"),
                                     py::handle());
  if (!get_timesteps) return false;
  py::object inspect = module_global(PYC_STR("inspect"));
  try {
    PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), PYC_STR("num_inference_steps").ptr());
    if (!given && PyErr_Occurred()) throw py::error_already_set();
    if (given) {
      steps = py::reinterpret_borrow<py::object>(given);
    } else {
      py::object parameter = getattr(inspect.attr("signature")(refiner), PYC_STR("parameters"))
                                 .attr("get")(PYC_STR("num_inference_steps"));
      if (parameter.is_none()) return false;
      steps = getattr(parameter, PYC_STR("default"));
      if (steps.is(getattr(inspect.attr("Parameter"), PYC_STR("empty")))) return false;
    }
    py::object shared = attr_or(refiner, PYC_STR("scheduler"), py::handle());
    if (!shared || shared.is_none()) return false;
    py::object scheduler = getattr(module_global(PYC_STR("copy")), PYC_STR("deepcopy"))(shared);
    py::object set_timesteps = getattr(scheduler, PYC_STR("set_timesteps"));
    py::dict set_arguments;
    py::object config = attr_or(scheduler, PYC_STR("config"), py::none());
    if (pyclass::truthy(attr_or(config, PYC_STR("use_dynamic_shifting"), py::bool_(false))) &&
        pyclass::contains(getattr(inspect.attr("signature")(set_timesteps), PYC_STR("parameters")),
                          PYC_STR("mu"))) {
      set_arguments["mu"] = py::float_(1.0);
    }
    pyclass::call(set_timesteps, py::make_tuple(steps), set_arguments);
    py::dict stand_in;
    stand_in["scheduler"] = scheduler;
    py::dict arguments;
    arguments["num_inference_steps"] = steps;
    arguments["strength"] = strength;
    if (pyclass::contains(getattr(inspect.attr("signature")(get_timesteps),
                                  PYC_STR("parameters")),
                          PYC_STR("device"))) {
      arguments["device"] = py::none();
    }
    py::object result = pyclass::call(
        get_timesteps,
        py::make_tuple(pyclass::call(module_global(PYC_STR("SimpleNamespace")), py::tuple(),
                                     stand_in)),
        arguments);
    const Py_ssize_t count = PyObject_Size(pyclass::item(result, py::int_(0)).ptr());
    if (count < 0) throw py::error_already_set();
    return count == 0;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

// How many prompts the call gave: the length of its prompt list (positional or keyword), or,
// where it gave no prompt text, the batch size of its `prompt_embeds`; 1 otherwise.
Py_ssize_t prompt_count(py::handle args, py::handle kwargs) {
  py::object prompt;
  if (PyTuple_GET_SIZE(args.ptr()) > 0) {
    prompt = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
  } else {
    PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), PYC_STR("prompt").ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    prompt = value ? py::reinterpret_borrow<py::object>(value) : py::none();
  }
  if (PyList_Check(prompt.ptr())) return PyList_GET_SIZE(prompt.ptr());
  if (!prompt.is_none()) return 1;
  PyObject* embeds = PyDict_GetItemWithError(kwargs.ptr(), PYC_STR("prompt_embeds").ptr());
  if (!embeds && PyErr_Occurred()) throw py::error_already_set();
  const int is_tensor =
      embeds ? PyObject_IsInstance(embeds, module_global(PYC_STR("torch")).attr("Tensor").ptr()) : 0;
  if (is_tensor < 0) throw py::error_already_set();
  if (!is_tensor || py::reinterpret_borrow<py::object>(embeds).attr("dim")().cast<long>() == 0) {
    return 1;
  }
  return py::reinterpret_borrow<py::object>(embeds).attr("shape")[py::int_(0)].cast<Py_ssize_t>();
}

// The keywords that carry one entry per prompt: the prompt texts (`prompt`, `prompt_2`,
// `negative_prompt`, ...) and their embeddings (`prompt_embeds`, `pooled_prompt_embeds`,
// `negative_prompt_attention_mask`, ...).
bool per_prompt_keyword(PyObject* key) {
  if (!PyUnicode_Check(key)) return false;
  for (const char* prefix :
       {"prompt", "negative_prompt", "pooled_prompt", "negative_pooled_prompt"}) {
    py::str start(prefix);
    const Py_ssize_t r = PyUnicode_Tailmatch(key, start.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    if (r) return true;
  }
  return false;
}

// `value[i]` of a list, checked at the moment of the read as Python checks it: IndexError "list
// index out of range" where the list no longer reaches index i. A length taken earlier does
// not vouch for the read: Python code (a refiner, a key's `__eq__`) may have shrunk the list
// since, and the pipeline's images may yield more items than their length gave.
py::object list_item(py::handle list, Py_ssize_t i) {
  PyObject* item = PyList_GetItem(list.ptr(), i);
  if (!item) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(item);
}

// Prompt j's part of a per-prompt value given for `n` prompts: entry j of a list of n entries,
// rows j:j+1 of a tensor of n rows (its batch dimension kept); anything else (one text or one
// tensor for all prompts) unchanged.
py::object prompt_part(py::handle value, Py_ssize_t n, Py_ssize_t j) {
  if (PyList_Check(value.ptr())) {
    if (PyList_GET_SIZE(value.ptr()) != n) return py::reinterpret_borrow<py::object>(value);
    return list_item(value, j);
  }
  const int is_tensor =
      PyObject_IsInstance(value.ptr(), module_global(PYC_STR("torch")).attr("Tensor").ptr());
  if (is_tensor < 0) throw py::error_already_set();
  if (!is_tensor || value.attr("dim")().cast<long>() == 0 ||
      !pyclass::compare(value.attr("shape")[py::int_(0)], py::int_(n), Py_EQ)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  py::object rows = pyclass::steal(PySlice_New(py::int_(j).ptr(), py::int_(j + 1).ptr(), nullptr));
  return pyclass::item(value, rows);
}

// What the refinement of image i of n_images receives of the call's arguments. With several
// prompts, image i was made from prompt i // k (k images per prompt), so it is refined with that
// prompt's texts and embeddings alone. A list of generators with one generator per image gives
// each refinement its own image's generator (the refiner makes one image per call).
void arguments_for_image(py::handle args, py::handle kwargs, Py_ssize_t prompts,
                         Py_ssize_t n_images, Py_ssize_t i, py::tuple& image_args,
                         py::dict& image_kwargs) {
  const Py_ssize_t per_prompt = prompts > 1 ? n_images / prompts : 0;
  const Py_ssize_t j = per_prompt ? i / per_prompt : 0;
  image_args = py::reinterpret_borrow<py::tuple>(args);
  if (per_prompt && PyTuple_GET_SIZE(args.ptr()) > 0) {
    py::list items(PyTuple_GET_SIZE(args.ptr()));
    for (Py_ssize_t a = 0; a < PyTuple_GET_SIZE(args.ptr()); ++a) {
      py::handle arg = PyTuple_GET_ITEM(args.ptr(), a);
      items[a] = a == 0 ? prompt_part(arg, prompts, j) : py::reinterpret_borrow<py::object>(arg);
    }
    image_args = py::tuple(items);
  }
  image_kwargs = py::dict();
  PyObject *raw_key, *raw_value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &raw_key, &raw_value)) {
    // Held while Python code (a key's `__eq__`) runs.
    py::object key = py::reinterpret_borrow<py::object>(raw_key);
    py::object value = py::reinterpret_borrow<py::object>(raw_value);
    py::object part = value;
    if (per_prompt && per_prompt_keyword(key.ptr())) {
      part = prompt_part(value, prompts, j);
    } else if (n_images > 1 && PyList_Check(value.ptr()) &&
               PyList_GET_SIZE(value.ptr()) == n_images && PyUnicode_Check(key.ptr()) &&
               pyclass::equals(key, "generator")) {
      part = list_item(value, i);
    }
    if (PyDict_SetItem(image_kwargs.ptr(), key.ptr(), part.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

// The refined images in the form the pipeline returned them: where it returned one array (or one
// tensor) and every refined image is an array (a tensor) of one shape, they are stacked back into
// one; otherwise they stay a list.
py::object restack(py::handle original, py::list refined) {
  if (PyList_GET_SIZE(refined.ptr()) == 0) return std::move(refined);
  py::object kinds[2][2] = {
      {module_global(PYC_STR("np")).attr("ndarray"), module_global(PYC_STR("np")).attr("stack")},
      {module_global(PYC_STR("torch")).attr("Tensor"), module_global(PYC_STR("torch")).attr("stack")}};
  for (auto& kind : kinds) {
    const int is_kind = PyObject_IsInstance(original.ptr(), kind[0].ptr());
    if (is_kind < 0) throw py::error_already_set();
    if (!is_kind) continue;
    // Walked as a tuple: the checks below run Python code (`__instancecheck__`, a `shape`
    // property, `__eq__`), and a tuple cannot change under them as a list could.
    py::tuple snapshot = pyclass::steal(PySequence_Tuple(refined.ptr()));
    py::object shape;
    for (py::handle image : snapshot) {
      const int same = PyObject_IsInstance(image.ptr(), kind[0].ptr());
      if (same < 0) throw py::error_already_set();
      if (!same) return std::move(refined);
      py::object image_shape = getattr(image, PYC_STR("shape"));
      if (!shape) {
        shape = image_shape;
      } else if (!pyclass::compare(shape, image_shape, Py_EQ)) {
        return std::move(refined);
      }
    }
    return kind[1](refined);
  }
  return std::move(refined);
}

py::object wrapped_pipe_call(Call& c) {
  py::handle self = c.self();
  py::tuple args = c.args();
  py::dict kwargs = c.kwargs();

  py::object output = pyclass::call(getattr(self, PYC_STR("original_pipe_call")), args, kwargs);
  if (output.is_none()) return output;
  py::object images = attr_or(output, PYC_STR("images"), py::handle());
  if (!images || no_images(images)) return output;

  // A refinement without a denoising step would fail inside the refiner after the whole
  // generation has run; the pipeline's own images are returned instead, with a notice. A call
  // that gives `image` or `strength` itself never takes this way: the refinement below refuses
  // it with the TypeError of a keyword given twice, whatever the step count.
  py::object strength = getattr(self, PYC_STR("strength"));
  py::object steps;
  if (!gives_refiner_keyword(kwargs) &&
      runs_no_step(getattr(self, PYC_STR("refiner")), kwargs, strength, steps)) {
    pyclass::call_method(
        module_global(PYC_STR("ostrel_logger")), PYC_STR("warning"),
        {py::str("img2img_denoise: strength " + pyclass::str(strength) + " of " +
                 pyclass::str(steps) + " inference steps leaves the refiner no denoising step, "
                 "so the images are returned unrefined; raise the strength or the number of "
                 "steps.")});
    return output;
  }

  // The refiner shares the pipeline's backbone, so a cache helper on it would cache the
  // refinement steps too: it is off while they run. It is switched on again afterwards only if
  // it was on before (a helper without an `enabled` field is taken as on), and also when a
  // refinement fails, so that an error does not leave caching off for good.
  py::object model = getattr(self, PYC_STR("model"));
  bool was_enabled = true;
  if (has_attr(model, PYC_STR("cache_helper"))) {
    py::object helper = getattr(model, PYC_STR("cache_helper"));
    py::object enabled = attr_or(helper, PYC_STR("enabled"), py::handle());
    if (enabled) was_enabled = pyclass::truthy(enabled);
    if (has_attr(helper, PYC_STR("disable"))) pyclass::call_method(helper, PYC_STR("disable"));
  }

  py::list refined;
  pyclass::try_finally(
      [&]() -> py::object {
        if (PyDict_DelItem(kwargs.ptr(), PYC_STR("num_images_per_prompt").ptr()) != 0) {
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
          PyErr_Clear();
        }
        // Prompts are matched to images only where each prompt made the same number of them
        // (and the images tell their number: an iterable without a length gives 0).
        Py_ssize_t n_images = PyObject_Size(images.ptr());
        if (n_images < 0) {
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
          PyErr_Clear();
          n_images = 0;
        }
        Py_ssize_t prompts = prompt_count(args, kwargs);
        if (prompts > 1 && (n_images < prompts || n_images % prompts != 0)) prompts = 1;
        py::object iterator = pyclass::steal(PyObject_GetIter(images.ptr()));
        Py_ssize_t i = 0;
        while (PyObject* raw = PyIter_Next(iterator.ptr())) {
          py::object image = py::reinterpret_steal<py::object>(raw);
          py::tuple image_args;
          py::dict image_kwargs;
          arguments_for_image(args, kwargs, prompts, n_images, i++, image_args, image_kwargs);
          py::object result = refine(getattr(self, PYC_STR("refiner")), image_args, image,
                                     getattr(self, PYC_STR("strength")), image_kwargs);
          py::object result_images =
              result.is_none() ? py::object() : attr_or(result, PYC_STR("images"), py::handle());
          if (result_images) {
            py::object more = pyclass::steal(PyObject_GetIter(result_images.ptr()));
            while (PyObject* item = PyIter_Next(more.ptr())) {
              refined.append(py::reinterpret_steal<py::object>(item));
            }
            if (PyErr_Occurred()) throw py::error_already_set();
          } else {
            refined.append(image);
          }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
      },
      [&]() {
        if (!was_enabled || !has_attr(model, PYC_STR("cache_helper"))) return;
        py::object helper = getattr(model, PYC_STR("cache_helper"));
        if (has_attr(helper, PYC_STR("enable"))) pyclass::call_method(helper, PYC_STR("enable"));
      });
  setattr(output, PYC_STR("images"), restack(images, refined));
  return output;
}

void declare_enhancer(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), dict = builtins.attr("dict"),
             list = builtins.attr("list"), boolean = builtins.attr("bool");
  py::dict references;
  references["Diffusers"] = "https://huggingface.co/docs/diffusers/using-diffusers/img2img";
  py::dict compatible;
  compatible["cacher"] = pyclass::str_list({"auto", "taylor_auto", "flux_caching", "periodic",
                                            "deepcache", "taylor", "fora", "adaptive"});
  compatible["distiller"] = pyclass::str_list({"hyper"});
  compatible["compiler"] = pyclass::str_list({"torch_compile", "stable_fast"});
  compatible["quantizer"] =
      pyclass::str_list({"hqq_diffusers", "diffusers_int8", "torchao", "fp8"});
  compatible["factorizer"] = pyclass::str_list({"qkv_diffusers"});

  pyclass::ClassBuilder cls(m, "Img2ImgDenoiseEnhancer", py::make_tuple(m.attr("OstrelEnhancer")));
  cls.doc("Refines every image a diffusion pipeline returns with an image-to-image pass.\n\n"
          "The refiner is built from the pipeline's own components (backbone, VAE, text "
          "encoder, scheduler: the same objects) and runs once per output image at the "
          "configured `strength`. The pipeline must be saved locally: the refiner's other "
          "components are loaded from its `_name_or_path`.");
  cls.attr("algorithm_name", py::str("img2img_denoise"), str)
      .attr("references", references, dict[py::make_tuple(str, str)])
      .attr("tokenizer_required", py::bool_(false), boolean)
      .attr("processor_required", py::bool_(false), boolean)
      .attr("runs_on", pyclass::str_list({"cpu", "cuda"}), list[str])
      .attr("dataset_required", py::bool_(false), boolean)
      .attr("compatible_algorithms", compatible);
  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::list out;
    out.append(module_global(PYC_STR("UniformFloatHyperparameter"))(
        "strength", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
        py::arg("default_value") = 0.02, py::arg("log") = false,
        py::arg("meta") = pyclass::desc_meta("Strength of the denoising/refinement. Lower values "
                                             "mean less change/more refinement.")));
    return out;
  });
  cls.def("model_check_fn", "(self, model: Any) -> bool", [](Call& c) -> py::object {
    py::handle model = c[0];
    py::object pipeline_class = module_global(PYC_STR("DiffusionPipeline"));
    const int is_pipeline = PyObject_IsInstance(model.ptr(), pipeline_class.ptr());
    if (is_pipeline < 0) throw py::error_already_set();
    if (!is_pipeline || !has_attr(model, PYC_STR("_name_or_path"))) return py::bool_(false);
    py::object dtype = module_global(PYC_STR("determine_dtype"))(model);
    try {
      build_refiner(model, dtype);
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_Exception)) return py::bool_(false);
      throw;
    }
    return py::bool_(true);
  });
  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
          [](Call& c) -> py::object {
            py::handle model = c[0], config = c[1];
            py::object dtype = module_global(PYC_STR("determine_dtype"))(model);
            py::object refiner = pyclass::call_method(build_refiner(model, dtype), PYC_STR("to"),
                                                      {getattr(config, PYC_STR("device"))});
            py::object strength = pyclass::item(config, PYC_STR("strength"));
            py::dict kwargs;
            kwargs["strength"] = strength;
            py::object helper = pyclass::call(module_global(PYC_STR("DenoiseHelper")),
                                              py::make_tuple(model, refiner), kwargs);
            setattr(model, PYC_STR("denoise_helper"), helper);
            pyclass::call_method(getattr(model, PYC_STR("denoise_helper")), PYC_STR("enable"));
            return c.get(0);
          });
  cls.def("import_algorithm_packages", "(self) -> Dict[str, Any]",
          [](Call&) { return py::dict(); });
  cls.finish();
}

void declare_helper(py::module_& m) {
  pyclass::ClassBuilder cls(m, "DenoiseHelper");
  cls.doc("Replaces a pipeline's call by one that refines each output image with `refiner`.\n\n"
          "`enable` installs the wrapping call as the `__call__` attribute of the pipeline "
          "object (its class is not changed); `disable` writes back the call that the pipeline "
          "held when the helper was built.");
  cls.def("__init__", "(self, model: Any, refiner: Any, strength: float)", [](Call& c) {
    py::handle self = c.self(), model = c[0], refiner = c[1];
    py::object strength = c.get(2);  // converted to a float by the signature
    py::object pipe_call = attr_or(model, PYC_STR("__call__"), py::handle());
    if (!pipe_call || !PyCallable_Check(pipe_call.ptr())) {
      pyclass::type_error("Model must have a callable __call__ method to be wrapped.");
    }
    setattr(self, PYC_STR("model"), model);
    setattr(self, PYC_STR("refiner"), refiner);
    py::dict progress;
    progress["disable"] = py::bool_(true);
    pyclass::call(getattr(refiner, PYC_STR("set_progress_bar_config")), py::tuple(), progress);
    setattr(self, PYC_STR("original_pipe_call"), getattr(model, PYC_STR("__call__")));
    setattr(self, PYC_STR("strength"), strength);
    py::object torch = module_global(PYC_STR("torch"));
    const bool cuda = pyclass::truthy(torch.attr("cuda").attr("is_available")());
    py::object default_device = torch.attr("device")(cuda ? "cuda" : "cpu");
    setattr(self, PYC_STR("device"), attr_or(model, PYC_STR("device"), default_device));
    return py::none();
  });
  cls.def("_wrapped_pipe_call", "(self, *args, **kwargs) -> Any", wrapped_pipe_call);
  cls.def("enable", "(self) -> None", [](Call& c) {
    py::handle self = c.self();
    setattr(getattr(self, PYC_STR("model")), PYC_STR("__call__"),
            getattr(self, PYC_STR("_wrapped_pipe_call")));
    return py::none();
  });
  cls.def("disable", "(self) -> None", [](Call& c) {
    py::handle self = c.self();
    setattr(getattr(self, PYC_STR("model")), PYC_STR("__call__"),
            getattr(self, PYC_STR("original_pipe_call")));
    return py::none();
  });
  cls.finish();
}

}  // namespace

PYCLASS_MODULE(denoise, m) {
  m.attr("copy") = py::module_::import("copy");
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "types", {"SimpleNamespace"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "typing", {"Any", "Dict"});
  pyclass::import_into(m, "ConfigSpace", {"UniformFloatHyperparameter"});
  pyclass::import_into(m, "diffusers", {"AutoPipelineForImage2Image", "DiffusionPipeline"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.utils", {"determine_dtype"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.enhancers", {"OstrelEnhancer"});
  declare_enhancer(m);
  declare_helper(m);
}
