// Utilities of the searches. Each definition has its own function below; the module body
// binds the imports and then runs them in the module's order.
#include <algorithm>
#include <string>
#include <vector>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

// The classes and functions below fetch these names from the module at call time, so patching a
// module attribute changes what they use.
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
             // Builds the wrapped logger context once; this object enters and exits that same
             // instance.
             pyclass::setattr(c.self(), PYC_STR("verbose"), c[0]);
             pyclass::setattr(c.self(), PYC_STR("ostrel_logger_context"),
                              module_global(PYC_STR("OstrelLoggerContext"))(c[0]));
             return py::none();
           })
      .def("__enter__", "(self)",
           [](Call& c) {
             py::object logging = module_global(PYC_STR("optuna")).attr("logging");
             bool verbose = pyclass::truthy(pyclass::getattr(c.self(), PYC_STR("verbose")));
             // Verbose runs show optuna's debug output; otherwise optuna reports only errors.
             logging.attr("set_verbosity")(logging.attr(verbose ? "DEBUG" : "ERROR"));
             module_global(PYC_STR("hf_logging")).attr("disable_progress_bar")();
             pyclass::call_method(pyclass::getattr(c.self(), PYC_STR("ostrel_logger_context")),
                                  PYC_STR("__enter__"));
             return py::none();
           })
      .def("__exit__", "(self, exc_type, exc_val, exc_tb)",
           [](Call& c) {
             // Returns None, so an exception raised inside the `with` block is never suppressed
             // here.
             pyclass::call_method(pyclass::getattr(c.self(), PYC_STR("ostrel_logger_context")),
                                  PYC_STR("__exit__"), {c[0], c[1], c[2]});
             module_global(PYC_STR("hf_logging")).attr("enable_progress_bar")();
             return py::none();
           })
      .finish();
}

// ---- trials, sampling, the Pareto front and the knee point ------------------------------

void log(const char* level, py::handle message) {
  py::object logger = module_global(PYC_STR("ostrel_logger"));
  pyclass::call_method(logger, py::str(level), {message});
}

// The message may hold a caller's strings (metric names, paths), lone surrogates included.
void log(const char* level, const std::string& message) { log(level, pyclass::text(message)); }

// True only for the COMPLETE state; pruned, failed and running trials all count as not complete.
bool is_complete(py::handle trial) {
  py::object complete = module_global(PYC_STR("optuna")).attr("trial").attr("TrialState").attr("COMPLETE");
  return pyclass::compare(getattr(trial, PYC_STR("state")), complete, Py_EQ);
}

// "<name>: <value>" for each objective name and value, paired in order up to the shorter list.
void log_objective_values(py::handle names, py::handle values) {
  py::object zipped = py::module_::import("builtins").attr("zip")(names, values);
  for (py::handle pair : zipped) {
    // Each zipped pair splits into a name and a value.
    std::vector<py::object> nv = pyclass::unpack(pair, 2);
    log("info", pyclass::str(nv[0]) + ": " + pyclass::str(nv[1]));
  }
}

// Raises `optuna.TrialPruned()`.
[[noreturn]] void raise_pruned() {
  py::object pruned = module_global(PYC_STR("optuna")).attr("TrialPruned")();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(pruned.ptr())), pruned.ptr());
  throw py::error_already_set();
}

// ---- trials, Pareto front and knee point --------------------------------------------------

void define_pareto_state(py::module_& m) {
  pyclass::ClassBuilder(m, "ParetoCBState")
      .doc("State for the Pareto front callback.")
      .def("__init__", "(self) -> None",
           [](Call& c) {
             // Starts as an empty set, so the first callback with a non-empty front always writes.
             setattr(c.self(), PYC_STR("previous_pareto_trials"), py::set());
             return py::none();
           })
      .finish();
}

