// Fp8Quantizer: the linear layers of a model, or of a diffusion pipeline's denoiser, become fp8
// layers (float8 weights with a scale, float8 inputs, a scaled fp8 matrix product).
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::getattr;
using pyclass::module_global;
using pyclass::setattr;
using pyclass::str_list;

namespace {

// The configured name of a float8 dtype: a value equal to "torch.float8_e4m3fn" is e4m3fn,
// anything else e5m2.
py::object float8_dtype(py::handle config, py::handle name) {
  // The configuration value is looked up by the given key, so the same helper serves both the
  // weight dtype and the input dtype entries.
  py::object value = pyclass::item(config, name);
  py::object torch = module_global(PYC_STR("torch"));
  // Only an exact match selects e4m3fn; "torch.float8_e5m2", and equally any misspelt or unknown
  // value, yields float8_e5m2.
  const bool e4m3 = pyclass::equals(value, "torch.float8_e4m3fn");
  return getattr(torch, e4m3 ? PYC_STR("float8_e4m3fn") : PYC_STR("float8_e5m2"));
}

// recursive_swap_linears(module, float8_dtype=..., input_float8_dtype=..., linear_class=...),
// the two dtypes read from the configuration in this order; its result.
py::object swap(py::handle module, py::handle config, py::handle linear_class) {
  // Weight dtype first, then input dtype; with the defaults from get_hyperparameters this gives
  // float8_e4m3fn for weights and float8_e5m2 for inputs.
  py::object weight_dtype = float8_dtype(config, PYC_STR("float8_dtype"));
  py::object input_dtype = float8_dtype(config, PYC_STR("input_float8_dtype"));
  py::dict kwargs;
  kwargs["float8_dtype"] = weight_dtype;
  kwargs["input_float8_dtype"] = input_dtype;
  kwargs["linear_class"] = linear_class;
  // The module is swapped in place where it has linear children; the returned object matters only
  // when the module is itself the layer to replace, which _apply handles.
  return pyclass::call(module_global(PYC_STR("recursive_swap_linears")), py::make_tuple(module), kwargs);
}

}  // namespace

