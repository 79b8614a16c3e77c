// The agent's multi-objective search: an in-memory optuna study over sampled configurations,
// seeded with the base model as a ready-made trial; its Pareto front is kept in a run folder on
// disk, and the front's knee point becomes the result.
//
// Every name the module imports is read from the module's namespace when a function runs, as
// Python resolves globals, so tests and users can patch them.
#include <pybind11/pybind11.h>

#include <string>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

// The `__module__` given to the objective function that `search_body` builds.
constexpr const char* kModuleName = "ostrel_kiv.optimization_agent.probabilistic_search";

// Calls the logger method named by `level`, such as "info", "debug" or "error", with the message.
void log(const char* level, py::handle message) {
  pyclass::call_method(module_global(PYC_STR("ostrel_logger")), py::str(level), {message});
}

// The message may hold a caller's strings (metric names), lone surrogates included.
void log(const char* level, const std::string& message) { log(level, pyclass::text(message)); }

// `OstrelLoggerContext(verbose=verbose, logging_level=logging.CRITICAL)`
py::object quiet_context(py::handle verbose) {
  return module_global(PYC_STR("OstrelLoggerContext"))(
      py::arg("verbose") = verbose,
      py::arg("logging_level") = module_global(PYC_STR("logging")).attr("CRITICAL"));
}

// ---- the trial objective ------------------------------------------------------------------

// What the objective shares with its search, in the order of its closure tuple.
enum Shared {
  kModel,
  kKrellConfig,
  kDeviceCastFn,
  kVerbose,
  kEvalAgent,
  kGroups,
  kPossibleMethods,
  kCompletedTrials,
  kObjectives,
  // The tuple's length, not a slot. `search_body` sizes the tuple with it, so a new slot goes
  // above this line and must be filled there too.
  kSharedCount
};

// Runs one trial. It draws a configuration into the shared `krell_config` and prunes a parameter
// set already tried. It then applies the configuration to a deep copy of the model on the
// configuration's device and evaluates it, then frees the copy and the cache folder. It returns
// the objective values in `kObjectives` order, the order the study's directions were built in.
py::object krell_objective(Call& c) {
  py::tuple shared = py::reinterpret_borrow<py::tuple>(c.closure());
  py::handle trial = c[0];
  py::object krell_config = shared[kKrellConfig];
  py::object completed_trials = shared[kCompletedTrials];

  // The shared configuration still holds the previous trial's choices; flushing it makes the draw
  // start empty.
  pyclass::call_method(krell_config, PYC_STR("flush_configuration"));
  py::object sampled = module_global(PYC_STR("sample_configuration"))(trial, shared[kGroups],
                                                          shared[kPossibleMethods], krell_config);
  // Compared by the whole params dict: groups plus drawn hyperparameters. A pruned trial still
  // adds to the study's total, which `n_complete_trials_callback` caps.
  if (pyclass::contains(completed_trials, getattr(trial, PYC_STR("params")))) {
    log("debug", "Skipping trial due to duplicate configuration...");
    py::object pruned = module_global(PYC_STR("optuna")).attr("TrialPruned")();
    // Raised as a Python exception so that optuna records the trial as pruned rather than failed.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(pruned.ptr())), pruned.ptr());
    throw py::error_already_set();
  }
  // Counted as tried before anything is applied: a set that fails later is not drawn again.
  completed_trials.attr("append")(getattr(trial, PYC_STR("params")));

  // The shared model is never optimized itself; each trial works on its own deep copy, moved to
  // the configuration's device.
  py::object model_copy = module_global(PYC_STR("copy")).attr("deepcopy")(shared[kModel]);
  shared[kDeviceCastFn](model_copy, getattr(krell_config, PYC_STR("device")));
  py::object results;
  // Only `krell` and the evaluation run under the quieting context. If either raises, the error
  // leaves the objective; `search_body` makes optuna catch `Exception`, so the trial is recorded
  // as failed and the search goes on.
  pyclass::with(quiet_context(shared[kVerbose]), [&](py::handle) {
    model_copy = module_global(PYC_STR("krell"))(py::arg("model") = model_copy,
                                     py::arg("krell_config") = sampled);
    results = pyclass::call_method(shared[kEvalAgent], PYC_STR("evaluate"), {model_copy});
    return py::none();
  });
  pyclass::call_method(model_copy, PYC_STR("destroy"));
  // The optimized copy is released before the next trial builds its own.
  model_copy = py::none();
  module_global(PYC_STR("safe_memory_cleanup"))();
  // The configuration's cache folder is deleted after each trial; `sample_configuration` resets it
  // for the next draw.
  module_global(PYC_STR("shutil")).attr("rmtree")(getattr(krell_config, PYC_STR("cache_dir")));

  // `done` counts the study's completed trials, including the base trial that `search_body` added
  // but not this running one. The first sampled trial to finish therefore logs as "Trial 2", the
  // same count `best_trial_callback` uses for folder names.
  const Py_ssize_t done = py::len(module_global(PYC_STR("get_successful_trials"))(trial));
  log("info", "Trial " + std::to_string(done + 1) + " completed with results:");
  for (py::handle result : results) log("info", result);
  log("info", "Tested configuration: \n " + pyclass::str(krell_config));
  // Orders the values to match the study's directions. An objective missing from the results
  // raises ValueError, which optuna's catch turns into a failed trial.
  return module_global(PYC_STR("get_target_results_in_order"))(results, shared[kObjectives]);
}

