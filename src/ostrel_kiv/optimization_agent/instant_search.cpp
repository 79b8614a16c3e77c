// Instant search: the first entry of a fixed preference list that loads into the configuration
// and fits the model, chosen by the kind of the task's efficiency metric. Nothing is measured.
#include <string>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Ann;
using pyclass::Call;
using pyclass::module_global;

namespace {

// An entry of a preference list: keys in the order given.
py::dict entry(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (const auto& [key, value] : items) d[key] = value;
  return d;
}

py::list speed_ranking() {
  py::list ranking;
  ranking.append(entry({{"cacher", py::str("auto")}, {"compiler", py::str("torch_compile")}}));
  for (const char* compiler : {"stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"}) {
    ranking.append(entry({{"compiler", py::str(compiler)}}));
  }
  return ranking;
}

py::list memory_ranking() {
  py::list ranking;
  ranking.append(entry({{"quantizer", py::str("awq")}}));
  ranking.append(entry({{"quantizer", py::str("quanto")}, {"quanto_weight_bits", py::int_(4)}}));
  ranking.append(
      entry({{"quantizer", py::str("torchao_autoquant")}, {"compiler", py::str("torch_compile")}}));
  ranking.append(entry({{"quantizer", py::str("torch_dynamic")}}));
  return ranking;
}

// Runs `step`; a ValueError (or a subclass of it) it raises makes the result false, after the
// configuration is flushed. Any other exception passes on.
bool passes(py::handle krell_config, const std::function<void()>& step) {
  try {
    step();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    // The flush runs as an `except` block: an error of the flush carries the refusal as its
    // context.
    pyclass::except([&] { pyclass::call_method(krell_config, PYC_STR("flush_configuration")); });
    return false;
  }
  return true;
}

py::object check_configuration_compatibility(py::handle model, py::handle krell_config,
                                             py::handle configuration_dict) {
  pyclass::check_arg(configuration_dict, "configuration_dict", Ann::Dict);
  module_global(PYC_STR("ostrel_logger"))
      .attr("debug")(pyclass::text("Checking configuration compatibility with " +
                                   pyclass::str(configuration_dict) + "..."));
  if (!passes(krell_config, [&] {
        pyclass::call_method(krell_config, PYC_STR("load_dict"), {configuration_dict});
      })) {
    return py::bool_(false);
  }
  if (!passes(krell_config, [&] {
        // Always the package's table, whatever dictionary was loaded.
        module_global(PYC_STR("check_model_compatibility"))(model, krell_config, module_global(PYC_STR("OSTREL_KIV_ALGORITHMS")));
      })) {
    return py::bool_(false);
  }
  return py::bool_(true);
}

py::object instant_search(py::handle model, py::handle krell_config, py::handle task,
                          py::handle verbose) {
  py::list speed = speed_ranking();
  py::list memory = memory_ranking();
  py::object context = module_global(PYC_STR("OstrelLoggerContext"))(verbose);
  return pyclass::with(context, [&](py::handle) -> py::object {
    py::object logger = module_global(PYC_STR("ostrel_logger"));
    // Distinct metric objects, in the order of a set of them.
    py::object distinct = py::module_::import("builtins").attr("set")(
        pyclass::call_method(task, PYC_STR("get_stateless_metrics")));
    py::list metrics(distinct);
    if (metrics.size() == 0) {
      pyclass::value_error(
          "No benchmark efficiency metric found. Please provide at least one benchmark "
          "efficiency metric.");
    }
    py::object metric = metrics[0];
    if (metrics.size() > 1) {
      // The metric's name is any str a caller chose, lone surrogates included.
      logger.attr("warning")(pyclass::text(
          "More than one benchmark efficiency metric found which is currently not supported for "
          "instant search. \nUsing first metric `'" +
          pyclass::str(pyclass::getattr(metric, PYC_STR("metric_name"))) + "'`."));
    }
    py::list ranking;
    if (py::isinstance(metric, module_global(PYC_STR("LatencyMetric")))) {
      ranking = speed;
    } else if (py::isinstance(metric, module_global(PYC_STR("DiskMemoryMetric")))) {
      ranking = memory;
    } else {
      pyclass::value_error(pyclass::str(metric) + " is currently not yet supported.");
    }
    bool found = false;
    for (py::handle candidate : ranking) {
      py::object fits = module_global(PYC_STR("check_configuration_compatibility"))(model, krell_config, candidate);
      if (pyclass::truthy(fits)) {
        pyclass::call_method(krell_config, PYC_STR("load_dict"), {candidate});
        logger.attr("info")(pyclass::text("Found configuration! Recommended configuration: " +
                                          pyclass::str(krell_config)));
        found = true;
        break;
      }
    }
    if (!found) {
      logger.attr("error")("No compatible configuration found. Returning an empty configuration.");
    }
    return py::reinterpret_borrow<py::object>(krell_config);
  });
}

}  // namespace

PYCLASS_MODULE(instant_search, m) {
  m.doc() = "Instant search: a configuration from fixed preference lists, without measuring.";
  pyclass::import_into(m, "ostrel.evaluation.metrics.metric_elapsed_time", {"LatencyMetric"});
  pyclass::import_into(m, "ostrel.evaluation.metrics.metric_memory", {"DiskMemoryMetric"});
  pyclass::import_into(m, "ostrel.evaluation.task", {"Task"});
  pyclass::import_into(m, "ostrel.logging.logger", {"OstrelLoggerContext", "ostrel_logger"});
  pyclass::import_into(m, "ostrel.krell", {"check_model_compatibility"});
  pyclass::import_into(m, "ostrel_kiv", {"KrellConfig"});
  pyclass::import_into(m, "ostrel_kiv.algorithms", {"OSTREL_KIV_ALGORITHMS"});
  // The table must be a plain dict; None passes here and fails every call that relies on it as
  // the default.
  py::object table = m.attr("OSTREL_KIV_ALGORITHMS");
  pyclass::check_result(table, Ann::Dict);

  // The default of `configuration_dict` is the table bound now, an object a signature text
  // cannot spell: it is set on the parsed signature, and `__signature__` shows it.
  pyclass::Signature sig =
      pyclass::Signature::parse("(model, krell_config, configuration_dict=None) -> bool");
  sig.params[2].default_value = table;
  sig.text = "(model, krell_config, configuration_dict=OSTREL_KIV_ALGORITHMS)";
  py::object fn = pyclass::make_function(
      "check_configuration_compatibility", pyclass::str(m.attr("__name__")),
      std::move(sig), [](Call& c) { return check_configuration_compatibility(c[0], c[1], c[2]); },
      py::tuple(),
      "Whether `configuration_dict` loads into `krell_config` and fits `model`.\n\n"
      "On success the dictionary stays loaded; otherwise the configuration is flushed.");
  m.attr("check_configuration_compatibility") = fn;
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object positional = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list parameters;
  parameters.append(parameter("model", positional));
  parameters.append(parameter("krell_config", positional));
  parameters.append(parameter("configuration_dict", positional, py::arg("default") = table));
  fn.attr("__signature__") = inspect.attr("Signature")(
      parameters, py::arg("return_annotation") = py::module_::import("builtins").attr("bool"));

  pyclass::def_function(
      m, "instant_search", "(model, krell_config, task, verbose)",
      [](Call& c) { return instant_search(c[0], c[1], c[2], c[3]); },
      "Load into `krell_config` the first preference entry that fits `model` and return it.\n\n"
      "The task's efficiency metric selects the list: a latency metric the speed preferences, "
      "a disk-memory metric the memory preferences.");
}