void define_trial_queries(py::module_& m) {
  pyclass::def_function(
      m, "get_successful_trials", "(trial: optuna.Trial) -> list[optuna.trial.FrozenTrial]",
      [](Call& c) {
        // Scans the full trial list of the trial's study on each call.
        py::object trials = getattr(getattr(c[0], PYC_STR("study")), PYC_STR("trials"));
        py::list successful;
        for (py::handle t : trials) {
          if (is_complete(t)) successful.append(t);
        }
        return py::object(successful);
      },
      "The completed trials of the study that `trial` belongs to, in the study's order.");

  pyclass::def_function(
      m, "is_base_trial", "(trial: optuna.Trial) -> bool",
      [](Call& c) {
        // A trial with no params at all also counts as the base; any non-None drawn value makes it
        // false.
        py::object values = getattr(c[0], PYC_STR("params")).attr("values")();
        for (py::handle v : values) {
          if (!v.is_none()) return py::object(py::bool_(false));
        }
        return py::object(py::bool_(true));
      },
      "Whether `trial` stands for the base model: every parameter is None.");
}

// The run folder's path: `log_dir` + "optagent_run_" + four hex digits + "/". A name that exists
// already (another run in the same place drew the same digits) is drawn again, a bounded number
// of times; the last failure then reports the platform's error.
constexpr int kRunFolderDraws = 32;

void create_run_folder(py::handle study) {
  py::object log_dir = getattr(study, PYC_STR("log_dir"));
  py::object file_exists = py::module_::import("builtins").attr("FileExistsError");
  for (int attempt = 1;; ++attempt) {
    // The first four characters of a random UUID's text are hex digits, giving 65536 possible
    // names.
    std::string hex = pyclass::str(module_global(PYC_STR("uuid")).attr("uuid4")()).substr(0, 4);
    // `log_dir` is joined by concatenation, so it must end with its own separator; the default ''
    // puts the folder in the working directory.
    py::object folder = log_dir + py::str("optagent_run_" + hex + "/");
    setattr(study, PYC_STR("saved_trials_folder"), folder);
    try {
      module_global(PYC_STR("os")).attr("makedirs")(folder);
      return;
    } catch (py::error_already_set& error) {
      // Only FileExistsError leads to a new draw; any other error, or the 32nd collision,
      // propagates from `makedirs`.
      if (attempt >= kRunFolderDraws || !error.matches(file_exists)) throw;
    }
  }
}

// The folder number of a trial folder entry: "trial_" followed by decimal digits only; -1 for
// any other name, which the cleanup leaves alone. A name the platform could not decode (it holds
// escaped bytes, so it has no UTF-8 form) is no trial folder either.
long long trial_folder_number(py::handle entry) {
  const std::string prefix = "trial_";
  if (!PyUnicode_Check(entry.ptr())) return -1;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(entry.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const std::string name(text, static_cast<size_t>(size));
  // "trial_" alone has no digits and is rejected. For example, trial_12 gives 12, trial_007 gives
  // 7, and trial_1a gives -1.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  // At most 18 digits keeps the value below 10^18, so `k` cannot overflow a `long long`.
  if (name.size() - prefix.size() > 18) return -1;
  long long k = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    k = k * 10 + (name[i] - '0');
  }
  return k;
}

// The value of the first objective; the front is logged in its order.
py::object first_value(py::handle trial) {
  return pyclass::item(getattr(trial, PYC_STR("values")), py::int_(0));
}

// The length of `trials[:number]` for a list of `length` trials, as Python slices it: `number`
// is any int of any size, or any object with `__index__` (an int subclass, a bool), negative
// counting from the end and clamped to the list at either end; None takes the whole list; anything
// else raises Python's TypeError for slice indices.
size_t prefix_length(py::handle number, Py_ssize_t length) {
  py::object slice = pyclass::steal(PySlice_New(nullptr, number.ptr(), nullptr));
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  // With step 1 the adjusted length equals the clamped stop. For example, in a list of 5, number 3
  // gives 3, -1 gives 4 and 9 gives 5.
  return static_cast<size_t>(PySlice_AdjustIndices(length, &start, &stop, step));
}

