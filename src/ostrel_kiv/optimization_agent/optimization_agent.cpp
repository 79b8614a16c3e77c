// OptimizationAgent: finds the algorithms and hyperparameters for a model and a task, and
// returns the configuration or the model with it applied.
#include <string>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

const char* const kNoDeviceMovement =
    "Model does not support device movement. Please provide a custom device cast function.";

// Moves the model to "cuda" and back to "cpu" through `move_to_device` with `raise_error=True`. It
// stores that function as `device_cast_fn` only when both moves succeed, so after a failure the
// attribute stays unset. A ValueError from either move is replaced by the message above, and any
// other error passes on unchanged.
void probe_default_device_cast(py::handle self, py::handle model) {
  try {
    module_global(PYC_STR("ostrel_logger")).attr("debug")("Testing if default device cast function is supported...");
    py::object move = module_global(PYC_STR("move_to_device"));
    move(model, "cuda", py::arg("raise_error") = true);
    // After a successful probe the model ends on the CPU, not on the GPU.
    move(model, "cpu", py::arg("raise_error") = true);
    pyclass::setattr(self, PYC_STR("device_cast_fn"), module_global(PYC_STR("move_to_device")));
  } catch (py::error_already_set& error) {
    // Only a ValueError is translated; everything else, interrupts included, is re-raised as it
    // came.
    if (!error.matches(PyExc_ValueError)) throw;
    // `raise ValueError(...)` inside `except ValueError`: raised while the caught error is
    // being handled, the new error carries it as its context.
    pyclass::except([] { pyclass::value_error(kNoDeviceMovement); });
  }
}

// Sets the four attributes the searches read later: `model`, `task`, `target_metrics` and
// `krell_config`, along with `device_cast_fn`. Arguments come positionally in the order of the
// registered signature `(model, task, device_cast_fn=None)`.
py::object init(Call& c) {
  py::handle self = c.self(), model = c[0], task = c[1], device_cast_fn = c[2];
  pyclass::setattr(self, PYC_STR("model"), model);
  pyclass::setattr(self, PYC_STR("task"), task);
  // Keeps the task's metric names in first-seen order, without duplicates. For example, metrics
  // named a, b, a give ['a', 'b']. The membership test scans the list, so this is quadratic in the
  // number of metrics.
  py::list names;
  for (py::handle metric : pyclass::getattr(task, PYC_STR("metrics"))) {
    py::object name = pyclass::getattr(metric, PYC_STR("metric_name"));
    if (!pyclass::contains(names, name)) names.append(name);
  }
  pyclass::setattr(self, PYC_STR("target_metrics"), names);
  // Each agent starts with its own empty configuration. `add_tokenizer`, `add_processor` and
  // `add_data` fill it, and both searches hand it on.
  pyclass::setattr(self, PYC_STR("krell_config"), module_global(PYC_STR("KrellConfig"))());
  // A function the caller supplied is stored untested; only the default `move_to_device` is probed
  // against the model.
  if (!device_cast_fn.is_none()) {
    pyclass::setattr(self, PYC_STR("device_cast_fn"), device_cast_fn);
  } else {
    probe_default_device_cast(self, model);
  }
  return py::none();
}

py::object instant_search(Call& c) {
  py::handle self = c.self(), return_config = c[0], verbose = c[1];
  // Without CUDA, only the configuration may be asked for. The check raises only when the result
  // would be the model with the configuration applied.
  bool cuda = pyclass::truthy(module_global(PYC_STR("torch")).attr("cuda").attr("is_available")());
  if (!cuda && !pyclass::truthy(return_config)) {
    pyclass::raise(PyExc_RuntimeError,
                   "CUDA is not available. OptimizationAgent is currently only supported on GPUs.");
  }
  // Passed by keyword, so the order of the module function's parameters does not matter here.
  py::dict kwargs;
  kwargs["model"] = pyclass::getattr(self, PYC_STR("model"));
  kwargs["krell_config"] = pyclass::getattr(self, PYC_STR("krell_config"));
  kwargs["task"] = pyclass::getattr(self, PYC_STR("task"));
  kwargs["verbose"] = verbose;
  // The module function of the same name.
  py::object config = pyclass::call(module_global(PYC_STR("instant_search")), py::tuple(), kwargs);
  if (pyclass::truthy(return_config)) return config;
  // With `return_config` false, `krell` applies the found configuration to the stored model, and
  // its result is returned instead of the configuration.
  return module_global(PYC_STR("krell"))(pyclass::getattr(self, PYC_STR("model")), config);
}

