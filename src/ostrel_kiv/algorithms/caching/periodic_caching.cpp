// PeriodicCacher: the backbone runs at the steps of a periodic schedule; the cache mode predicts
// the others.
#include "caching/cacher.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

namespace {

py::handle g_module;

}  // namespace

PYBIND11_MODULE(periodic_caching, m) {
  g_module = m;
  pyclass::import_into(m, "ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"});
  caching::import_helper_cacher_names(m);

  pyclass::ClassBuilder cls(m, "PeriodicCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement periodic caching for Image-Gen and Video-Gen models.\n\n"
          "After a configurable `start_step`, the backbone (a UNet or a transformer) is computed "
          "every `cache_interval` steps, and the cached output is used for the remaining steps.");
  caching::declare_identity(cls, "periodic", caching::standard_compatibility(false));
  cls.def("get_hyperparameters", "(self) -> list",
          [](Call&) {
            py::list hyperparameters;
            hyperparameters.append(caching::cache_interval_hyperparameter(g_module));
            hyperparameters.append(caching::start_step_hyperparameter(g_module));
            hyperparameters.append(g_module.attr("CategoricalHyperparameter")(
                "cache_mode", py::arg("choices") = caching::cache_mode_choices(true),
                py::arg("default_value") = "default",
                py::arg("meta") = caching::desc(
                    "Controls cache mode. Default uses a simple caching strategy, while taylor uses "
                    "Taylor expansion for more accurate approximation, and ab uses Adams-Bashforth "
                    "cache mode, and bdf uses Backward Differentiation Formula cache mode, and "
                    "midpoint uses a mix of interpolation and extrapolation for better results.")));
            hyperparameters.append(caching::custom_model_hyperparameter(g_module));
            return hyperparameters;
          });
  caching::declare_helper_model_check(cls, g_module);
  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
           [](Call& c) {
             py::handle model = c[0], config = c[1];
             py::object cache_interval = config[py::str("cache_interval")];
             py::object start_step = config[py::str("start_step")];
             py::object schedule = g_module.attr("create_schedule")(
                 py::arg("schedule_name") = "periodic", py::arg("cache_interval") = cache_interval,
                 py::arg("start_step") = start_step);
             py::object cache = g_module.attr("create_cache")(config[py::str("cache_mode")]);
             py::object custom_model = config[py::str("custom_model")];
             caching::attach_helper(model, g_module.attr("create_cache_helper"),
                                    py::make_tuple(model, schedule, cache, custom_model));
             return py::reinterpret_borrow<py::object>(model);
           });
  caching::declare_no_packages(cls);
  cls.finish();
}