// Runs after each trial. When the set of front members has changed, it logs the front in
// descending first-objective value, and writes each member's configuration to `trial_<k>/` in the
// run folder. It then deletes every other `trial_<digits>` folder there. `k` is one more than the
// number of completed trials that come before the member in the study, so folders follow
// completion order, not optuna's trial numbers.
py::object best_trial_callback(Call& c) {
  py::handle study = c[0];
  py::handle state = c[2];
  // The run folder is created on the first call only; `search_body` reads its path after the
  // search.
  if (!pyclass::has_attr(study, PYC_STR("saved_trials_folder"))) create_run_folder(study);
  py::object folder = getattr(study, PYC_STR("saved_trials_folder"));
  py::object krell_config = getattr(study, PYC_STR("krell_config"));
  py::object objectives = getattr(study, PYC_STR("objectives"));

  py::set current;
  for (py::handle t : getattr(study, PYC_STR("best_trials"))) current.add(getattr(t, PYC_STR("number")));
  // Set equality on trial numbers, so a front that only changes order writes nothing.
  if (pyclass::compare(current, getattr(state, PYC_STR("previous_pareto_trials")), Py_EQ)) {
    return py::none();
  }
  const std::string rule(32, '-');
  log("info", rule);

  // Highest first value first; a stable sort keeps the study's order among equal values.
  std::vector<py::object> pareto;
  std::vector<py::object> keys;
  for (py::handle t : getattr(study, PYC_STR("best_trials"))) {
    pareto.push_back(py::reinterpret_borrow<py::object>(t));
  }
  std::vector<size_t> order(pareto.size());
  for (size_t i = 0; i < pareto.size(); ++i) {
    order[i] = i;
    keys.push_back(first_value(pareto[i]));
  }
  std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
    // `Py_GT` as the sort's less-than puts larger values first. For example, first values 0.7,
    // 0.9, 0.7 come out as 0.9, then the two 0.7 members in study order.
    return pyclass::compare(keys[a], keys[b], Py_GT);
  });

  // complete_before[n]: the completed trials among the first n of the study.
  std::vector<long long> complete_before{0};
  for (py::handle t : getattr(study, PYC_STR("trials"))) {
    complete_before.push_back(complete_before.back() + (is_complete(t) ? 1 : 0));
  }
  const Py_ssize_t trial_count = static_cast<Py_ssize_t>(complete_before.size() - 1);

  py::object os = module_global(PYC_STR("os"));
  std::vector<long long> best_trial_numbers;
  for (size_t i : order) {
    py::handle member = pareto[i];
    // The member's number is used as a slice bound over the study's trials. With that example, a
    // member numbered 2 gives first = 2 and k = 1 + 1 = 2.
    const size_t first = prefix_length(getattr(member, PYC_STR("number")), trial_count);
    const long long k = 1 + complete_before.at(first);
    py::object params = getattr(member, PYC_STR("params"));
    if (pyclass::truthy(module_global(PYC_STR("is_base_trial"))(member))) {
      log("info", "Base model is on the pareto front with results:");
    } else {
      log("info", "Trial " + std::to_string(k) + " is on the pareto front with results:");
    }
    log_objective_values(objectives, getattr(member, PYC_STR("values")));
    // Flushed before loading so the previous member's choices do not mix in, and again after
    // saving so the shared configuration is left empty.
    pyclass::call_method(krell_config, PYC_STR("flush_configuration"));
    pyclass::call_method(krell_config, PYC_STR("load_dict"), {params});
    py::object trial_folder = folder + py::str("trial_" + std::to_string(k) + "/");
    // `exist_ok` lets a member still on the front have its folder rewritten in place on a later
    // call.
    os.attr("makedirs")(trial_folder, py::arg("exist_ok") = true);
    pyclass::call_method(krell_config, PYC_STR("save_to_json"), {trial_folder});
    pyclass::call_method(krell_config, PYC_STR("flush_configuration"));
    best_trial_numbers.push_back(k);
  }
  log("info", rule);

  py::object rmtree = module_global(PYC_STR("shutil")).attr("rmtree");
  // Only names that `trial_folder_number` accepts are candidates, so `best_config` and other
  // entries stay. A trial folder whose number is not on the current front is deleted with its
  // contents.
  for (py::handle entry : os.attr("listdir")(folder)) {
    const long long k = trial_folder_number(entry);
    if (k < 0) continue;
    if (std::find(best_trial_numbers.begin(), best_trial_numbers.end(), k) ==
        best_trial_numbers.end()) {
      rmtree(folder + py::reinterpret_borrow<py::object>(entry));
    }
  }
  // Stored only after every write succeeded, so after a failure the next call compares against the
  // old front and writes again.
  setattr(state, PYC_STR("previous_pareto_trials"), current);
  return py::none();
}

