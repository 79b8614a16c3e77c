// Utilities of the searches. Each definition has its own function below; the module body
// binds the imports and then runs them in the module's order.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

py::handle g_module;

py::object global(const char* name) { return g_module.attr(name); }

void import_names(py::module_& m) {
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("uuid") = py::module_::import("uuid");
  m.attr("np") = py::module_::import("numpy");
  m.attr("optuna") = py::module_::import("optuna");
  pyclass::import_into(m, "ConfigSpace",
                       {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter",
                        "UniformFloatHyperparameter", "UniformIntegerHyperparameter"});
  pyclass::import_into(m, "ConfigSpace.exceptions", {"ForbiddenValueError"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfig"});
  pyclass::import_into(m, "ostrel.config.krell_space", {"ALGORITHM_GROUPS"});
  pyclass::import_into(m, "ostrel.logging.logger", {"OstrelLoggerContext", "ostrel_logger"});
  m.attr("hf_logging") = py::module_::import("transformers.utils.logging");
  pyclass::import_into(m, "ostrel_kiv.optimization_agent.instant_search",
                       {"check_configuration_compatibility"});
}

// The libraries a search drives, quiet for its length: optuna's verbosity (left as set when
// the context ends), the transformers progress bars (on again afterwards) and the base
// library's logging context.
void define_logging_context(py::module_& m) {
  pyclass::ClassBuilder(m, "OptimizationAgentLoggingContext")
      .doc("Quiets optuna, the transformers progress bars and the base library's logger for "
           "the length of a search.")
      .def("__init__", "(self, verbose)",
           [](Call& c) {
             pyclass::setattr(c.self(), PYC_STR("verbose"), c[0]);
             pyclass::setattr(c.self(), PYC_STR("ostrel_logger_context"),
                              global("OstrelLoggerContext")(c[0]));
             return py::none();
           })
      .def("__enter__", "(self)",
           [](Call& c) {
             py::object logging = global("optuna").attr("logging");
             bool verbose = pyclass::truthy(pyclass::getattr(c.self(), PYC_STR("verbose")));
             logging.attr("set_verbosity")(logging.attr(verbose ? "DEBUG" : "ERROR"));
             global("hf_logging").attr("disable_progress_bar")();
             pyclass::call_method(pyclass::getattr(c.self(), PYC_STR("ostrel_logger_context")),
                                  PYC_STR("__enter__"));
             return py::none();
           })
      .def("__exit__", "(self, exc_type, exc_val, exc_tb)",
           [](Call& c) {
             pyclass::call_method(pyclass::getattr(c.self(), PYC_STR("ostrel_logger_context")),
                                  PYC_STR("__exit__"), {c[0], c[1], c[2]});
             global("hf_logging").attr("enable_progress_bar")();
             return py::none();
           })
      .finish();
}

}  // namespace

PYCLASS_MODULE(search_utils, m) {
  g_module = m;
  m.doc() = "Utilities of the optimization agent's searches.";
  import_names(m);
  define_logging_context(m);
}