// ---- module functions ---------------------------------------------------------------------

py::object get_objective_direction_list(Call& c) {
  py::handle results = c[0];
  py::handle metrics_mapping = c[1];
  py::handle target_metrics = c[2];
  py::list directions, objectives;
  for (py::handle result : results) {
    py::object name = getattr(result, PYC_STR("name"));
    if (!pyclass::contains(target_metrics, name)) continue;
    py::object metric = pyclass::item(metrics_mapping, name);
    const bool maximize = pyclass::truthy(getattr(metric, PYC_STR("higher_is_better")));
    directions.append(py::str(maximize ? "maximize" : "minimize"));
    objectives.append(name);
  }
  return py::object(py::make_tuple(directions, objectives));
}

// For each objective in turn, takes the first unused result of that name and removes it, so an
// objective listed twice needs two results of that name. For example, results [a=1, b=2, a=3] with
// objectives [a, a] give [1, 3]. With [a, c] the call logs and raises ValueError at c. Results
// named by no objective are ignored.
py::object get_target_results_in_order(Call& c) {
  // A new list, so removals leave the caller's sequence untouched and any iterable is accepted.
  py::list remaining(pyclass::steal(PySequence_List(c[0].ptr())));
  py::handle objectives = c[1];
  py::list selected;
  for (py::handle objective : objectives) {
    bool found = false;
    const Py_ssize_t n = py::len(remaining);
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object entry = remaining[i];
      if (pyclass::compare(getattr(entry, PYC_STR("name")), objective, Py_EQ)) {
        selected.append(getattr(entry, PYC_STR("result")));
        if (PySequence_DelItem(remaining.ptr(), i) != 0) throw py::error_already_set();
        found = true;
        break;
      }
    }
    if (!found) {
      log("error", "Metric `'" + pyclass::str(objective) + "'` not found enough times in results.");
      pyclass::value_error("Metric `'" + pyclass::str(objective) +
                           "'` not found enough times in results.");
    }
  }
  return py::object(selected);
}

// Builds a complete FrozenTrial in which every algorithm group is None, each with a one-choice
// categorical distribution [None]. Its values are the base results in objective order.
// `is_base_trial` recognizes it by those None params. Its start and completion times are both
// taken at construction.
py::object construct_empty_trial(Call& c) {
  py::object optuna = module_global(PYC_STR("optuna"));
  py::object categorical = optuna.attr("distributions").attr("CategoricalDistribution");
  py::dict base_params, base_distributions;
  for (py::handle group : module_global(PYC_STR("ALGORITHM_GROUPS"))) base_params[group] = py::none();
  for (auto item : base_params) {
    py::list choices;
    choices.append(item.second);
    base_distributions[item.first] = categorical(py::arg("choices") = choices);
  }
  py::object values = module_global(PYC_STR("get_target_results_in_order"))(c[0], c[1]);
  py::object now = module_global(PYC_STR("datetime")).attr("datetime").attr("now");
  py::object start = now();
  py::object complete = now();
  py::dict user_attrs;
  user_attrs["info"] = py::str("Initial base model evaluation.");
  return module_global(PYC_STR("FrozenTrial"))(
      py::arg("number") = -1, py::arg("state") = optuna.attr("trial").attr("TrialState").attr("COMPLETE"),
      py::arg("value") = py::none(), py::arg("values") = values,
      py::arg("datetime_start") = start, py::arg("datetime_complete") = complete,
      py::arg("params") = base_params, py::arg("distributions") = base_distributions,
      py::arg("user_attrs") = user_attrs, py::arg("system_attrs") = py::dict(),
      py::arg("intermediate_values") = py::dict(), py::arg("trial_id") = -1);
}

