// FluxCacheHelper and FluxCachingCacher (deprecated): caching of the outputs of the individual
// blocks of a Flux transformer instead of the whole backbone's.
//
// The transformer's wrapper runs once per denoising step and each block's wrapper once per block
// and step, so both work on interned names and direct C API calls.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;
using pyclass::getattr;
using pyclass::setattr;

namespace {

// Module name given, together with a qualified name, to every wrapper function this file creates,
// so that each wrapper reports this module as its home.
constexpr const char* kModuleName = "ostrel_kiv.algorithms.caching.flux_caching";
// Step count the helper assumes at construction and after `reset_states`, before a transformer
// call has read the pipeline scheduler's real count; for example, a run of 28 timesteps changes it
// from 50 to 28 at that run's first transformer call.
constexpr int kDefaultSteps = 50;

// Gives `wrapper` the metadata of the callable it replaces and refers to it as `__wrapped__`,
// so that introspection of the module's `forward` sees the replaced callable.
void take_metadata(py::handle wrapper, py::handle original) {
  // functools.update_wrapper is imported into the module at initialisation and read from there
  // each time a wrapper is made.
  pyclass::module_global(PYC_STR("update_wrapper"))(wrapper, original);
}

// self.schedule = self.scheduler(num_steps)
void rebuild_schedule(py::handle self, py::handle num_steps) {
  py::object scheduler = getattr(self, PYC_STR("scheduler"));
  // The schedule is indexed by `cur_timestep` in every block wrapper, so it has to be rebuilt
  // whenever `num_steps` changes; `transformer_wrapper` and `set_params` do this through this
  // function.
  setattr(self, PYC_STR("schedule"),
          pyclass::steal(PyObject_CallOneArg(scheduler.ptr(), num_steps.ptr())));
}

// The transformer's wrapper: keeps the run's step count and the index of the current step, and
// runs the replaced forward at every call. Closure: (helper, pipe, replaced forward).
py::object transformer_wrapper(Call& c) {
  // PyTuple_GET_ITEM gives borrowed references; the closure tuple keeps the helper, pipeline and
  // replaced forward alive for the whole call.
  py::handle closure = c.closure();
  py::handle self = PyTuple_GET_ITEM(closure.ptr(), 0);
  py::handle pipe = PyTuple_GET_ITEM(closure.ptr(), 1);
  py::handle original = PyTuple_GET_ITEM(closure.ptr(), 2);

  // The step count is read from the pipeline scheduler's `timesteps` at every call, so a run with
  // a different number of inference steps is noticed at its first transformer call.
  py::object timesteps = getattr(getattr(pipe, PYC_STR("scheduler")), PYC_STR("timesteps"));
  const Py_ssize_t count = PyObject_Size(timesteps.ptr());
  // PyObject_Size returns -1 with a Python exception set when the object has no length.
  if (count < 0) throw py::error_already_set();
  py::int_ n(count);
  // The step index is restarted only when the count changes; a new run with the same count is
  // restarted by the wrap-around check below instead.
  if (pyclass::compare(getattr(self, PYC_STR("num_steps")), n, Py_NE)) {
    setattr(self, PYC_STR("num_steps"), n);
    setattr(self, PYC_STR("cur_timestep"), py::int_(0));
  }
  py::object num_steps = getattr(self, PYC_STR("num_steps"));
  const Py_ssize_t length = PyObject_Size(getattr(self, PYC_STR("schedule")).ptr());
  if (length < 0) throw py::error_already_set();
  // The schedule's length is checked on its own, so a schedule still sized for the default 50 is
  // rebuilt once the count has become, for example, 28.
  if (pyclass::compare(py::int_(length), num_steps, Py_NE)) rebuild_schedule(self, num_steps);
  // Once every step of a run has been counted (for example, `cur_timestep` 28 with 28 steps), the
  // next call starts a new run at 0, which keeps the block wrappers' schedule index in range.
  if (pyclass::compare(getattr(self, PYC_STR("cur_timestep")), num_steps, Py_GE)) {
    setattr(self, PYC_STR("cur_timestep"), py::int_(0));
  }
  // The transformer itself runs at every step and only its blocks are skipped. The index is
  // advanced after the call, so every block wrapper called inside this forward reads the schedule
  // at the current step; if the forward raises, the index is not advanced.
  py::object result = pyclass::call(original, c[0], c[1]);
  pyclass::increment(self, PYC_STR("cur_timestep"));
  return result;
}

// A block's wrapper: at a step that computes, runs the block's replaced forward and stores the
// output under the block's layer index; at the others returns the stored output without running
// the block. A layer with nothing stored yet runs its block, whatever the schedule says, since
// the transformer cannot go on without that block's output. Closure: (helper, layer index, name
// of the helper's list of replaced forwards, name of its map of stored outputs).
py::object block_wrapper(Call& c) {
  py::handle closure = c.closure();
  py::handle self = PyTuple_GET_ITEM(closure.ptr(), 0);
  py::handle layer_idx = PyTuple_GET_ITEM(closure.ptr(), 1);
  py::handle forwards_name = PyTuple_GET_ITEM(closure.ptr(), 2);
  py::handle cache_name = PyTuple_GET_ITEM(closure.ptr(), 3);

  // A truthy entry means the blocks compute at this step; a falsy one means they reuse their
  // stored output.
  py::object entry =
      pyclass::item(getattr(self, PYC_STR("schedule")), getattr(self, PYC_STR("cur_timestep")));
  if (!pyclass::truthy(entry)) {
    py::object cache = getattr(self, cache_name);
    // PyObject_GetItem returns a new reference, or null with an exception set. Only a KeyError
    // counts as "nothing stored yet", and every other error propagates.
    PyObject* stored = PyObject_GetItem(cache.ptr(), layer_idx.ptr());
    if (stored) return pyclass::steal(stored);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  // The list is indexed by layer index, which relies on `wrap_modules` appending the blocks'
  // forwards in the same order in which it numbers them from 0.
  py::object original = pyclass::item(getattr(self, forwards_name), layer_idx);
  py::object result = pyclass::call(original, c[0], c[1]);
  // Each computed output overwrites the previous one under its layer index, so a skipped step
  // always returns the output of the last step that computed.
  if (PyObject_SetItem(getattr(self, cache_name).ptr(), layer_idx.ptr(), result.ptr()) != 0) {
    throw py::error_already_set();
  }
  return result;
}

// The body of a `wrap_block_forward_<family>` method: installs a block wrapper on the block for
// the family whose replaced forwards are held in the helper's list `forwards_name` and whose
// outputs in its map `cache_name`.
pyclass::Body block_wrapping(const char* forwards_attribute, const char* cache_attribute,
                             const char* qualname) {
  // The three names are captured as plain pointers; every caller in this file passes string
  // literals, which live for the whole program.
  return [forwards_attribute, cache_attribute, qualname](Call& c) {
    py::handle self = c.self(), block = c[0], layer_idx = c[1];
    // The interned names go into each wrapper's closure, so that `block_wrapper` can look up the
    // helper's list and map by these names at every call.
    py::object forwards_name = pyclass::steal(pyclass::intern(forwards_attribute));
    py::object cache_name = pyclass::steal(pyclass::intern(cache_attribute));
    // `self.<forwards_name>.append(block.forward)`: the list's `append` is looked up before the
    // block's forward is read, and it is called as a method unless the attribute is exactly a
    // list, so that a subclass's own `append` runs and an object without one raises
    // AttributeError as Python's method call does.
    py::object forwards = getattr(self, forwards_name);
    py::object original;
    if (PyList_CheckExact(forwards.ptr())) {
      original = getattr(block, PYC_STR("forward"));
      if (PyList_Append(forwards.ptr(), original.ptr()) != 0) throw py::error_already_set();
    } else {
      py::object append = getattr(forwards, PYC_STR("append"));
      original = getattr(block, PYC_STR("forward"));
      pyclass::steal(PyObject_CallOneArg(append.ptr(), original.ptr()));
    }
    // The closure's order (helper, layer index, list name, map name) is the order in which
    // `block_wrapper` reads its items.
    py::object wrapper =
        pyclass::make_function(qualname, kModuleName, "(*args, **kwargs)", block_wrapper,
                               py::make_tuple(self, layer_idx, forwards_name, cache_name));
    // Metadata is copied before installation, so the block never carries a wrapper that lacks
    // `__wrapped__`.
    take_metadata(wrapper, original);
    // The wrapper is set on the block instance, so it takes precedence over the block class's
    // `forward`.
    setattr(block, PYC_STR("forward"), wrapper);
    return py::none();
  };
}

// Puts entry i of the helper's list `forwards_name` back on block i, where there is one.
void unwrap_blocks(py::handle self, py::handle blocks, py::handle forwards_name) {
  py::object forwards = getattr(self, forwards_name);
  Py_ssize_t i = 0;
  for (py::handle block : blocks) {
    // The saved count is read again for each block, and blocks past it keep their current forward.
    // For example, if wrapping failed after 5 of 19 blocks, only those 5 blocks are restored,
    // which is what `enable`'s early marking relies on.
    const Py_ssize_t saved = PyObject_Size(forwards.ptr());
    if (saved < 0) throw py::error_already_set();
    if (i < saved) {
      // PySequence_GetItem returns a new reference, which is stolen here.
      setattr(block, PYC_STR("forward"), pyclass::steal(PySequence_GetItem(forwards.ptr(), i)));
    }
    ++i;
  }
}

// The entry stored under `layer_idx`, or None.
py::object stored_or_none(py::handle cache, py::handle layer_idx) {
  // The map's `get` turns a missing layer into None instead of a KeyError.
  return cache.attr("get")(layer_idx);
}

void declare_helper(py::module_& m) {
  pyclass::ClassBuilder(m, "FluxCacheHelper")
      .doc("Caches the outputs of the blocks of a Flux pipeline's transformer.\n\n"
           "Enabled, it wraps the `forward` of the transformer and of each of its dual-stream "
           "(`transformer_blocks`) and single-stream (`single_transformer_blocks`) blocks. The "
           "transformer's wrapper counts its calls as the steps of a run, whose length is that "
           "of the pipeline scheduler's `timesteps`; at the steps that the schedule marks, each "
           "block runs and its output is stored under its layer index, and at the others the "
           "stored output is returned without running the block.\n\n"
           "`scheduler` is a schedule builder: called with a number of steps, it returns that "
           "many entries, true for a step that computes; its bound `cache_interval` and "
           "`start_step` are its `keywords`.")
      .def("__init__", "(self, model, scheduler)",
           [](Call& c) {
             py::handle self = c.self();
             setattr(self, PYC_STR("model"), c[0]);
             setattr(self, PYC_STR("scheduler"), c[1]);
             // A schedule is built at construction for the default step count, so block wrappers
             // have one to index even before the transformer wrapper has sized it.
             setattr(self, PYC_STR("num_steps"), py::int_(kDefaultSteps));
             setattr(self, PYC_STR("cur_timestep"), py::int_(0));
             rebuild_schedule(self, py::int_(kDefaultSteps));
             setattr(self, PYC_STR("original_transformer_forward"), py::none());
             // The two named attributes and `function_dicts` refer to the same list objects, so
             // forwards appended through either name appear in both.
             py::list transformer_forwards, single_forwards;
             setattr(self, PYC_STR("original_transformer_blocks_forward"), transformer_forwards);
             setattr(self, PYC_STR("original_single_blocks_forward"), single_forwards);
             py::list function_dicts;
             function_dicts.append(transformer_forwards);
             function_dicts.append(single_forwards);
             setattr(self, PYC_STR("function_dicts"), function_dicts);
             // The two families have separate maps because each family numbers its layers from 0;
             // in a shared map, dual-stream layer 3 and single-stream layer 3 would overwrite each
             // other.
             setattr(self, PYC_STR("cache_transformer"), py::dict());
             setattr(self, PYC_STR("cache_single"), py::dict());
             // Whether the wrappers are installed: enabling twice never wraps the wrappers.
             setattr(self, PYC_STR("enabled"), py::bool_(false));
             return py::none();
           })
      .def("enable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // Returning early on a second `enable` keeps the replaced forwards from being wrapped
             // again.
             if (pyclass::truthy(getattr(self, PYC_STR("enabled")))) return py::none();
             // Resetting first makes each enabled run start with empty maps, the default step
             // count and step 0.
             pyclass::call_method(self, PYC_STR("reset_states"));
             // Marked before wrapping, so that `disable` takes out whatever a failing wrapping
             // installed.
             setattr(self, PYC_STR("enabled"), py::bool_(true));
             pyclass::call_method(self, PYC_STR("wrap_modules"));
             return py::none();
           })
      .def("disable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // Disabling when not enabled does nothing, so the replaced forwards are put back only
             // when wrappers may be in place.
             if (!pyclass::truthy(getattr(self, PYC_STR("enabled")))) return py::none();
             pyclass::call_method(self, PYC_STR("unwrap_modules"));
             setattr(self, PYC_STR("enabled"), py::bool_(false));
             // Resetting after unwrapping drops the stored outputs, so a later `enable` never
             // returns outputs from an earlier run.
             pyclass::call_method(self, PYC_STR("reset_states"));
             return py::none();
           })
      .def("set_params", "(self, cache_interval: int = None, start_step: int = None) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::handle cache_interval = c[0], start_step = c[1];
             // At least one of the two settings is required; a call with neither raises before
             // anything is changed.
             if (cache_interval.is_none() && start_step.is_none()) {
               pyclass::value_error("Either cache_interval or start_step must be provided.");
             }
             if (!cache_interval.is_none()) {
               // A sign below 1 means zero or negative, so `cache_interval` 0 or -2 is refused.
               if (pyclass::int_sign(cache_interval) < 1) {
                 pyclass::value_error("cache_interval must be at least 1.");
               }
               // The builder's bound keywords are changed in place, so its next call (the rebuild
               // below) builds the schedule with the new value.
               getattr(getattr(self, PYC_STR("scheduler")), PYC_STR("keywords"))["cache_interval"] =
                   cache_interval;
             }
             if (!start_step.is_none()) {
               if (pyclass::int_sign(start_step) < 0) {
                 pyclass::value_error("start_step must be non-negative.");
               }
               getattr(getattr(self, PYC_STR("scheduler")), PYC_STR("keywords"))["start_step"] =
                   start_step;
             }
             // The schedule is rebuilt at the current step count and `cur_timestep` is kept, so
             // the new settings apply from the next step of the current run.
             rebuild_schedule(self, getattr(self, PYC_STR("num_steps")));
             return py::none();
           })
      .def("wrap_modules", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // The helper's `model` is passed as the pipeline whose `transformer.forward` is
             // replaced and whose scheduler gives the step count.
             pyclass::call_method(self, PYC_STR("wrap_transformer_forward"),
                                  {getattr(self, PYC_STR("model"))});
             py::object transformer =
                 getattr(getattr(self, PYC_STR("model")), PYC_STR("transformer"));
             // Layer indices start at 0 for each family and follow the blocks' iteration order,
             // which `unwrap_blocks` follows as well.
             Py_ssize_t i = 0;
             for (py::handle block : getattr(transformer, PYC_STR("transformer_blocks"))) {
               pyclass::call_method(self, PYC_STR("wrap_block_forward_transformer"),
                                    {block, py::int_(i++)});
             }
             transformer = getattr(getattr(self, PYC_STR("model")), PYC_STR("transformer"));
             i = 0;
             for (py::handle block : getattr(transformer, PYC_STR("single_transformer_blocks"))) {
               pyclass::call_method(self, PYC_STR("wrap_block_forward_single"),
                                    {block, py::int_(i++)});
             }
             return py::none();
           })
      .def("unwrap_modules", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object original = getattr(self, PYC_STR("original_transformer_forward"));
             // The saved forward stays None until `wrap_transformer_forward` has run, so the
             // transformer is left untouched when it was never wrapped.
             if (pyclass::truthy(original)) {
               setattr(getattr(getattr(self, PYC_STR("model")), PYC_STR("transformer")),
                   PYC_STR("forward"), original);
             }
             py::object transformer =
                 getattr(getattr(self, PYC_STR("model")), PYC_STR("transformer"));
             // Each family is restored from its own list, entry i on block i.
             unwrap_blocks(self, getattr(transformer, PYC_STR("transformer_blocks")),
                           PYC_STR("original_transformer_blocks_forward"));
             transformer = getattr(getattr(self, PYC_STR("model")), PYC_STR("transformer"));
             unwrap_blocks(self, getattr(transformer, PYC_STR("single_transformer_blocks")),
                           PYC_STR("original_single_blocks_forward"));
             return py::none();
           })
      .def("wrap_transformer_forward", "(self, pipe) -> None",
           [](Call& c) {
             py::handle self = c.self(), pipe = c[0];
             py::object original =
                 getattr(getattr(pipe, PYC_STR("transformer")), PYC_STR("forward"));
             // The replaced forward is saved on the helper before the wrapper is installed, so
             // that `unwrap_modules` can put it back.
             setattr(self, PYC_STR("original_transformer_forward"), original);
             py::object wrapper = pyclass::make_function(
                 "FluxCacheHelper.wrap_transformer_forward.<locals>.wrapped_forward", kModuleName,
                 "(*args, **kwargs)", transformer_wrapper, py::make_tuple(self, pipe, original));
             take_metadata(wrapper, original);
             setattr(getattr(pipe, PYC_STR("transformer")), PYC_STR("forward"), wrapper);
             return py::none();
           })
      .def("wrap_block_forward_transformer", "(self, block, layer_idx: int) -> None",
           block_wrapping(
               "original_transformer_blocks_forward", "cache_transformer",
               "FluxCacheHelper.wrap_block_forward_transformer.<locals>.wrapped_forward"))
      .def("wrap_block_forward_single", "(self, block, layer_idx: int) -> None",
           block_wrapping("original_single_blocks_forward", "cache_single",
                          "FluxCacheHelper.wrap_block_forward_single.<locals>.wrapped_forward"))
      .def("reset_states", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // Only the stored outputs and step counters are reset here; the lists of replaced
             // forwards are kept.
             pyclass::call_method(getattr(self, PYC_STR("cache_transformer")), PYC_STR("clear"));
             pyclass::call_method(getattr(self, PYC_STR("cache_single")), PYC_STR("clear"));
             setattr(self, PYC_STR("num_steps"), py::int_(kDefaultSteps));
             setattr(self, PYC_STR("cur_timestep"), py::int_(0));
             rebuild_schedule(self, getattr(self, PYC_STR("num_steps")));
             return py::none();
           })
      .def("save_cache_transformer", "(self, layer_idx: int, img_output, txt_output) -> None",
           [](Call& c) {
             // This stores a pair under the layer index in the same map that the dual-stream block
             // wrappers write to.
             getattr(c.self(), PYC_STR("cache_transformer"))[c[0]] = py::make_tuple(c[1], c[2]);
             return py::none();
           })
      .def("retrieve_cache_transformer", "(self, layer_idx: int)",
           [](Call& c) {
             py::object stored =
                 stored_or_none(getattr(c.self(), PYC_STR("cache_transformer")), c[0]);
             // The stored value is a pair of outputs, or nothing.
             if (!stored.is_none() && !PyTuple_CheckExact(stored.ptr())) {
               pyclass::type_error("Expected tuple, got " + pyclass::type_name(stored));
             }
             return stored;
           })
      .def("save_cache_single", "(self, layer_idx: int, result) -> None",
           [](Call& c) {
             // This stores under the layer index in the map that the single-stream block wrappers
             // write to.
             getattr(c.self(), PYC_STR("cache_single"))[c[0]] = c[1];
             return py::none();
           })
      .def("retrieve_cache_single", "(self, layer_idx: int)",
           [](Call& c) { return stored_or_none(getattr(c.self(), PYC_STR("cache_single")), c[0]); })
      .finish();
}