PYCLASS_MODULE(fp8, m) {
  // torch and the imported names are stored as module globals because the class methods below look
  // them up by name through module_global at call time.
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "typing", {"Any", "Dict"});
  pyclass::import_into(m, "ConfigSpace", {"Constant"});
  pyclass::import_into(m, "ostrel.algorithms.quantization", {"OstrelQuantizer"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.model_checks",
                       {"is_unet_pipeline", "is_transformer_pipeline"});
  pyclass::import_into(m, "ostrel.engine.save", {"SAVE_FUNCTIONS"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.quantization.utils.fp8",
                       {"create_fp8_linear_class", "recursive_swap_linears"});
  pyclass::import_into(m, "ostrel_kiv.engine.utils", {"ModelContext"});

  py::module_ builtins = py::module_::import("builtins");
  py::object str = builtins.attr("str"), dict = builtins.attr("dict"),
             list = builtins.attr("list"), boolean = builtins.attr("bool");
  // references and compatible_algorithms are plain dicts built once at import and shared by the
  // class as class attributes.
  py::dict references;
  references["Github"] = "https://github.com/pytorch/ao";
  py::dict compatible;
  // compatible_algorithms maps each algorithm kind to the algorithm names this quantizer may be
  // combined with.
  compatible["factorizer"] = str_list({"qkv_diffusers"});
  compatible["compiler"] = str_list({"torch_compile"});
  compatible["cacher"] = str_list({"flux_caching", "periodic", "adaptive", "fora", "auto",
                                   "deepcache", "taylor", "taylor_auto"});
  compatible["distributer"] = str_list({"ring_attn"});

  pyclass::ClassBuilder cls(m, "Fp8Quantizer", py::make_tuple(m.attr("OstrelQuantizer")));
  cls.doc("Fp8 quantization of linear layers.\n\n"
          "Every linear layer of a module, or of the denoiser of a UNet or transformer "
          "pipeline, becomes an fp8 layer: its weight is stored in float8 e4m3fn with a scale, "
          "its input is brought to float8 e5m2, and the product runs as a scaled fp8 matrix "
          "multiplication where the device supports it. A model that is itself a linear "
          "layer is replaced as a whole: `_apply` returns its fp8 layer. The swap is "
          "permanent.");
  // save_fn is save_before_apply, because the swap to fp8 layers cannot be undone once _apply has
  // run.
  cls.attr("algorithm_name", py::str("fp8"), str)
      .attr("references", references, dict[py::make_tuple(str, str)])
      .attr("save_fn", m.attr("SAVE_FUNCTIONS").attr("save_before_apply"))
      .attr("tokenizer_required", py::bool_(false), boolean)
      .attr("processor_required", py::bool_(false), boolean)
      .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}), list[str])
      .attr("dataset_required", py::bool_(false), boolean)
      .attr("compatible_algorithms", compatible, dict[py::make_tuple(str, list[str])]);
  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::object constant = module_global(PYC_STR("Constant"));
    py::list out;
    // Both hyperparameters are Constants, so a configuration space holds exactly one value for
    // each; float8_dtype here then flows through float8_dtype() in swap.
    out.append(constant("float8_dtype", "torch.float8_e4m3fn",
                        py::arg("meta") = pyclass::desc_meta(
                            "The float8 dtype to use for weight quantization.")));
    out.append(constant("input_float8_dtype", "torch.float8_e5m2",
                        py::arg("meta") = pyclass::desc_meta(
                            "The float8 dtype to use for input quantization.")));
    return out;
  });
  cls.def("model_check_fn", "(self, model: Any) -> bool", [](Call& c) -> py::object {
    py::handle model = c[0];
    py::object module_class = module_global(PYC_STR("torch")).attr("nn").attr("Module");
    // PyObject_IsInstance returns -1 when the check raises; that Python error is rethrown instead
    // of being read as true.
    const int is_module = PyObject_IsInstance(model.ptr(), module_class.ptr());
    if (is_module < 0) throw py::error_already_set();
    if (is_module) return py::bool_(true);
    py::object unet = module_global(PYC_STR("is_unet_pipeline"))(model);
    // For a UNet pipeline, the check's own truthy result is returned; otherwise the
    // transformer-pipeline check decides the answer.
    if (pyclass::truthy(unet)) return unet;
    return module_global(PYC_STR("is_transformer_pipeline"))(model);
  });
  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
          [](Call& c) -> py::object {
            py::handle self = c.self(), model = c[0], config = c[1];
            // On this class import_algorithm_packages returns an empty dict, so
            // create_fp8_linear_class receives no extra packages.
            py::object imported_modules =
                pyclass::call_method(self, PYC_STR("import_algorithm_packages"));
            py::object f8_linear = module_global(PYC_STR("create_fp8_linear_class"))(imported_modules);
            // A pipeline is handled through its denoiser; any other model, including a bare linear
            // layer, is swapped directly.
            if (pyclass::truthy(module_global(PYC_STR("is_unet_pipeline"))(model)) ||
                pyclass::truthy(module_global(PYC_STR("is_transformer_pipeline"))(model))) {
              py::object context = module_global(PYC_STR("ModelContext"))(model);
              // Inside the ModelContext block the denoiser is swapped in place and then assigned
              // back to pipeline.working_model before the context exits.
              pyclass::with(context, [&](py::handle values) -> py::object {
                // pipeline, working_model, denoiser_type = values
                std::vector<py::object> unpacked = pyclass::unpack(values, 3);
                py::handle pipeline = unpacked[0], working_model = unpacked[1];
                swap(working_model, config, f8_linear);
                setattr(pipeline, PYC_STR("working_model"), working_model);
                return py::none();
              });
            } else {
              py::object swapped = swap(model, config, f8_linear);
              // A bare linear layer has no parent in which it could be swapped: the model
              // becomes its replacement, which the swap returns.
              py::object linear_class = module_global(PYC_STR("torch")).attr("nn").attr("Linear");
              const int is_linear = PyObject_IsInstance(model.ptr(), linear_class.ptr());
              if (is_linear < 0) throw py::error_already_set();
              if (is_linear) return swapped;
            }
            // For a pipeline or a module with linear children, the swap happened in place, so the
            // same object passed in is returned.
            return c.get(0);
          });
  cls.def("import_algorithm_packages", "(self) -> Dict[str, Any]",
          [](Call&) { return py::dict(); });
  cls.finish();
}