void define_callbacks(py::module_& m) {
  pyclass::def_function(
      m, "best_trial_callback",
      "(study: optuna.Study, trial: optuna.Trial, state: ParetoCBState) -> None",
      best_trial_callback,
      "Logs the Pareto front and keeps one folder per front member in the run folder.");

  pyclass::def_function(
      m, "n_complete_trials_callback",
      "(study: optuna.Study, trial: optuna.Trial, n_trials: int, trial_factor: float = 100.0) "
      "-> None",
      [](Call& c) {
        // Two independent, strict limits. With n_trials 15 the study stops once 16 trials are
        // complete, the base trial included. With the default factor it also stops once it holds
        // 1501 trials of any state.
        py::handle study = c[0];
        py::handle n_trials = c[2];
        py::handle trial_factor = c[3];
        py::object trials = getattr(study, PYC_STR("trials"));
        long long n_complete = 0;
        for (py::handle t : trials) n_complete += is_complete(t) ? 1 : 0;
        if (pyclass::compare(py::int_(n_complete), n_trials, Py_GT)) {
          pyclass::call_method(study, PYC_STR("stop"));
        }
        // Python multiplication, so an int times the float factor gives a float limit: 15 * 100.0
        // = 1500.0.
        py::object limit = pyclass::steal(PyNumber_Multiply(n_trials.ptr(), trial_factor.ptr()));
        if (pyclass::compare(py::int_(py::len(trials)), limit, Py_GT)) {
          log("error", "Trial limit reached. Stopping study.");
          pyclass::call_method(study, PYC_STR("stop"));
        }
        return py::none();
      },
      "Stops the study once more than `n_trials` trials completed, or once it holds more than "
      "`n_trials * trial_factor` trials of any state.");
}

// Picks the knee by distance from a line. Each front point is shifted by the per-objective minimum
// (utopia) and projected onto the vector from utopia to the per-objective maximum (nadir); the
// point farthest from that line wins, and `argmax` takes the first on ties. For example, points
// (0,1), (1,0) and (0.2,0.2) give distances of about 0.707, 0.707 and 0, so (0,1) is chosen.
py::object construct_final_config(Call& c) {
  py::handle study = c[0];
  py::handle krell_config = c[1];
  log("info", "Determining knee point of pareto front...");
  py::object np = module_global(PYC_STR("np"));
  py::list rows;
  for (py::handle t : getattr(study, PYC_STR("best_trials"))) rows.append(getattr(t, PYC_STR("values")));
  py::object points = np.attr("array")(rows, py::arg("dtype") = np.attr("float64"));
  py::object utopia = np.attr("min")(points, py::arg("axis") = 0);
  py::object nadir = np.attr("max")(points, py::arg("axis") = 0);
  py::object ref_vector = nadir - utopia;
  py::object norm = np.attr("linalg").attr("norm");
  py::object ref_norm = norm(ref_vector);
  py::object ref_norm_sq = pyclass::steal(PyNumber_Power(ref_norm.ptr(), py::int_(2).ptr(), Py_None));
  py::object dot = np.attr("dot");
  py::list distances;
  for (py::handle point : points) {
    py::object vec = py::reinterpret_borrow<py::object>(point) - utopia;
    py::object proj = (dot(vec, ref_vector) / ref_norm_sq) * ref_vector;
    distances.append(norm(vec - proj));
  }
  py::object knee_index = np.attr("argmax")(distances);
  // The index is taken from `best_trials` in the order its rows were read above.
  py::object best_trial = pyclass::item(getattr(study, PYC_STR("best_trials")), knee_index);

  pyclass::call_method(krell_config, PYC_STR("flush_configuration"));
  pyclass::call_method(krell_config, PYC_STR("load_dict"), {getattr(best_trial, PYC_STR("params"))});
  // The configuration gets a reset cache folder and `_prepare_saving` before it is returned to the
  // caller.
  pyclass::call_method(krell_config, PYC_STR("reset_cache_dir"));
  setattr(krell_config, PYC_STR("_prepare_saving"), py::bool_(true));

  log("info", "Optimal configuration found: \n" + pyclass::str(krell_config));
  log("info", "Optimal configuration results:");
  log_objective_values(getattr(study, PYC_STR("objectives")), getattr(best_trial, PYC_STR("values")));
  return py::reinterpret_borrow<py::object>(krell_config);
}

