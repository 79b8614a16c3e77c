// TaylorCacher (deprecated): the caching utilities' Taylor helper runs the backbone at the steps
// of a periodic schedule and extrapolates the others.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

PYCLASS_MODULE(taylor_caching, m) {
  pyclass::import_into(m, "ConfigSpace", {"OrdinalHyperparameter"});
  caching::import_taylor_cacher_names(m);
  // `_apply` hands the schedule builder this function's name as a string.
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils", {"create_periodic_schedule"});

  // The base class is read from the module, so the names imported above must be in place before
  // this line.
  pyclass::ClassBuilder cls(m, "TaylorCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement Taylor caching for Image-Gen and Video-Gen models.\n\n"
          "After a configurable `start_step`, the backbone (a UNet or a transformer) is computed "
          "every `cache_interval` steps; the remaining steps are predicted by a Taylor expansion "
          "up to `max_order`.\n\n"
          "Deprecated: use the `periodic` cacher with cache_mode='taylor'.");
  caching::declare_identity(cls, "taylor", caching::standard_compatibility(false));
  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::list hyperparameters;
    hyperparameters.append(caching::max_order_hyperparameter(2));
    hyperparameters.append(caching::cache_interval_hyperparameter());
    hyperparameters.append(caching::start_step_hyperparameter());
    return hyperparameters;
  });
  caching::declare_backbone_model_check(cls);
  // Every call warns of deprecation first; only cache_interval and start_step shape the schedule
  // here, while the whole config, with max_order, goes to the Taylor helper.
  cls.def("_apply", caching::kHelperApplySignature, [](Call& c) {
    caching::warn_deprecated("taylor_caching",
                             "the `periodic` cacher with cache_mode='taylor'");
    py::handle model = c[0], config = c[1];
    // Resolved from the module's globals at call time, not when the module loads.
    py::object backbone = c.global(PYC_STR("get_model_backbone"))(model);
    py::dict keywords;
    // A config with cache_interval 3 and start_step 10 gives a builder for
    // create_periodic_schedule(cache_interval=3, start_step=10).
    keywords["cache_interval"] = config[py::str("cache_interval")];
    keywords["start_step"] = config[py::str("start_step")];
    py::object builder = caching::schedule_builder("create_periodic_schedule", keywords);
    return caching::attach_taylor_helper(model, config, backbone, builder);
  });
  caching::declare_no_packages(cls);
  // Called last, after every member is declared.
  cls.finish();
}