// An exact int is returned as it is; anything else goes through int(), so 3.0 and 3.7 both become
// 3.
py::object as_int(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return pyclass::steal(PyNumber_Long(value.ptr()));
}

void declare_cacher(py::module_& m) {
  // OstrelCacher is read from the module, which requires the module's imports to have run first.
  pyclass::ClassBuilder cls(m, "FluxCachingCacher", py::make_tuple(m.attr("OstrelCacher")));
  cls.doc("Implement block-level caching for Flux pipelines.\n\n"
          "After a configurable `start_step`, the blocks of the Flux transformer are computed "
          "every `cache_interval` steps; at the remaining steps each block returns its output "
          "of the last step that computed.\n\n"
          "Deprecated: use the `periodic` cacher.");
  // This registers the cacher's name and, for each algorithm group, the algorithms it can be
  // combined with.
  caching::declare_identity(cls, "flux_caching",
                            {
                                {"factorizer", {"qkv_diffusers"}},
                                {"distiller", {"hyper"}},
                                {"compiler", {"torch_compile", "stable_fast"}},
                                {"quantizer", {"diffusers_int8", "diffusers_higgs", "fp8", "torchao"}},
                            },
                            /*annotate_compatibility=*/true);
  cls.def("get_hyperparameters", "(self) -> list", [](Call&) {
    py::list hyperparameters;
    hyperparameters.append(caching::cache_interval_hyperparameter());
    hyperparameters.append(caching::start_step_hyperparameter());
    return hyperparameters;
  });
  cls.def("model_check_fn", "(self, model: Any) -> bool", [](Call& c) {
    // The model is accepted when `is_flux_pipeline` reports it as a Flux pipeline.
    return caching::first_truthy_check({"is_flux_pipeline"}, c[0]);
  });
  cls.def("_apply", caching::kHelperApplySignature, [](Call& c) {
    // The deprecation warning is issued at every application, before the configuration is read.
    caching::warn_deprecated("flux_caching", "the `periodic` cacher");
    py::handle model = c[0], config = c[1];
    py::dict keywords;
    // The configuration's values are converted to ints before they are bound, because the helper's
    // `set_params` later compares them by sign and the schedule builder receives them as they are
    // stored here.
    keywords["cache_interval"] = as_int(config[py::str("cache_interval")]);
    keywords["start_step"] = as_int(config[py::str("start_step")]);
    // The builder binds these keywords; the helper calls it later with only a step count.
    py::object builder = caching::schedule_builder("create_periodic_schedule", keywords);
    py::dict helper_kwargs;
    helper_kwargs["model"] = model;
    helper_kwargs["scheduler"] = builder;
    // FluxCacheHelper is looked up in the module's globals when `_apply` runs and is attached to
    // the model under the name `flux_cache_helper`.
    caching::attach_helper(model, c.global(PYC_STR("FluxCacheHelper")), py::tuple(), helper_kwargs,
                           "flux_cache_helper");
    // The same model object is returned, now carrying its helper.
    return py::reinterpret_borrow<py::object>(model);
  });
  caching::declare_no_packages(cls);
  cls.finish();
}

}  // namespace

// The imports come first because `declare_cacher` reads OstrelCacher from the module, and the
// helper's methods read update_wrapper and create_periodic_schedule from it.
PYCLASS_MODULE(flux_caching, m) {
  pyclass::import_into(m, "functools", {"partial", "update_wrapper"});
  pyclass::import_into(m, "ConfigSpace", {"OrdinalHyperparameter"});
  pyclass::import_into(m, "ostrel.algorithms.caching", {"OstrelCacher"});
  pyclass::import_into(m, "ostrel.config.krell_config", {"KrellConfigPrefixWrapper"});
  pyclass::import_into(m, "ostrel.engine.model_checks", {"is_flux_pipeline"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.utils", {"create_periodic_schedule"});
  declare_helper(m);
  declare_cacher(m);
}
