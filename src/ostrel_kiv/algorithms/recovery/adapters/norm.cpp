// NormAdapter: makes the parameters of a frozen model's normalization layers trainable again.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;

PYCLASS_MODULE(norm, m) {
  m.attr("torch") = py::module_::import("torch");
  // `from ostrel_kiv.algorithms.recovery.adapters import OstrelAdapter, utils`
  py::module_::import("ostrel_kiv.algorithms.recovery.adapters.utils");
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.adapters", {"OstrelAdapter", "utils"});

  // Class names, not classes: a model family's own norm class (LlamaRMSNorm) is found without
  // importing the library that defines it.
  m.attr("NORM_CLASS_NAMES") = py::make_tuple(
      "BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm", "InstanceNorm1d",
      "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm");

  pyclass::ClassBuilder cls(m, "NormAdapter", py::make_tuple(m.attr("OstrelAdapter")));
  cls.doc("Adapter for norm parameters.");
  cls.attr("adapter_prefix", py::str("norm"));
  cls.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs) -> list",
                      [](Call&) { return py::list(); });
  cls.def_classmethod("activate", "(cls, model, *args, **kwargs)", [](Call& c) {
    py::object model = c.get(0);
    py::dict kwargs;
    kwargs["target_classes"] = c.global(PYC_STR("NORM_CLASS_NAMES"));
    py::object counts = pyclass::call(
        c.global(PYC_STR("utils")).attr("unfreeze_submodules_by_class_name"), py::make_tuple(model),
        kwargs);
    std::vector<py::object> pair = pyclass::unpack(counts, 2);
    return py::make_tuple(model, pair[0], pair[1]);
  });
  cls.finish();
}
