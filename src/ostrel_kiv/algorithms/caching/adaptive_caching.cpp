// AdaptiveCacher: an adaptive schedule decides during each run, from the change of the latents,
// which steps may take the cache mode's prediction.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;

// The imported names become module globals that the bodies read through c.global at call time, so
// patching them on the module takes effect.
PYCLASS_MODULE(adaptive_caching, m) {
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "OrdinalHyperparameter",
                        "UniformFloatHyperparameter"});
  caching::import_helper_cacher_names(m);

  // OstrelCacher is read from the module here, so import_helper_cacher_names must run before this
  // line.
  pyclass::ClassBuilder cls(m, "AdaptiveCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement adaptive caching for Image-Gen models.\n\n"
          "Adaptive caching adjusts caching for each prompt, determining the inference steps at "
          "which cached outputs are reused.");
  caching::declare_identity(cls, "adaptive", caching::standard_compatibility(false));
  cls.def("get_hyperparameters", "(self) -> list", [](Call& c) {
    py::list sequence;
    // max_skip_steps is ordinal over 1 to 5, defaulting to 4.
    for (int i = 1; i <= 5; ++i) sequence.append(i);
    py::list hyperparameters;
    hyperparameters.append(c.global(PYC_STR("UniformFloatHyperparameter"))(
        "threshold", py::arg("lower") = 0.001, py::arg("upper") = 0.2,
        py::arg("default_value") = 0.01,
        py::arg("meta") = pyclass::desc_meta(
            "How much the difference between the current and previous latent can be before "
            "caching.Higher is faster, but reduces quality.")));
    hyperparameters.append(c.global(PYC_STR("OrdinalHyperparameter"))(
        "max_skip_steps", py::arg("sequence") = sequence, py::arg("default_value") = 4,
        py::arg("meta") = pyclass::desc_meta("How many steps are allowed to be skipped in a row. "
                                        "Higher is faster, but reduces quality.")));
    // with_midpoint is false here, and the description names no midpoint mode.
    hyperparameters.append(caching::cache_mode_hyperparameter(
        /*with_midpoint=*/false,
        "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor "
        "expansion for a more accurate approximation, and ab uses Adams-Bashforth cache mode, "
        "and bdf uses Backward Differentiation Formula cache mode."));
    hyperparameters.append(caching::custom_model_hyperparameter());
    return hyperparameters;
  });
  caching::declare_helper_model_check(cls);
  // `_apply` comes from the shared helper, given the schedule name "adaptive" and the two
  // hyperparameter names defined above.
  caching::declare_two_value_apply(cls, "adaptive", "threshold", "max_skip_steps");
  caching::declare_no_packages(cls);
  // The class is made from the collected namespace only here, so every def must come before this
  // call.
  cls.finish();
}