// Writes the study to `<run folder>/study.pkl` through a temporary file in the same folder, so
// that a failed write leaves no partial file. A failure is logged, not raised: the search has
// its result and `best_config` is on disk by then.
void save_study(py::handle study, py::handle folder) {
  py::object os = module_global(PYC_STR("os"));
  py::object path = os.attr("path").attr("join")(folder, "study.pkl");
  // The temporary file sits in the same folder as the target, so `os.replace` is a rename within
  // one folder.
  py::object temporary = os.attr("path").attr("join")(folder, ".study.pkl.partial");
  try {
    module_global(PYC_STR("joblib")).attr("dump")(study, temporary);
    os.attr("replace")(temporary, path);
  } catch (py::error_already_set& error) {
    // Only subclasses of `Exception` are handled; KeyboardInterrupt and SystemExit pass on
    // untouched.
    if (!error.matches(PyExc_Exception)) throw;
    // The partial file is removed as in an `except` block: an error escaping the removal
    // carries the write's failure as its context. Only the removal's own OSError (the file gone
    // or held, the folder read-only) is dropped, since the write's failure is the one to report;
    // an interrupt or any other error passes on.
    pyclass::except([&] {
      try {
        if (pyclass::truthy(os.attr("path").attr("exists")(temporary))) {
          os.attr("remove")(temporary);
        }
      } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_OSError)) throw;
      }
    });
    // Formatted by Python: the path may hold bytes the platform could not decode.
    log("error", py::str("Could not write the study to {}: {}").format(path, error.value()));
  }
}

