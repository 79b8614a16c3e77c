// PeriodicCacher: the backbone runs at the steps of a periodic schedule; the cache mode predicts
// the others.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

PYCLASS_MODULE(periodic_caching, m) {
  pyclass::import_into(m, "ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"});
  caching::import_helper_cacher_names(m);

  pyclass::ClassBuilder cls(m, "PeriodicCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement periodic caching for Image-Gen and Video-Gen models.\n\n"
          "After a configurable `start_step`, the backbone (a UNet or a transformer) is computed "
          "every `cache_interval` steps, and the cached output is used for the remaining steps.");
  caching::declare_identity(cls, "periodic", caching::standard_compatibility(false));
  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::list hyperparameters;
    hyperparameters.append(caching::cache_interval_hyperparameter());
    hyperparameters.append(caching::start_step_hyperparameter());
    hyperparameters.append(caching::cache_mode_hyperparameter(
        /*with_midpoint=*/true,
        "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor "
        "expansion for more accurate approximation, and ab uses Adams-Bashforth cache mode, and "
        "bdf uses Backward Differentiation Formula cache mode, and midpoint uses a mix of "
        "interpolation and extrapolation for better results."));
    hyperparameters.append(caching::custom_model_hyperparameter());
    return hyperparameters;
  });
  caching::declare_helper_model_check(cls);
  caching::declare_two_value_apply(cls, "periodic", "cache_interval", "start_step");
  caching::declare_no_packages(cls);
  cls.finish();
}
