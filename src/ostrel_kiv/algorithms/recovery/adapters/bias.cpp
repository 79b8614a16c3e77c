// BiasAdapter: makes the bias parameters of a frozen model trainable again.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;

PYCLASS_MODULE(bias, m) {
  m.attr("torch") = py::module_::import("torch");
  // `from ostrel_kiv.algorithms.recovery.adapters import OstrelAdapter, utils`
  py::module_::import("ostrel_kiv.algorithms.recovery.adapters.utils");
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.adapters", {"OstrelAdapter", "utils"});

  pyclass::ClassBuilder cls(m, "BiasAdapter", py::make_tuple(m.attr("OstrelAdapter")));
  cls.doc("Adapter for bias finetuning.");
  cls.attr("adapter_prefix", py::str("bias"));
  // Bias finetuning has nothing to tune, so the configuration space receives no hyperparameters
  // from this adapter.
  cls.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs) -> list",
                      [](Call&) { return py::list(); });
  cls.def_classmethod("activate", "(cls, model, *args, **kwargs)",
                      [](Call& c) {
                        py::object model = c.get(0);
                        py::dict kwargs;
                        // Matching is by parameter name against the tuple ("bias",), so no module
                        // classes need to be listed.
                        kwargs["target_modules"] = py::make_tuple("bias");
                        py::object counts = pyclass::call(
                            c.global(PYC_STR("utils")).attr("unfreeze_parameters_by_name"),
                            py::make_tuple(model), kwargs);
                        // The helper's result must unpack into exactly two values; they are
                        // returned after the model, in the same (model, count, count) shape the
                        // other adapters return.
                        std::vector<py::object> pair = pyclass::unpack(counts, 2);
                        return py::make_tuple(model, pair[0], pair[1]);
                      });
  cls.finish();
}