// Arguments arrive positionally in the order of the registered signature. The steps run in this
// order: fix the searched groups, evaluate the base model, derive directions and objectives from
// its results, and move the model to the CPU. Then it builds the objective, runs the study, and
// finally writes the knee configuration and the study into the run folder.
py::object search_body(Call& c) {
  py::object model = c.get(0);
  py::object krell_config = c.get(1);
  py::object task = c.get(2);
  py::object device_cast_fn = c.get(3);
  py::object verbose = c.get(4);
  py::object seed = c.get(5);
  py::object n_trials = c.get(6);
  py::object target_metrics = c.get(7);
  py::object log_dir = c.get(8);

  log("info", "Setting up search space for the OptimizationAgent...");
  py::list groups;
  // Every group except `recoverer` and `pruner` is searched; those two are left out of every draw.
  for (py::handle group : module_global(PYC_STR("ALGORITHM_GROUPS"))) {
    if (pyclass::compare(group, py::str("recoverer"), Py_NE) &&
        pyclass::compare(group, py::str("pruner"), Py_NE)) {
      groups.append(group);
    }
  }
  py::object possible_methods =
      module_global(PYC_STR("construct_possible_methods_dict"))(model, krell_config, groups);
  // Shared with every trial through the closure tuple and appended to by `krell_objective`, so
  // duplicate detection covers the whole search.
  py::list completed_trials;

  log("info", "Evaluating base model...");
  py::object eval_agent = module_global(PYC_STR("EvaluationAgent"))(task);
  py::object base_results;
  pyclass::with(quiet_context(verbose), [&](py::handle) {
    base_results = pyclass::call_method(eval_agent, PYC_STR("evaluate"), {model});
    return py::none();
  });
  log("info", "Base results:");
  for (py::handle result : base_results) log("info", result);
  // For a pairwise task, the reference results come from the base model wrapped with a fresh
  // `KrellConfig` whose `compiler` is torch_compile. These results replace the plain ones as the
  // base trial's values.
  if (pyclass::truthy(pyclass::call_method(task, PYC_STR("is_pairwise_evaluation")))) {
    log("info", "Pairwise evaluation detected, evaluating base model against itself for reference.");
    py::object nonempty_config = module_global(PYC_STR("KrellConfig"))();
    if (PyObject_SetItem(nonempty_config.ptr(), py::str("compiler").ptr(),
                         py::str("torch_compile").ptr()) != 0) {
      throw py::error_already_set();
    }
    pyclass::with(quiet_context(verbose), [&](py::handle) {
      py::object wrapped = module_global(PYC_STR("OstrelModel"))(model, py::arg("krell_config") = nonempty_config);
      base_results = pyclass::call_method(eval_agent, PYC_STR("evaluate"), {wrapped});
      return py::none();
    });
    log("info", "Self-comparison results:");
    for (py::handle result : base_results) log("info", result);
  }
  py::object builtins = py::module_::import("builtins");
  py::object by_name = py::module_::import("operator").attr("attrgetter")("name");
  // Sorted by name, so objectives and directions come out in name order whatever order the
  // evaluation returned.
  base_results = builtins.attr("sorted")(base_results, py::arg("key") = by_name);

  // Keyed by `metric_name`; a later metric with the same name replaces an earlier one.
  py::dict metrics_mapping;
  for (py::handle metric : getattr(task, PYC_STR("metrics"))) {
    metrics_mapping[getattr(metric, PYC_STR("metric_name"))] = metric;
  }
  py::object pair = module_global(PYC_STR("get_objective_direction_list"))(base_results, metrics_mapping,
                                                                 target_metrics);
  py::object directions = pyclass::item(pair, py::int_(0));
  py::object objectives = pyclass::item(pair, py::int_(1));
  // From here on the shared model stays on the CPU; each trial moves only its own copy.
  device_cast_fn(model, "cpu");

  py::tuple shared(static_cast<size_t>(kSharedCount));
  shared[kModel] = model;
  shared[kKrellConfig] = krell_config;
  shared[kDeviceCastFn] = device_cast_fn;
  shared[kVerbose] = verbose;
  shared[kEvalAgent] = eval_agent;
  shared[kGroups] = groups;
  shared[kPossibleMethods] = possible_methods;
  shared[kCompletedTrials] = completed_trials;
  shared[kObjectives] = objectives;
  // The objective sees exactly these objects for the whole study; `completed_trials` is the one
  // mutated through the tuple.
  py::object objective = pyclass::make_function(
      "probabilistic_search.<locals>.krell_objective", kModuleName,
      "(trial: optuna.Trial) -> list[float]", krell_objective, shared);

  py::object partial = module_global(PYC_STR("partial"));
  // optuna is run with `n_trials=None`, so this callback is what ends the search: after more than
  // `n_trials` completed trials, or after too many trials in all.
  py::object limit_callback = partial(module_global(PYC_STR("n_complete_trials_callback")),
                                      py::arg("n_trials") = n_trials);
  py::object optuna = module_global(PYC_STR("optuna"));
  // The seed goes only to the NSGA-II sampler.
  py::object sampler = optuna.attr("samplers").attr("NSGAIISampler")(py::arg("seed") = seed);
  py::object study = optuna.attr("create_study")(py::arg("directions") = directions,
                                                 py::arg("sampler") = sampler,
                                                 py::arg("study_name") = "Ostrel Optimization Agent");
  // The callbacks read `log_dir`, `objectives` and `krell_config` from the study.
  // `best_trial_callback` sets `saved_trials_folder` on it, which is read after `optimize`
  // returns.
  setattr(study, PYC_STR("log_dir"), log_dir);
  // The base model joins the study as an already complete trial, so it can sit on the front and be
  // chosen as the knee point.
  pyclass::call_method(study, PYC_STR("add_trial"),
                       {module_global(PYC_STR("construct_empty_trial"))(base_results, objectives)});
  log("info", "Starting probabilistic search...");
  setattr(study, PYC_STR("objectives"), objectives);
  setattr(study, PYC_STR("krell_config"), krell_config);
  py::list callbacks;
  callbacks.append(limit_callback);
  // A new `ParetoCBState` for each search holds the front last written, so trial folders are
  // rewritten only when the front changes.
  callbacks.append(partial(module_global(PYC_STR("best_trial_callback")),
                           py::arg("state") = module_global(PYC_STR("ParetoCBState"))()));
  // A trial that raises any `Exception` is recorded as failed and the study continues;
  // `TrialPruned` is handled by optuna itself.
  study.attr("optimize")(objective, py::arg("n_trials") = py::none(),
                         py::arg("callbacks") = callbacks,
                         py::arg("catch") = py::handle(PyExc_Exception));

  py::object final_config = module_global(PYC_STR("construct_final_config"))(study, krell_config);
  py::object folder = getattr(study, PYC_STR("saved_trials_folder"));
  // `saved_trials_folder` ends with "/", so plain concatenation yields `<run folder>/best_config`.
  py::object best_directory = folder + py::str("best_config");
  module_global(PYC_STR("os")).attr("makedirs")(best_directory, py::arg("exist_ok") = true);
  pyclass::call_method(final_config, PYC_STR("save_to_json"), {best_directory});
  save_study(study, folder);
  return final_config;
}

}  // namespace

