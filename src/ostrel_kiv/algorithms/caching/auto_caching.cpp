// AutoCacher: the steps to compute come from precomputed cache orders of the pipeline and its
// scheduler, for a requested speed factor.
#include "caching/cacher.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

namespace {

py::handle g_module;

}  // namespace

PYBIND11_MODULE(auto_caching, m) {
  g_module = m;
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "UniformFloatHyperparameter"});
  caching::import_helper_cacher_names(m);
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils", {"is_diffusers_model"});

  pyclass::ClassBuilder cls(m, "AutoCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement auto caching for Image-Gen and Video-Gen models.\n\n"
          "Given a `speed_factor` (0.5 to halve latency, for example), auto caching determines "
          "the caching schedule that achieves the desired latency reduction.");
  caching::declare_identity(cls, "auto", caching::standard_compatibility(true));
  cls.def("get_hyperparameters", "(self) -> list",
          [](Call&) {
            py::list objectives;
            objectives.append("fidelity");
            objectives.append("quality");
            py::list hyperparameters;
            hyperparameters.append(caching::speed_factor_hyperparameter(g_module));
            hyperparameters.append(g_module.attr("CategoricalHyperparameter")(
                "cache_mode", py::arg("choices") = caching::cache_mode_choices(true),
                py::arg("default_value") = "default",
                py::arg("meta") = caching::desc(
                    "Controls caching mode. Default uses a simple caching strategy, while taylor "
                    "uses Taylor expansion for more accurate approximation, and ab uses "
                    "Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
                    "cache mode, and midpoint uses a mix of interpolation and extrapolation for "
                    "better results.")));
            hyperparameters.append(g_module.attr("CategoricalHyperparameter")(
                "objective", py::arg("choices") = objectives, py::arg("default_value") = "fidelity",
                py::arg("meta") = caching::desc(
                    "Controls the objective of the caching schedule. Fidelity yields high "
                    "similarityto the outputs of base model, while quality objective prioritizes "
                    "quality.")));
            hyperparameters.append(caching::custom_model_hyperparameter(g_module));
            return hyperparameters;
          });
  caching::declare_helper_model_check(cls, g_module);
  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
           [](Call& c) {
             py::handle model = c[0], config = c[1];
             // The cache mode comes first: its name also picks the schedule's table set.
             py::object cache = g_module.attr("create_cache")(config[py::str("cache_mode")]);
             py::object schedule;
             if (pyclass::truthy(g_module.attr("is_diffusers_model")(model))) {
               py::str model_name = py::type::of(model).attr("__name__");
               py::str scheduler_name =
                   py::type::of(pyclass::getattr(model, PYC_STR("scheduler"))).attr("__name__");
               py::object speed_factor = config[py::str("speed_factor")];
               py::object objective = config[py::str("objective")];
               py::object cache_mode = config[py::str("cache_mode")];
               schedule = g_module.attr("create_schedule")(
                   py::arg("schedule_name") = "auto", py::arg("model_name") = model_name,
                   py::arg("scheduler_name") = scheduler_name,
                   py::arg("speed_factor") = speed_factor, py::arg("objective") = objective,
                   py::arg("cache_mode") = cache_mode);
             } else {
               py::object speed_factor = config[py::str("speed_factor")];
               py::object objective = config[py::str("objective")];
               py::object cache_mode = config[py::str("cache_mode")];
               schedule = g_module.attr("create_schedule")(
                   py::arg("schedule_name") = "auto", py::arg("speed_factor") = speed_factor,
                   py::arg("objective") = objective, py::arg("cache_mode") = cache_mode);
             }
             py::object custom_model = config[py::str("custom_model")];
             caching::attach_helper(model, g_module.attr("create_cache_helper"),
                                    py::make_tuple(model, schedule, cache, custom_model));
             return py::reinterpret_borrow<py::object>(model);
           });
  caching::declare_no_packages(cls);
  cls.finish();
}