// Metric names are any str a caller chose, lone surrogates included.
py::str not_found(py::handle entry) {
  // For a metric object, the text is its `str()`, not its `metric_name`.
  return pyclass::text("Metric `'" + pyclass::str(entry) +
                       "'` not found in the task metrics. Unable to set as target metric.");
}

// Replaces `target_metrics` with the names from `c[0]` that the task knows. A string counts when
// some task metric has that `metric_name`; a metric object counts when it is itself among the
// task's metrics. Unknown entries get a warning and wrong types an error log; neither raises, so a
// list of only bad entries leaves `target_metrics` empty. Duplicates in the input are kept.
py::object set_target_metrics(Call& c) {
  py::handle self = c.self();
  py::object logger = module_global(PYC_STR("ostrel_logger"));
  py::list result;
  // Tested with `isinstance(entry, str)`, so subclasses of str are treated as names too.
  py::object text = py::module_::import("builtins").attr("str");
  py::tuple metric_kinds = py::make_tuple(module_global(PYC_STR("BaseMetric")), module_global(PYC_STR("StatefulMetric")));
  for (py::handle entry : c[0]) {
    py::object task_metrics = pyclass::getattr(pyclass::getattr(self, PYC_STR("task")), PYC_STR("metrics"));
    if (py::isinstance(entry, text)) {
      bool known = false;
      for (py::handle metric : task_metrics) {
        // The first task metric whose name compares equal with `==` is enough.
        if (pyclass::truthy(pyclass::richcompare(pyclass::getattr(metric, PYC_STR("metric_name")), entry, Py_EQ))) {
          known = true;
          break;
        }
      }
      if (known) {
        result.append(entry);
      } else {
        logger.attr("warning")(not_found(entry));
      }
    } else if (py::isinstance(entry, metric_kinds)) {
      if (pyclass::contains(task_metrics, entry)) {
        // Stored as its name, so the resulting list holds strings whichever form the entry had.
        result.append(pyclass::getattr(entry, PYC_STR("metric_name")));
      } else {
        logger.attr("warning")(not_found(entry));
      }
    } else {
      // Entries of any other type are skipped after the log; the loop goes on.
      logger.attr("error")(
          pyclass::text("Metric `'" + pyclass::str(entry) +
                        "'` can only be a `list[str|BaseMetric|StatefulMetric]`."));
    }
  }
  pyclass::setattr(self, PYC_STR("target_metrics"), result);
  return py::none();
}

// ---- the probabilistic search ------------------------------------------------------------

// Prepares the task so that every evaluation of the search runs over a limited test set with
// the requested iteration counts, runs the module function of the same name, moves the model
// back to the GPU and returns the configuration or the model with it applied.
py::object probabilistic_search(Call& c) {
  py::handle self = c.self();
  py::handle n_trials = c[0], n_iterations = c[1], n_warmup_iterations = c[2];
  py::handle return_config = c[3], verbose = c[4], seed = c[5], log_dir = c[6];
  // Unlike `instant_search`, `return_config` does not lift this check: the search always needs
  // CUDA. The task's `device` must also compare equal to "cuda".
  if (!pyclass::truthy(module_global(PYC_STR("torch")).attr("cuda").attr("is_available")())) {
    pyclass::raise(PyExc_RuntimeError,
                   "CUDA is not available. OptimizationAgent is currently only supported on GPUs.");
  }
  py::object task = pyclass::getattr(self, PYC_STR("task"));
  if (!pyclass::equals(pyclass::getattr(task, PYC_STR("device")), "cuda")) {
    pyclass::raise(PyExc_RuntimeError,
                   "Task device is not CUDA. OptimizationAgent is currently only supported on CUDA.");
  }
  py::object datamodule = pyclass::getattr(task, PYC_STR("datamodule"));
  // `limit_datasets` receives `n_iterations`, and the task's dataloader is replaced by the limited
  // test loader. Both changes stay on the task after the search returns.
  pyclass::call_method(datamodule, PYC_STR("limit_datasets"), {n_iterations});
  pyclass::setattr(task, PYC_STR("dataloader"),
                   pyclass::call_method(datamodule, PYC_STR("test_dataloader")));
  // Only metrics that already have these attributes are updated; others keep their own counts.
  for (py::handle metric : pyclass::getattr(task, PYC_STR("metrics"))) {
    if (pyclass::has_attr(metric, PYC_STR("n_iterations"))) {
      pyclass::setattr(metric, PYC_STR("n_iterations"), n_iterations);
    }
    if (pyclass::has_attr(metric, PYC_STR("n_warmup_iterations"))) {
      pyclass::setattr(metric, PYC_STR("n_warmup_iterations"), n_warmup_iterations);
    }
  }
  py::object model = pyclass::getattr(self, PYC_STR("model"));
  py::object device_cast_fn = pyclass::getattr(self, PYC_STR("device_cast_fn"));
  py::dict kwargs;
  kwargs["model"] = model;
  kwargs["krell_config"] = pyclass::getattr(self, PYC_STR("krell_config"));
  kwargs["task"] = task;
  kwargs["device_cast_fn"] = device_cast_fn;
  kwargs["verbose"] = verbose;
  kwargs["seed"] = seed;
  kwargs["n_trials"] = n_trials;
  kwargs["target_metrics"] = pyclass::getattr(self, PYC_STR("target_metrics"));
  kwargs["log_dir"] = log_dir;
  // The module function of the same name.
  py::object config = pyclass::call(module_global(PYC_STR("probabilistic_search")), py::tuple(), kwargs);
  // The search moves the stored model to the CPU before its trials. It is moved back here before
  // being returned or passed to `krell`.
  device_cast_fn(model, "cuda");
  if (pyclass::truthy(return_config)) return config;
  return module_global(PYC_STR("krell"))(model, config);
}

}  // namespace

