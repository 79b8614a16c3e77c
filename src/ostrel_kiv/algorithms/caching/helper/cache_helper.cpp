// CacheHelper: the hook between a running backbone and its schedule and cache modes.
//
// The wrapper runs at every backbone call, so it works on interned names and vectorcalls and
// allocates nothing of its own beyond what the calls it makes need. Every hook that a subclass
// may override (`_get_num_steps`, `_extract_latent`, `_unpack_noise_pred`, ...) is called
// through the instance; the module's imported names are looked up at call time, as Python
// resolves globals, so that they can be patched.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;
using pyclass::getattr;
using pyclass::setattr;

namespace {

// Each call position within a step has its own cache, so a step with two backbone calls uses
// caches 0 and 1, and their predictions never mix.
constexpr int kNumCaches = 100;  // the most backbone calls of one step that a helper serves
// Step count passed to `_reset`, and from there to the schedule's `reset`, when caching is
// disabled.
constexpr int kDisabledSteps = 42;

bool equal(py::handle a, py::handle b) { return pyclass::compare(a, b, Py_EQ); }

// Refuses a call position past the cache list (a step with more backbone calls than the helper
// has caches) with a message that says what happened.
void check_cache_position(py::handle self) {
  py::object cache_list = getattr(self, PYC_STR("cache_list"));
  const Py_ssize_t n = PyObject_Size(cache_list.ptr());
  if (n < 0) throw py::error_already_set();
  // With 100 caches, `cache_index` 100 is the first position refused; positions 0 to 99 are
  // served.
  if (pyclass::compare(getattr(self, PYC_STR("cache_index")), py::int_(n), Py_GE)) {
    pyclass::value_error("More than " + std::to_string(n) +
                         " backbone calls in one step: a cache helper serves at most " +
                         std::to_string(n) + " backbone calls per step, one cache for each.");
  }
}

// self.cache_list[self.cache_index], read when it is used.
py::object cache_at(py::handle self) {
  // The list and the index are read at each use because `cache_index` changes between calls and
  // `set_params` may replace the list.
  return pyclass::item(getattr(self, PYC_STR("cache_list")), getattr(self, PYC_STR("cache_index")));
}

py::object reset(py::handle self, py::handle num_steps) {
  // `_reset` is called through the instance, so a subclass's override runs.
  return pyclass::call_method(self, PYC_STR("_reset"), {num_steps});
}

// `self.step >= self.schedule.num_steps`, the step read first.
bool past_schedule_end(py::handle self) {
  py::object step = getattr(self, PYC_STR("step"));
  return pyclass::truthy(pyclass::richcompare(
      step, getattr(getattr(self, PYC_STR("schedule")), PYC_STR("num_steps")), Py_GE));
}

// Whether the call is the first of its step; the counters are updated for it.
py::object classify_call(py::handle self, py::handle latent) {
  py::object first =
      pyclass::call_method(self, PYC_STR("_is_first_backbone_call_in_step"), {latent});
  pyclass::call_method(self, PYC_STR("_update_state"), {latent, first});
  return first;
}

py::object wrapped_backbone_call(Call& c) {
  py::handle self = c.self();
  py::handle args = c[0];    // the extra positionals, or null
  py::handle kwargs = c[1];  // the keywords, or null

  caching::BackboneCall call = caching::begin_backbone_call(self, args, kwargs);
  py::handle latent = call.latent;
  // The latent and step count come from `begin_backbone_call`; classifying the call updates
  // `cache_index`, `step` and the per-step call count before the schedule is read.
  py::object first = classify_call(self, latent);
  bool is_first = pyclass::truthy(first);
  if (is_first && past_schedule_end(self)) {
    // While the first step's calls are counted the step number stays 0, so a run of a single
    // step ends with `step` at 0 and the next run's first call would move it past the
    // schedule. That call begins a new run instead.
    reset(self, call.num_steps);
    // After the reset, `previous_latent` is None, so the call is classified again as the first
    // call of the first step.
    first = classify_call(self, latent);
    is_first = pyclass::truthy(first);
  }
  // A call position past the cache list is refused before the schedule hears of the call.
  check_cache_position(self);

  // The cache modes are adapted only around the first call of each step, not at every call
  // position.
  if (is_first) caching::adapt_before_step(self, latent);
  py::object noise_pred;
  py::object schedule = getattr(self, PYC_STR("schedule"));
  // The schedule is indexed by step, not by call position, so all calls of one step either compute
  // or reuse together.
  if (pyclass::truthy(pyclass::item(schedule, getattr(self, PYC_STR("step"))))) {
    noise_pred = pyclass::call_method_star(self, PYC_STR("_compute_step"), latent, args, kwargs);
  } else {
    // Reused steps take their prediction from the cache of this call position.
    noise_pred = caching::cached_prediction(self, cache_at(self), latent);
  }
  if (is_first) caching::adapt_after_step(self, latent, noise_pred);
  // Every result, computed or cached, goes through `_pack_noise_pred`, so a subclass's output
  // format applies to both.
  py::object packed = pyclass::call_method(self, PYC_STR("_pack_noise_pred"), {noise_pred});

  // During the first step, the calls per step are still being counted, so only the position
  // advances; `_update_state` moves `step` from 0 to 1 when the next step's first call arrives.
  if (pyclass::truthy(getattr(self, PYC_STR("is_first_step")))) {
    pyclass::increment(self, PYC_STR("cache_index"));
  } else {
    py::object index = getattr(self, PYC_STR("cache_index"));
    py::object last = pyclass::steal(PyNumber_Subtract(
        getattr(self, PYC_STR("num_backbone_calls_per_step")).ptr(), py::int_(1).ptr()));
    // After the first step, the last position advances the step. With 2 calls per step, position 1
    // equals 2 - 1, so `step` goes up and the position becomes 2; the next step's first call then
    // sets it back to 0 in `_update_state`.
    if (equal(index, last)) {
      pyclass::increment(self, PYC_STR("step"));
    }
    pyclass::increment(self, PYC_STR("cache_index"));
  }
  return packed;
}

py::object compute_step(Call& c) {
  py::handle self = c.self();
  py::handle latent = c[0];
  // The saved `backbone_call` is the backbone's own method from before wrapping, so calling it
  // here never re-enters the wrapper.
  py::object output = pyclass::call(getattr(self, PYC_STR("backbone_call")), c[1], c[2]);
  // Unpacking rejects any output that is not a tensor before anything is stored.
  py::object noise_pred = pyclass::call_method(self, PYC_STR("_unpack_noise_pred"), {output});
  // `_compute_step` may be called on its own (a subclass's override calling the base's), so it
  // refuses a position past the cache list itself.
  check_cache_position(self);
  // The computed prediction is stored in the cache of the current position, which is the cache
  // that a later reused step at the same position reads.
  caching::store_prediction(self, cache_at(self), noise_pred, latent);
  return noise_pred;
}

}  // namespace

