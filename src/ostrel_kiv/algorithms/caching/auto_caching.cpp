// AutoCacher: the steps to compute come from precomputed cache orders of the pipeline and its
// scheduler, for a requested speed factor.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

PYCLASS_MODULE(auto_caching, m) {
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "UniformFloatHyperparameter"});
  caching::import_helper_cacher_names(m);
  // is_diffusers_model is read as a module global at call time, so patching it on this module
  // changes how `_apply` names the model.
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils", {"is_diffusers_model"});

  pyclass::ClassBuilder cls(m, "AutoCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement auto caching for Image-Gen and Video-Gen models.\n\n"
          "Given a `speed_factor` (0.5 to halve latency, for example), auto caching determines "
          "the caching schedule that achieves the desired latency reduction.");
  caching::declare_identity(cls, "auto", caching::standard_compatibility(true));
  cls.def("get_hyperparameters", "(self) -> list", [](Call& c) {
    py::list objectives;
    objectives.append("fidelity");
    objectives.append("quality");
    py::list hyperparameters;
    hyperparameters.append(caching::speed_factor_hyperparameter());
    hyperparameters.append(caching::cache_mode_hyperparameter(
        /*with_midpoint=*/true,
        "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor "
        "expansion for more accurate approximation, and ab uses Adams-Bashforth cache mode, and "
        "bdf uses Backward Differentiation Formula cache mode, and midpoint uses a mix of "
        "interpolation and extrapolation for better results."));
    // objective chooses between "fidelity" and "quality", defaulting to "fidelity".
    hyperparameters.append(c.global(PYC_STR("CategoricalHyperparameter"))(
        "objective", py::arg("choices") = objectives, py::arg("default_value") = "fidelity",
        py::arg("meta") = pyclass::desc_meta(
            "Controls the objective of the caching schedule. Fidelity yields high "
            "similarityto the outputs of base model, while quality objective prioritizes "
            "quality.")));
    hyperparameters.append(caching::custom_model_hyperparameter());
    return hyperparameters;
  });
  caching::declare_helper_model_check(cls);
  cls.def("_apply", caching::kHelperApplySignature, [](Call& c) {
    // c[0] and c[1] are the first two parameters after self in kHelperApplySignature.
    py::handle model = c[0], config = c[1];
    // The cache mode comes first: its name also picks the schedule's table set.
    py::object cache = c.global(PYC_STR("create_cache"))(config[py::str("cache_mode")]);
    py::dict schedule_kwargs;
    schedule_kwargs["schedule_name"] = "auto";
    // A diffusers pipeline names itself and its scheduler; for others the schedule falls back
    // to its default tables.
    if (pyclass::truthy(c.global(PYC_STR("is_diffusers_model"))(model))) {
      // Both names are type names: a pipeline of class X gives "X", and the scheduler's type name
      // is read from its `scheduler` attribute, so a diffusers model without one raises
      // AttributeError here.
      schedule_kwargs["model_name"] = py::str(py::type::of(model).attr("__name__"));
      schedule_kwargs["scheduler_name"] =
          py::str(py::type::of(pyclass::getattr(model, PYC_STR("scheduler"))).attr("__name__"));
    }
    schedule_kwargs["speed_factor"] = config[py::str("speed_factor")];
    schedule_kwargs["objective"] = config[py::str("objective")];
    schedule_kwargs["cache_mode"] = config[py::str("cache_mode")];
    // create_schedule receives keywords only; model_name and scheduler_name are absent for a model
    // that is not a diffusers one.
    py::object schedule =
        pyclass::call(c.global(PYC_STR("create_schedule")), py::tuple(), schedule_kwargs);
    // The method returns whatever attach_cache_helper returns for the model, config, schedule and
    // cache.
    return caching::attach_cache_helper(model, config, schedule, cache);
  });
  caching::declare_no_packages(cls);
  cls.finish();
}
