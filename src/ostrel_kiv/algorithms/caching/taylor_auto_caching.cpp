// TaylorAutoCacher (deprecated): the caching utilities' Taylor helper runs the backbone at the
// steps of an automatic schedule, chosen from the fidelity cache orders of the pipeline and its
// scheduler, and extrapolates the others.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;
using pyclass::contains;
using pyclass::item;

namespace {

// Returns the plain, unqualified name of the object's type; the cache-order lookups key on it, so
// a subclass of a supported pipeline does not match its row.
py::object class_name(py::handle obj) {
  return py::type::of(obj).attr("__name__");
}

}  // namespace

PYCLASS_MODULE(taylor_auto_caching, m) {
  pyclass::import_into(m, "ConfigSpace", {"OrdinalHyperparameter", "UniformFloatHyperparameter"});
  caching::import_taylor_cacher_names(m);
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils", {"create_auto_schedule"});
  // These are the same dict objects the cache_order module built at import, so lookups here read
  // shared data that must not be mutated.
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_order",
                       {"FIDELITY_CACHE_ORDERS", "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
                        "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL"});

  pyclass::ClassBuilder cls(m, "TaylorAutoCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement Taylor auto caching for Image-Gen and Video-Gen models.\n\n"
          "Given a `speed_factor`, the steps at which the backbone is computed come from the "
          "cache orders of the pipeline and its scheduler; the remaining steps are predicted by a "
          "Taylor expansion up to `max_order`.\n\n"
          "Deprecated: use the `auto` cacher with cache_mode='taylor'.");
  caching::declare_identity(cls, "taylor_auto", caching::standard_compatibility(true));
  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::list hyperparameters;
    // Exactly two hyperparameters are exposed: the speed factor and the Taylor expansion order.
    hyperparameters.append(caching::speed_factor_hyperparameter());
    hyperparameters.append(caching::max_order_hyperparameter(1));
    return hyperparameters;
  });
  caching::declare_backbone_model_check(cls);
  cls.def("get_cache_orders", "(self, model: Any) -> dict[int, list[int]]",
          [](Call& c) -> py::object {
            py::handle model = c[0];
            py::object model_name = class_name(model);
            // The model must have a `scheduler` attribute; the lookup raises otherwise.
            py::object scheduler_name = class_name(pyclass::getattr(model, PYC_STR("scheduler")));
            py::object orders = c.global(PYC_STR("FIDELITY_CACHE_ORDERS"));
            // Example: FluxPipeline with DPMSolverMultistepScheduler has no matching row, so it
            // falls back to FlowMatchEulerDiscreteScheduler, whose rows cover 15, 28, 50 and 100
            // steps. Every default scheduler of a known pipeline has a row of its own.
            if (contains(orders, model_name)) {
              // A known pipeline: its own scheduler's row, else its default scheduler's.
              py::object by_scheduler = item(orders, model_name);
              if (!contains(by_scheduler, scheduler_name)) {
                scheduler_name =
                    item(c.global(PYC_STR("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL")), model_name);
              }
              return item(by_scheduler, scheduler_name);
            }
            // An unknown pipeline is resolved through its scheduler. For example, PNDMScheduler
            // maps to StableDiffusionPipeline's 50-step row, and an unknown scheduler ends at
            // StableDiffusionXLPipeline's EulerDiscreteScheduler row.
            py::object model_for_scheduler =
                c.global(PYC_STR("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER"));
            if (!contains(model_for_scheduler, scheduler_name)) {
              // Neither is known: the rows of the Euler scheduler's default pipeline.
              scheduler_name = py::str("EulerDiscreteScheduler");
            }
            // The result maps a step count to its cache order; it is the table's own dict, not a
            // copy.
            return item(item(orders, item(model_for_scheduler, scheduler_name)), scheduler_name);
          });
  cls.def("_apply", caching::kHelperApplySignature, [](Call& c) {
    // The warning is issued on every apply call, before any other work is done.
    caching::warn_deprecated("taylor_auto_caching", "the `auto` cacher with cache_mode='taylor'");
    py::handle self = c.self(), model = c[0], config = c[1];
    py::object backbone = c.global(PYC_STR("get_model_backbone"))(model);
    // The call goes through method lookup, so a subclass that overrides `get_cache_orders` changes
    // which rows the schedule uses.
    py::object cache_orders = pyclass::call_method(self, PYC_STR("get_cache_orders"), {model});
    py::dict keywords;
    keywords["speed_factor"] = config[py::str("speed_factor")];
    keywords["cache_orders"] = cache_orders;
    // The builder carries the `create_auto_schedule` name together with the speed factor and cache
    // orders; the Taylor helper receives it alongside the backbone and config.
    py::object builder = caching::schedule_builder("create_auto_schedule", keywords);
    return caching::attach_taylor_helper(model, config, backbone, builder);
  });
  caching::declare_no_packages(cls);
  cls.finish();
}