PYCLASS_MODULE(cache_helper, m) {
  // The module's imports, kept as its attributes so that they resolve at call time.
  m.attr("copy") = py::module_::import("copy");
  // `_is_first_backbone_call_in_step` reads torch from the module at call time.
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "abc", {"ABC", "abstractmethod"});
  pyclass::import_into(m, "typing", {"Any", "Tuple"});
  pyclass::import_into(m, "torch", {"Tensor"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.cache", {"Cache"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.factory", {"create_cache"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.factory", {"create_schedule"});

  pyclass::ClassBuilder(m, "CacheHelper", py::make_tuple(m.attr("ABC")),
                        py::module_::import("abc").attr("ABCMeta"))
      .doc("Base class for cache helpers.\n\n"
           "A helper manages the interaction between a cache schedule and the cache modes "
           "during the generation process: it replaces the backbone's call method with a "
           "wrapper, keeps track of the current step and of the calls within it, runs the "
           "backbone at the steps that the schedule computes and takes the cached prediction "
           "at the others. Caching is switched on with `enable` and off with `disable`.\n\n"
           "Subclasses say how many denoising steps a run has (`_get_num_steps`).")
      .def("__init__", "(self, schedule, cache, backbone, call_method: str)",
           [](Call& c) {
             py::handle self = c.self();
             setattr(self, PYC_STR("schedule"), c[0]);
             setattr(self, PYC_STR("backbone"), c[2]);
             // The backbone's method is saved before `enable` replaces it; `disable` puts it back
             // and `_compute_step` calls it.
             setattr(self, PYC_STR("backbone_call"), getattr(c[2], c[3]));
             setattr(self, PYC_STR("call_method"), c[3]);
             py::list caches;
             // Every position gets its own deep copy of the given cache, so no state is shared
             // between positions.
             for (int i = 0; i < kNumCaches; ++i) {
               caches.append(getattr(c.global(PYC_STR("copy")), PYC_STR("deepcopy"))(c[1]));
             }
             setattr(self, PYC_STR("cache_list"), caches);
             setattr(self, PYC_STR("cache_index"), py::int_(0));
             setattr(self, PYC_STR("previous_latent"), py::none());
             setattr(self, PYC_STR("is_first_step"), py::bool_(false));
             setattr(self, PYC_STR("num_backbone_calls_per_step"), py::int_(1));
             setattr(self, PYC_STR("step"), py::int_(0));
             setattr(self, PYC_STR("enabled"), py::bool_(false));
             return py::none();
           })
      .def("enable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             if (!pyclass::truthy(getattr(self, PYC_STR("enabled")))) {
               // The bound `_wrapped_backbone_call` is set as an attribute of the backbone
               // instance under the configured method name.
               setattr(getattr(self, PYC_STR("backbone")), getattr(self, PYC_STR("call_method")),
                   getattr(self, PYC_STR("_wrapped_backbone_call")));
               setattr(self, PYC_STR("enabled"), py::bool_(true));
             }
             return py::none();
           })
      .def("disable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             if (pyclass::truthy(getattr(self, PYC_STR("enabled")))) {
               setattr(getattr(self, PYC_STR("backbone")), getattr(self, PYC_STR("call_method")),
                   getattr(self, PYC_STR("backbone_call")));
               setattr(self, PYC_STR("enabled"), py::bool_(false));
               // Resetting on disable drops the counters and cached state, so a later `enable`
               // starts a fresh run.
               reset(self, py::int_(kDisabledSteps));
             }
             return py::none();
           })
      .def("set_params", "(self, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::handle kwargs = c[0];
             // The mode is validated before any cache is built, so an unsupported mode leaves the
             // current list untouched; a valid mode replaces every cache with a new one.
             if (c.has_kwarg(PYC_STR("cache_mode"))) {
               py::object mode = c.kwarg_or(PYC_STR("cache_mode"), py::none());
               pyclass::call_method(self, PYC_STR("_validate_cache_mode"), {mode});
               py::list caches;
               for (int i = 0; i < kNumCaches; ++i) {
                 caches.append(c.global(PYC_STR("create_cache"))(mode));
               }
               setattr(self, PYC_STR("cache_list"), caches);
             }
             if (c.has_kwarg(PYC_STR("schedule"))) {
               // The new schedule is made by `create_schedule` from the given value.
               setattr(self, PYC_STR("schedule"),
                   c.global(PYC_STR("create_schedule"))(
                       c.kwarg_or(PYC_STR("schedule"), py::none())));
             }
             // The full keyword set, including `cache_mode` and `schedule` when given, is
             // forwarded to every cache's and to the schedule's `set_params`.
             for (py::handle cache : getattr(self, PYC_STR("cache_list"))) {
               pyclass::call_method_star(cache, PYC_STR("set_params"), py::handle(), py::handle(),
                                         kwargs);
             }
             pyclass::call_method_star(getattr(self, PYC_STR("schedule")), PYC_STR("set_params"),
                                       py::handle(), py::handle(), kwargs);
             return py::none();
           })
      .def("_wrapped_backbone_call", "(self, *args, **kwargs)", wrapped_backbone_call)
      .def_abstract("_get_num_steps", "(self, *args, **kwargs) -> int",
                    [](Call&) { return py::none(); })
      .def("_extract_latent", "(self, *args, **kwargs)",
           [](Call& c) -> py::object {
             py::object latent = caching::latent_argument(c);
             // A null result from `latent_argument` means no latent could be found among the
             // call's arguments.
             if (!latent) pyclass::value_error("Model does not support caching.");
             return latent;
           })
      .def("_unpack_noise_pred", "(self, noise_pred)",
           [](Call& c) -> py::object {
             int r = PyObject_IsInstance(c[0].ptr(), c.global(PYC_STR("Tensor")).ptr());
             // PyObject_IsInstance returns -1 with an exception set, 0 for no and 1 for yes.
             if (r < 0) throw py::error_already_set();
             if (r == 0) pyclass::value_error("Noise prediction is not a tensor.");
             return c.get(0);
           })
      .def("_pack_noise_pred", "(self, noise_pred)", [](Call& c) { return c.get(0); })
      .def("_compute_step", "(self, latent, *args, **kwargs)", compute_step)
      .def("_is_first_backbone_call_in_step", "(self, latent)",
           [](Call& c) -> py::object {
             py::object previous = getattr(c.self(), PYC_STR("previous_latent"));
             if (previous.is_none()) return py::bool_(true);
             // torch.equal is true only for the same shape and the same values, so a latent
             // identical to the previous one marks another call within the same step.
             py::object same =
                 pyclass::call_method(c.global(PYC_STR("torch")), PYC_STR("equal"),
                                      {c[0], previous});
             return py::bool_(!pyclass::truthy(same));
           })
      .def("_update_state", "(self, latent, is_first_backbone_call_in_step) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // The very first call of a run begins the first step, during which the calls per step
             // are counted.
             if (getattr(self, PYC_STR("previous_latent")).is_none()) {
               setattr(self, PYC_STR("is_first_step"), py::bool_(true));
               setattr(self, PYC_STR("previous_latent"), c[0]);
             } else if (pyclass::truthy(c[1])) {
               setattr(self, PYC_STR("cache_index"), py::int_(0));
               setattr(self, PYC_STR("previous_latent"), c[0]);
               if (pyclass::truthy(getattr(self, PYC_STR("is_first_step")))) {
                 pyclass::increment(self, PYC_STR("step"));
                 setattr(self, PYC_STR("is_first_step"), py::bool_(false));
               }
             } else if (pyclass::truthy(getattr(self, PYC_STR("is_first_step")))) {
               pyclass::increment(self, PYC_STR("num_backbone_calls_per_step"));
             }
             return py::none();
           })
      .def("_reset", "(self, num_steps: int) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // Every cache is reset, not only those used in the last run.
             for (py::handle cache : getattr(self, PYC_STR("cache_list"))) {
               pyclass::call_method(cache, PYC_STR("reset"), {});
             }
             setattr(self, PYC_STR("cache_index"), py::int_(0));
             setattr(self, PYC_STR("step"), py::int_(0));
             setattr(self, PYC_STR("num_backbone_calls_per_step"), py::int_(1));
             setattr(self, PYC_STR("previous_latent"), py::none());
             setattr(self, PYC_STR("is_first_step"), py::bool_(false));
             // The schedule is reset with the given step count after the helper's own counters are
             // cleared.
             pyclass::call_method(getattr(self, PYC_STR("schedule")), PYC_STR("reset"), {c[0]});
             return py::none();
           })
      .def("_validate_cache_mode", "(self, cache_mode: str) -> None",
           [](Call& c) {
             py::list supported;
             for (const char* name : {"default", "taylor", "ab", "bdf"}) supported.append(name);
             // Membership is tested with Python equality, so only these exact mode names pass.
             int r = PySequence_Contains(supported.ptr(), c[0].ptr());
             if (r < 0) throw py::error_already_set();
             if (r == 0) {
               pyclass::value_error("Switching to the cache mode " + pyclass::str(c[0]) +
                                    " is not supported. Use one of the following cache modes: " +
                                    pyclass::str(py::repr(supported)) + ".");
             }
             return py::none();
           })
      .finish();
}