void define_final_config(py::module_& m) {
  pyclass::def_function(
      m, "construct_final_config",
      "(study: optuna.Study, krell_config: KrellConfig) -> KrellConfig", construct_final_config,
      "Loads the knee point of the study's Pareto front into `krell_config` and returns it.");
}

// ---- configuration sampling ---------------------------------------------------------------

py::object sample_hyperparameters_with_trial(Call& c) {
  // Iterates the names in the configuration's current `_configuration` and skips algorithm groups,
  // so only hyperparameters active after the groups were set get a value. Each is drawn under its
  // own name, so optuna records it in the trial's params, where the objective's duplicate check
  // sees it. Ordinal values are drawn as plain categories from their sequence, constants are
  // copied without a draw, and any other kind raises ValueError.
  py::handle trial = c[0];
  py::handle krell_config = c[1];
  py::object groups = module_global(PYC_STR("ALGORITHM_GROUPS"));
  py::object names = getattr(krell_config, PYC_STR("_configuration"));
  for (py::handle name : names) {
    if (pyclass::contains(groups, name)) continue;
    py::object space = getattr(getattr(krell_config, PYC_STR("_configuration")), PYC_STR("config_space"));
    py::object hp = pyclass::item(space, name);
    py::object hp_name = getattr(hp, PYC_STR("name"));
    py::object value;
    if (py::isinstance(hp, module_global(PYC_STR("CategoricalHyperparameter")))) {
      value = pyclass::call_method(trial, PYC_STR("suggest_categorical"),
                                   {hp_name, getattr(hp, PYC_STR("choices"))});
    } else if (py::isinstance(hp, module_global(PYC_STR("OrdinalHyperparameter")))) {
      value = pyclass::call_method(trial, PYC_STR("suggest_categorical"),
                                   {hp_name, getattr(hp, PYC_STR("sequence"))});
    } else if (py::isinstance(hp, module_global(PYC_STR("Constant")))) {
      value = getattr(hp, PYC_STR("value"));
    } else if (py::isinstance(hp, module_global(PYC_STR("UniformIntegerHyperparameter")))) {
      value = pyclass::call_method(trial, PYC_STR("suggest_int"),
                                   {hp_name, getattr(hp, PYC_STR("lower")), getattr(hp, PYC_STR("upper"))});
    } else if (py::isinstance(hp, module_global(PYC_STR("UniformFloatHyperparameter")))) {
      value = pyclass::call_method(trial, PYC_STR("suggest_float"),
                                   {hp_name, getattr(hp, PYC_STR("lower")), getattr(hp, PYC_STR("upper"))});
    } else {
      pyclass::value_error("Incompatible " + pyclass::str(hp_name));
    }
    // An error from this item assignment passes on unchanged; here it does not prune the trial.
    if (PyObject_SetItem(krell_config.ptr(), hp_name.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return py::none();
}

// For each group, keeps the non-None choices that `check_configuration_compatibility` accepts with
// the model, each tested alone as the one-entry dict {group: choice}. A group with no compatible
// method maps to an empty list, which leaves None as its only draw.
py::object construct_possible_methods_dict(Call& c) {
  py::handle model = c[0];
  py::handle krell_config = c[1];
  py::handle groups = c[2];
  py::dict possible;
  for (py::handle group : groups) {
    py::object space = getattr(getattr(krell_config, PYC_STR("_configuration")), PYC_STR("config_space"));
    py::list choices(pyclass::steal(PySequence_List(
        getattr(pyclass::item(space, group), PYC_STR("choices")).ptr())));
    // Each group's choices must include None: `remove` raises ValueError otherwise, and it drops
    // only the first None.
    pyclass::call_method(choices, PYC_STR("remove"), {py::none()});
    py::list methods;
    // The dict holds the same list object the loop appends to below.
    possible[group] = methods;
    for (py::handle choice : choices) {
      py::dict entry;
      entry[group] = choice;
      py::object fits = module_global(PYC_STR("check_configuration_compatibility"))(model, krell_config, entry);
      if (pyclass::truthy(fits)) methods.append(choice);
    }
  }
  return py::object(possible);
}

// Draws one choice per group from None plus the group's compatible methods, and prunes a draw in
// which every group is None. The chosen methods are then written into the configuration after
// `reset_cache_dir`. A value the configuration space forbids also prunes the trial. Finally the
// active hyperparameters are drawn, and the same configuration object is returned.
py::object sample_configuration(Call& c) {
  py::handle trial = c[0];
  py::handle groups = c[1];
  py::handle possible = c[2];
  py::handle krell_config = c[3];
  py::object sorted = py::module_::import("builtins").attr("sorted");
  std::vector<std::pair<py::object, py::object>> sampled;
  bool all_none = true;
  for (py::handle group : groups) {
    py::list group_list;
    group_list.append(py::none());
    // Sorted, so a group's choice list is identical in every trial of the study.
    for (py::handle method : sorted(pyclass::item(possible, group))) group_list.append(method);
    py::object value = pyclass::call_method(trial, PYC_STR("suggest_categorical"),
                                            {group, group_list});
    // For example, if groups quantizer and compiler are both drawn as None, the trial is pruned
    // before the configuration is touched.
    if (!value.is_none()) all_none = false;
    sampled.emplace_back(py::reinterpret_borrow<py::object>(group), value);
  }
  if (all_none) {
    log("debug", "Skipping trial due to empty configuration...");
    raise_pruned();
  }
  try {
    pyclass::call_method(krell_config, PYC_STR("reset_cache_dir"));
    for (auto& entry : sampled) {
      if (entry.second.is_none()) continue;
      // Settings made before a refused one stay in the configuration; the next trial's flush
      // clears them.
      if (PyObject_SetItem(krell_config.ptr(), entry.first.ptr(), entry.second.ptr()) != 0) {
        throw py::error_already_set();
      }
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(module_global(PYC_STR("ForbiddenValueError")))) throw;
    // As in an `except` block: the pruning carries the refused value's error as its context.
    pyclass::except([] {
      log("debug", "Skipping trial due to invalid configuration...");
      raise_pruned();
    });
  }
  // Fetched at call time, so a patched module attribute is the one used.
  module_global(PYC_STR("sample_hyperparameters_with_trial"))(trial, krell_config);
  return py::reinterpret_borrow<py::object>(krell_config);
}

void define_sampling(py::module_& m) {
  pyclass::def_function(
      m, "sample_hyperparameters_with_trial",
      "(trial: optuna.Trial, krell_config: KrellConfig) -> None",
      sample_hyperparameters_with_trial,
      "Draws a value for every active hyperparameter of `krell_config` that is not a group.");
  pyclass::def_function(
      m, "construct_possible_methods_dict",
      "(model: Any, krell_config: KrellConfig, currently_supported_groups: list) -> dict",
      construct_possible_methods_dict,
      "For each group, the methods that pass the compatibility check with `model`.");
  pyclass::def_function(
      m, "sample_configuration",
      "(trial: optuna.Trial, currently_supported_groups: list, possible_methods_dict: dict, "
      "krell_config: KrellConfig) -> KrellConfig",
      sample_configuration,
      "Draws one method or none per group and the chosen methods' hyperparameters into "
      "`krell_config`; prunes empty and forbidden draws.");
}

}  // namespace

PYCLASS_MODULE(search_utils, m) {
  m.doc() = "Utilities of the optimization agent's searches.";
  // Binds the imports first, then runs the definitions in this order.
  import_names(m);
  define_pareto_state(m);
  define_logging_context(m);
  define_trial_queries(m);
  define_callbacks(m);
  define_final_config(m);
  define_sampling(m);
}
