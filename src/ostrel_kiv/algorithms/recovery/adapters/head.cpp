// HeadAdapter: makes the one linear head of a frozen model trainable again.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;

PYCLASS_MODULE(head, m) {
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("torch") = py::module_::import("torch");
  // `from ostrel_kiv.algorithms.recovery.adapters import OstrelAdapter, utils`
  py::module_::import("ostrel_kiv.algorithms.recovery.adapters.utils");
  pyclass::import_into(m, "ostrel_kiv.algorithms.recovery.adapters", {"OstrelAdapter", "utils"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});

  pyclass::ClassBuilder cls(m, "HeadAdapter", py::make_tuple(m.attr("OstrelAdapter")));
  cls.doc("Adapter for finetuning the model's head while keeping the backbone as is.");
  cls.attr("adapter_prefix", py::str("head"));
  // The head adapter has no hyperparameters of its own.
  cls.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs) -> list",
                      [](Call&) { return py::list(); });
  cls.def_classmethod("activate", "(cls, model, *args, **kwargs)", [](Call& c) -> py::object {
    py::object model = c.get(0);
    py::object linear = c.global(PYC_STR("torch")).attr("nn").attr("Linear");
    // Members as Python lists them (sorted by name; properties evaluated; one layer under two
    // names counts twice): a linear layer whose name contains "head".
    py::list names;
    py::list heads;
    // inspect.getmembers sees only attributes directly on the model, so a head nested inside a
    // submodule is not found.
    for (py::handle member : c.global(PYC_STR("inspect")).attr("getmembers")(model)) {
      std::vector<py::object> pair = pyclass::unpack(member, 2);  // for name, value in ...
      py::object name = pair[0];
      py::object value = pair[1];
      int is_linear = PyObject_IsInstance(value.ptr(), linear.ptr());
      if (is_linear < 0) throw py::error_already_set();
      if (!is_linear) continue;
      // Matching is case-insensitive on the attribute name: "lm_head" and "classifierHead" both
      // qualify, but only when the value is an nn.Linear.
      if (!pyclass::contains(pyclass::call_method(name, PYC_STR("lower")), py::str("head"))) {
        continue;
      }
      names.append(name);
      heads.append(value);
    }
    // Anything other than exactly one match, whether zero or two, leaves the model unchanged and
    // reports zero activated and zero skipped parameters.
    if (py::len(heads) != 1) {
      c.global(PYC_STR("ostrel_logger")).attr("warning")(
          py::str("Found multiple heads but expected only one: {}. Skipping head finetuning.")
              .format(names));
      return py::make_tuple(model, 0, 0);
    }
    py::object num_activ_param = py::int_(0);
    py::object num_skip_param = py::int_(0);
    // Each parameter of the head is counted once: the element count goes to the activated total
    // when utils.is_trainable accepts it and to the skipped total otherwise; for example, a 768×2
    // weight plus a bias of 2 gives 1538 activated.
    for (py::handle param : heads[0].attr("parameters")()) {
      if (pyclass::truthy(c.global(PYC_STR("utils")).attr("is_trainable")(param))) {
        setattr(param, PYC_STR("requires_grad"), py::bool_(true));
        num_activ_param = num_activ_param + pyclass::call_method(param, PYC_STR("numel"));
      } else {
        num_skip_param = num_skip_param + pyclass::call_method(param, PYC_STR("numel"));
      }
    }
    return py::make_tuple(model, num_activ_param, num_skip_param);
  });
  cls.finish();
}
