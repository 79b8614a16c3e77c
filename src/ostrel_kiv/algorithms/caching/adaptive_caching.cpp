// AdaptiveCacher: an adaptive schedule decides during each run, from the change of the latents,
// which steps may take the cache mode's prediction.
#include "caching/cacher.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

namespace {

py::handle g_module;

}  // namespace

PYBIND11_MODULE(adaptive_caching, m) {
  g_module = m;
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "OrdinalHyperparameter",
                        "UniformFloatHyperparameter"});
  caching::import_helper_cacher_names(m);

  pyclass::ClassBuilder cls(m, "AdaptiveCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement adaptive caching for Image-Gen models.\n\n"
          "Adaptive caching adjusts caching for each prompt, determining the inference steps at "
          "which cached outputs are reused.");
  caching::declare_identity(cls, "adaptive", caching::standard_compatibility(false));
  cls.def("get_hyperparameters", "(self) -> list",
          [](Call&) {
            py::list sequence;
            for (int i = 1; i <= 5; ++i) sequence.append(i);
            py::list hyperparameters;
            hyperparameters.append(g_module.attr("UniformFloatHyperparameter")(
                "threshold", py::arg("lower") = 0.001, py::arg("upper") = 0.2,
                py::arg("default_value") = 0.01,
                py::arg("meta") = caching::desc(
                    "How much the difference between the current and previous latent can be "
                    "before caching.Higher is faster, but reduces quality.")));
            hyperparameters.append(g_module.attr("OrdinalHyperparameter")(
                "max_skip_steps", py::arg("sequence") = sequence, py::arg("default_value") = 4,
                py::arg("meta") = caching::desc("How many steps are allowed to be skipped in a "
                                                "row. Higher is faster, but reduces quality.")));
            hyperparameters.append(g_module.attr("CategoricalHyperparameter")(
                "cache_mode", py::arg("choices") = caching::cache_mode_choices(false),
                py::arg("default_value") = "default",
                py::arg("meta") = caching::desc(
                    "Controls cache mode. Default uses a simple caching strategy, while taylor uses "
                    "Taylor expansion for a more accurate approximation, and ab uses "
                    "Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
                    "cache mode.")));
            hyperparameters.append(caching::custom_model_hyperparameter(g_module));
            return hyperparameters;
          });
  caching::declare_helper_model_check(cls, g_module);
  cls.def("_apply", "(self, model: Any, krell_config: KrellConfigPrefixWrapper) -> Any",
           [](Call& c) {
             py::handle model = c[0], config = c[1];
             py::object threshold = config[py::str("threshold")];
             py::object max_skip_steps = config[py::str("max_skip_steps")];
             py::object schedule = g_module.attr("create_schedule")(
                 py::arg("schedule_name") = "adaptive", py::arg("threshold") = threshold,
                 py::arg("max_skip_steps") = max_skip_steps);
             py::object cache = g_module.attr("create_cache")(config[py::str("cache_mode")]);
             py::object custom_model = config[py::str("custom_model")];
             caching::attach_helper(model, g_module.attr("create_cache_helper"),
                                    py::make_tuple(model, schedule, cache, custom_model));
             return py::reinterpret_borrow<py::object>(model);
           });
  caching::declare_no_packages(cls);
  cls.finish();
}