// Binds each dependency as a module attribute. The functions above fetch them by name through
// `module_global` at call time.
PYCLASS_MODULE(optimization_agent, m) {
  m.doc() = "The optimization agent.";
  pyclass::import_into(m, "typing", {"Any", "Callable"});
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "ostrel.engine.utils", {"move_to_device"});
  pyclass::import_into(m, "ostrel.evaluation.metrics.metric_base", {"BaseMetric"});
  pyclass::import_into(m, "ostrel.evaluation.metrics.metric_stateful", {"StatefulMetric"});
  pyclass::import_into(m, "ostrel.evaluation.task", {"Task"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "ostrel_kiv", {"OstrelKivModel", "KrellConfig"});
  pyclass::import_into(m, "ostrel_kiv.optimization_agent.instant_search", {"instant_search"});
  pyclass::import_into(m, "ostrel_kiv.optimization_agent.probabilistic_search",
                       {"probabilistic_search"});
  pyclass::import_into(m, "ostrel_kiv.krell", {"krell"});

  // Every method reads or writes instance attributes set in `__init__`, so an instance must have
  // been initialized before any of them runs.
  pyclass::ClassBuilder(m, "OptimizationAgent")
      .doc("Automatically finds the best algorithms and hyperparameters for a given model and "
           "objective.")
      .def("__init__", "(self, model, task, device_cast_fn=None)", init)
      .def("probabilistic_search",
           "(self, n_trials: int = 15, n_iterations: int = 15, n_warmup_iterations: int = 5, "
           "return_config=False, verbose=False, seed: int = 42, log_dir: str = '')",
           probabilistic_search)
      .def("instant_search", "(self, return_config=False, verbose=False)", instant_search)
      .def("add_tokenizer", "(self, tokenizer)",
           [](Call& c) {
             // These three methods forward to the stored configuration and return None. What they
             // add is used by any search started afterwards.
             pyclass::call_method(pyclass::getattr(c.self(), PYC_STR("krell_config")),
                                  PYC_STR("add_tokenizer"), {c[0]});
             return py::none();
           })
      .def("add_processor", "(self, processor)",
           [](Call& c) {
             pyclass::call_method(pyclass::getattr(c.self(), PYC_STR("krell_config")),
                                  PYC_STR("add_processor"), {c[0]});
             return py::none();
           })
      .def("add_data", "(self, *args, **kwargs)",
           [](Call& c) {
             // Positional and keyword arguments are forwarded as they came.
             pyclass::call_method_star(pyclass::getattr(c.self(), PYC_STR("krell_config")),
                                       PYC_STR("add_data"), py::handle(), c.args(),
                                       py::dict(c.kwargs()));
             return py::none();
           })
      .def("set_target_metrics", "(self, metrics: list)", set_target_metrics)
      .finish();
}