PYCLASS_MODULE(probabilistic_search, m) {
  for (const char* name : {"copy", "datetime", "logging", "os", "shutil"}) {
    m.attr(name) = py::module_::import(name);
  }
  pyclass::import_into(m, "functools", {"partial"});
  pyclass::import_into(m, "typing", {"Any", "Callable"});
  m.attr("joblib") = py::module_::import("joblib");
  m.attr("optuna") = py::module_::import("optuna");
  pyclass::import_into(m, "optuna.trial", {"FrozenTrial"});
  pyclass::import_into(m, "ostrel", {"OstrelModel"});
  pyclass::import_into(m, "ostrel.config.krell_space", {"ALGORITHM_GROUPS"});
  pyclass::import_into(m, "ostrel.engine.utils", {"safe_memory_cleanup"});
  pyclass::import_into(m, "ostrel.evaluation.evaluation_agent", {"EvaluationAgent"});
  pyclass::import_into(m, "ostrel.evaluation.metrics.result", {"MetricResult"});
  pyclass::import_into(m, "ostrel.evaluation.task", {"Task"});
  pyclass::import_into(m, "ostrel.logging.logger", {"OstrelLoggerContext", "ostrel_logger"});
  pyclass::import_into(m, "ostrel_kiv", {"KrellConfig"});
  pyclass::import_into(m, "ostrel_kiv.krell", {"krell"});
  pyclass::import_into(m, "ostrel_kiv.optimization_agent.search_utils",
                       {"OptimizationAgentLoggingContext", "ParetoCBState", "best_trial_callback",
                        "construct_final_config", "construct_possible_methods_dict",
                        "get_successful_trials", "n_complete_trials_callback",
                        "sample_configuration"});

  pyclass::def_function(
      m, "get_objective_direction_list",
      "(results: list, metrics_mapping: dict, target_metrics: list) -> tuple[list[str], list[str]]",
      get_objective_direction_list,
      "The optimization direction and the name of every result that is a target metric.");
  pyclass::def_function(
      m, "probabilistic_search",
      "(model: Any, krell_config: KrellConfig, task: Task, device_cast_fn: Callable, verbose: bool, "
      "seed: int, n_trials: int, target_metrics: list, log_dir: str) -> KrellConfig",
      [](Call& c) {
        // `c[4]` is `verbose`. The context is entered for the whole search and left on return or
        // on an error.
        return pyclass::with(module_global(PYC_STR("OptimizationAgentLoggingContext"))(c[4]),
                             [&c](py::handle) { return search_body(c); });
      },
      "Searches configurations for `model` with a multi-objective optuna study and returns the "
      "knee point of the Pareto front, loaded into `krell_config`.");
  pyclass::def_function(m, "construct_empty_trial",
                        "(base_results: list, objectives: list) -> FrozenTrial",
                        construct_empty_trial,
                        "The ready-made trial that stands for the base model in the study.");
  pyclass::def_function(m, "get_target_results_in_order",
                        "(results: list, objectives: list) -> list[float]",
                        get_target_results_in_order,
                        "The value of each objective, in objective order, taken from `results`.");
}
