// MidpointHelper: at a computing step the backbone is evaluated once, at the middle of the
// interval of steps that will reuse the cache; the step's own output is the cache mode's
// prediction from the middle outputs. The middle latent comes from an Euler step in sigma with
// noise predictions recorded from the pipeline scheduler's `step`.
#include <cmath>

#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::item;
using pyclass::steal;

namespace {

// math.ceil / math.floor of a step, as Python ints.
py::object ceil_of(double m) { return steal(PyLong_FromDouble(std::ceil(m))); }
// For a fractional step such as 3.5 the floor is 3 and the ceiling is 4; for a whole step such as
// 3.0 both give 3.
py::object floor_of(double m) { return steal(PyLong_FromDouble(std::floor(m))); }

// Reads the schedule's `copy` attribute without calling it; the result is what `put` and `get` of
// the caches receive as `schedule`.
py::object schedule_copy(py::handle self) {
  return pyclass::getattr(pyclass::getattr(self, PYC_STR("schedule")), PYC_STR("copy"));
}

// self.cache_list[self.cache_index]
py::object current_cache(py::handle self) {
  py::object cache_list = pyclass::getattr(self, PYC_STR("cache_list"));
  return item(cache_list, pyclass::getattr(self, PYC_STR("cache_index")));
}

// The positional arguments (`args` with its first entry replaced, or prefixed when empty).
py::tuple replace_first(py::handle first, const py::tuple& args) {
  // An empty `args` still yields a one-entry tuple, so `first` always has a slot.
  py::tuple out(args.empty() ? 1 : args.size());
  out[0] = first;
  // The copy starts at index 1 because slot 0 already holds `first`.
  for (size_t i = 1; i < args.size(); ++i) out[i] = args[i];
  return out;
}

// Scans the steps after `step` for the next one the schedule marks as computing and returns the
// step just before it. With 10 steps, step 2 and the next computing step 5, the result is 4. With
// no computing step left, the scan stops at `num_steps` and the result is 9.
py::object get_last_cache_step(py::handle schedule, py::handle step) {
  py::object num_steps = pyclass::getattr(schedule, PYC_STR("num_steps"));
  py::object next_compute_step = num_steps;
  py::object i = steal(PyNumber_Add(step.ptr(), py::int_(1).ptr()));
  py::int_ one(1);
  while (pyclass::compare(i, num_steps, Py_LT)) {
    if (pyclass::truthy(item(schedule, i))) {
      next_compute_step = i;
      break;
    }
    i = steal(PyNumber_Add(i.ptr(), one.ptr()));
  }
  return steal(PyNumber_Subtract(next_compute_step.ptr(), one.ptr()));
}

// Installs (`enable`) or restores the hook on the scheduler's `step` unless that is done already,
// then lets the diffusers helper do the same for the backbone's call.
void switch_hooks(const Call& c, bool enable) {
  py::handle self = c.self();
  // `enabled` is read before the base method runs, so the comparison sees the state from before
  // this call, and a repeated enable or disable leaves the scheduler's `step` as it is.
  if (pyclass::truthy(pyclass::getattr(self, PYC_STR("enabled"))) != enable) {
    pyclass::setattr(pyclass::getattr(self, PYC_STR("scheduler")), PYC_STR("step"),
                     pyclass::getattr(self, enable ? PYC_STR("_wrapped_scheduler_call")
                                                   : PYC_STR("scheduler_call")));
  }
  // The base method is called whether or not the scheduler hook changed.
  pyclass::super_attr(c.defining_class(), self,
                      enable ? PYC_STR("enable") : PYC_STR("disable"))();
}

}  // namespace

PYCLASS_MODULE(midpoint_helper, m) {
  // The `math` module is exposed as a module attribute beside the imported names.
  m.attr("math") = py::module_::import("math");
  pyclass::import_into(m, "typing", {"Any", "Tuple"});
  // This scheduler type is used only for the warning check in `__init__`.
  pyclass::import_into(m, "diffusers.schedulers", {"FlowMatchEulerDiscreteScheduler"});
  pyclass::import_into(m, "ostrel.logging.logger", {"ostrel_logger"});
  pyclass::import_into(m, "torch", {"Tensor"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.helper.diffusers_helper",
                       {"DiffusersHelper"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.cache", {"Cache"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.midpoint", {"MidpointCache"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});

  // Defined at module level so that `_compute_step` looks it up through the module globals.
  pyclass::def_function(
      m, "get_last_cache_step", "(schedule, step: int) -> int",
      [](Call& c) { return get_last_cache_step(c[0], c[1]); },
      "The last step after `step` at which the cached noise prediction will be used.");

  pyclass::ClassBuilder cls(m, "MidpointHelper", py::make_tuple(m.attr("DiffusersHelper")));
  cls.doc("Helper class for midpoint caching.");
  cls.def("__init__", "(self, schedule, cache, pipe, backbone)",
          [](Call& c) {
            py::handle self = c.self(), pipe = c[2];
            // The base initializer receives the schedule, cache, pipe and backbone unchanged; the
            // scheduler fields are set only afterwards.
            pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))(c[0], c[1], pipe,
                                                                                c[3]);
            pyclass::setattr(self, PYC_STR("scheduler"), pyclass::getattr(pipe, PYC_STR("scheduler")));
            // The unhooked `step` is captured here, and the wrapper forwards every scheduler call
            // to this object.
            pyclass::setattr(self, PYC_STR("scheduler_call"),
                             pyclass::getattr(pyclass::getattr(pipe, PYC_STR("scheduler")),
                                              PYC_STR("step")));
            // This cache is separate from `cache_list`: it holds the noise predictions that reach
            // the scheduler, which feed the Euler step to the middle latent.
            pyclass::setattr(self, PYC_STR("scheduler_cache"),
                             c.global(PYC_STR("MidpointCache"))());
            // Starting at 0 makes the first scheduler call of a run record its prediction.
            pyclass::setattr(self, PYC_STR("current_compute_step"), py::int_(0));
            py::object scheduler = pyclass::getattr(self, PYC_STR("scheduler"));
            py::object expected = c.global(PYC_STR("FlowMatchEulerDiscreteScheduler"));
            // A different scheduler only triggers a warning; construction goes on.
            if (!py::isinstance(scheduler, expected)) {
              c.global(PYC_STR("ostrel_logger"))
                  .attr("warning")("The `midpoint` cache_mode was designed for the "
                                   "`FlowMatchEulerDiscreteScheduler`.It might not work as "
                                   "expected with other schedulers.");
            }
            return py::none();
          })
      .def("set_params", "(self, **kwargs)",
           [](Call& c) {
             // The same keywords go to every per-position cache and then to the schedule, with no
             // positionals.
             py::dict kwargs = c.kwargs();
             py::tuple no_args;
             for (py::handle cache : pyclass::getattr(c.self(), PYC_STR("cache_list"))) {
               pyclass::call(pyclass::getattr(cache, PYC_STR("set_params")), no_args, kwargs);
             }
             pyclass::call(pyclass::getattr(pyclass::getattr(c.self(), PYC_STR("schedule")),
                                            PYC_STR("set_params")),
                           no_args, kwargs);
             return py::none();
           })
      .def("disable", "(self)",
           [](Call& c) {
             switch_hooks(c, false);
             return py::none();
           })
      .def("enable", "(self)",
           [](Call& c) {
             switch_hooks(c, true);
             return py::none();
           })
      .def("_wrapped_scheduler_call", "(self, *args, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             py::tuple args = c.args();
             py::dict kwargs = c.kwargs();
             // The prediction is extracted first, so a call without one raises before the
             // scheduler runs.
             py::object noise_pred = pyclass::call(
                 pyclass::getattr(self, PYC_STR("_extract_noise_pred")), args, kwargs);
             py::object step = pyclass::getattr(self, PYC_STR("step"));
             // A prediction is recorded only when `step` equals `current_compute_step`, which
             // `_compute_step` moves to the first step after each middle point.
             if (pyclass::compare(step, pyclass::getattr(self, PYC_STR("current_compute_step")),
                                  Py_EQ)) {
               // The record is keyed one below `step`, so at step 5 it is stored as step 4.
               py::object key = steal(PyNumber_Subtract(step.ptr(), py::int_(1).ptr()));
               pyclass::getattr(self, PYC_STR("scheduler_cache"))
                   .attr("put")(noise_pred, py::arg("step") = key,
                                py::arg("schedule") = schedule_copy(self));
             }
             // The original scheduler call always runs with the arguments it was given.
             return pyclass::call(pyclass::getattr(self, PYC_STR("scheduler_call")), args, kwargs);
           })
      .def("_extract_noise_pred", "(self, *args, **kwargs)",
           [](Call& c) -> py::object {
             py::tuple args = c.args();
             // A first positional argument is taken as the prediction before any `model_output`
             // keyword is looked at.
             if (!args.empty()) return args[0];
             if (c.has_kwarg(PYC_STR("model_output"))) {
               return c.kwarg_or(PYC_STR("model_output"), py::none());
             }
             pyclass::value_error("Model does not support midpoint caching.");
           })
      .def("_reset", "(self, num_steps: int)",
           [](Call& c) {
             py::handle self = c.self();
             // After the base reset the compute step returns to 0 and the scheduler cache is
             // emptied, so each run records its scheduler predictions from step 0 afresh.
             pyclass::super_attr(c.defining_class(), self, PYC_STR("_reset"))(c[0]);
             pyclass::setattr(self, PYC_STR("current_compute_step"), py::int_(0));
             pyclass::getattr(self, PYC_STR("scheduler_cache")).attr("reset")();
             return py::none();
           })
      .def("_compute_step", "(self, latent, *args, **kwargs)",
           [](Call& c) -> py::object {
             py::handle self = c.self(), latent = c[0];
             py::object step = pyclass::getattr(self, PYC_STR("step"));
             // Step 0 has no recorded scheduler prediction to step from, so the base computation
             // runs with the latent put back in front of the other positionals.
             if (pyclass::compare(step, py::int_(0), Py_EQ)) {
               py::tuple args = c.args();
               py::tuple with_latent(args.size() + 1);
               with_latent[0] = latent;
               for (size_t i = 0; i < args.size(); ++i) with_latent[i + 1] = args[i];
               return pyclass::call(
                   pyclass::super_attr(c.defining_class(), self, PYC_STR("_compute_step")),
                   with_latent, c.kwargs());
             }
             py::object schedule = pyclass::getattr(self, PYC_STR("schedule"));
             py::object last_step = c.global(PYC_STR("get_last_cache_step"))(schedule, step);
             // True division makes the middle a float: step 2 with last cache step 5 gives 3.5,
             // and with last cache step 4 it gives 3.0.
             py::object middle_step = steal(PyNumber_TrueDivide(
                 steal(PyNumber_Add(step.ptr(), last_step.ptr())).ptr(), py::int_(2).ptr()));
             py::object middle_latent =
                 pyclass::getattr(self, PYC_STR("_extrapolate_middle_latent"))(latent, middle_step);
             // The middle step is put in front of the positionals because `_change_timestep` takes
             // it as its first parameter; it hands back the positionals without it.
             py::tuple changed = pyclass::call(
                 pyclass::getattr(self, PYC_STR("_change_timestep")),
                 steal(PySequence_Tuple(
                     py::make_tuple(middle_step).attr("__add__")(c.args()).ptr())),
                 c.kwargs());
             py::tuple args = changed[0];
             // The middle latent is put in front because `_change_latent` takes it as its first
             // parameter; it then sits in `hidden_states` or replaces the first remaining
             // positional.
             py::tuple call_args(args.size() + 1);
             call_args[0] = middle_latent;
             for (size_t i = 0; i < args.size(); ++i) call_args[i + 1] = args[i];
             changed = pyclass::call(pyclass::getattr(self, PYC_STR("_change_latent")), call_args,
                                     changed[1]);
             py::object output = pyclass::call(pyclass::getattr(self, PYC_STR("backbone_call")),
                                               changed[0], changed[1]);
             py::object noise_pred =
                 pyclass::getattr(self, PYC_STR("_unpack_noise_pred"))(output);
             // The backbone output at the middle is stored under the fractional middle step, so
             // the cache's line runs through the middle points of the intervals.
             current_cache(self).attr("put")(py::arg("noise_pred") = noise_pred,
                                             py::arg("step") = middle_step);
             // The call position's cache is looked up again for the prediction.
             py::object cache = current_cache(self);
             // The prediction for the current step is read from the stored middle points, with the
             // real latent and not the middle one.
             py::object result =
                 cache.attr("get")(py::arg("step") = pyclass::getattr(self, PYC_STR("step")),
                                   py::arg("latent") = latent,
                                   py::arg("schedule") = schedule_copy(self));
             // The next scheduler prediction to record is the first step after the middle: 3.5
             // gives 5 and 3.0 gives 4.
             py::object next_step = steal(PyNumber_Add(
                 ceil_of(pyclass::as_double(middle_step)).ptr(), py::int_(1).ptr()));
             pyclass::setattr(self, PYC_STR("current_compute_step"), next_step);
             return result;
           })
      .def("_extrapolate_middle_latent", "(self, latent, middle_step: float)",
           [](Call& c) {
             py::handle self = c.self(), latent = c[0];
             const double m = pyclass::as_double(c[1]);
             py::object step = pyclass::getattr(self, PYC_STR("step"));
             py::object scheduler = pyclass::getattr(self, PYC_STR("scheduler"));
             py::object sigmas = pyclass::getattr(scheduler, PYC_STR("sigmas"));
             // `step` indexes `sigmas` directly, so it must be a whole step within the scheduler's
             // sigmas.
             py::object first_sigma = item(sigmas, step);
             // The ceiling's entry is read before the floor's, as Python evaluates operands.
             py::object ceil_sigma = item(sigmas, ceil_of(m));
             py::object floor_sigma = item(sigmas, floor_of(m));
             // For a fractional middle this is the average of the two neighbouring sigmas, and for
             // a whole one it is that step's sigma. For example, sigmas 0.7 at 3 and 0.6 at 4 give
             // 0.65 for 3.5.
             py::object middle_sigma = (ceil_sigma + floor_sigma) / py::int_(2);
             py::object scheduler_cache = pyclass::getattr(self, PYC_STR("scheduler_cache"));
             // Both predictions come from the scheduler cache, which answers for any step from its
             // last two records, including the fractional middle.
             py::object first_noise_pred = scheduler_cache.attr("get")(
                 py::arg("step") = step, py::arg("schedule") = schedule_copy(self));
             py::object middle_noise_pred = scheduler_cache.attr("get")(
                 py::arg("step") = c[1], py::arg("schedule") = schedule_copy(self));
             // Averaging the prediction at the start and at the middle gives the slope of one
             // Euler step from the current sigma to the middle sigma.
             py::object noise_pred = (first_noise_pred + middle_noise_pred) / py::int_(2);
             // With sigma 0.8 at the current step and 0.65 at the middle, the latent moves by the
             // averaged prediction times -0.15.
             return py::reinterpret_borrow<py::object>(latent) +
                    noise_pred * (middle_sigma - first_sigma);
           })
      .def("_change_timestep", "(self, step: float, *args, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             const double step = pyclass::as_double(c[0]);
             py::tuple args = c.args();
             py::dict kwargs = c.kwargs();
             py::object timesteps = pyclass::getattr(
                 pyclass::getattr(self, PYC_STR("scheduler")), PYC_STR("timesteps"));
             // As with the sigmas, the middle timestep averages its floor and ceiling entries: 700
             // and 600 give 650 for 3.5.
             py::object ceil_timestep = item(timesteps, ceil_of(step));
             py::object floor_timestep = item(timesteps, floor_of(step));
             py::object compute_timestep = (ceil_timestep + floor_timestep) / py::int_(2);
             // A `timestep` keyword wins over position; otherwise the timestep must be the second
             // positional.
             const bool by_keyword = kwargs.contains("timestep");
             if (!by_keyword && args.size() < 2) pyclass::value_error("Timestep must be provided.");
             py::object timestep = by_keyword ? py::object(kwargs["timestep"]) : py::object(args[1]);
             // The dimension count is the length of the tensor's `size()`.
             const size_t ndim = py::len(timestep.attr("size")());
             py::object is_normalized;
             // The passed timestep's dtype is read only for the shapes that are served.
             if (ndim == 0) {
               compute_timestep = compute_timestep.attr("to")(timestep.attr("dtype"));
               // A scalar counts as normalized when it is at most 1.
               is_normalized = pyclass::richcompare(timestep, py::int_(1), Py_LE);
             } else if (ndim == 1) {
               py::object expanded =
                   compute_timestep.attr("expand")(timestep.attr("shape")[py::int_(0)]);
               compute_timestep = expanded.attr("to")(timestep.attr("dtype"));
               // A 1D timestep counts as normalized when its first entry is below 1.
               is_normalized = pyclass::richcompare(item(timestep, py::int_(0)), py::int_(1), Py_LT);
             } else {
               // Tensors with two or more dimensions are refused.
               pyclass::value_error(
                   "Timestep that is passed to the backbone must be a scalar or a 1D tensor.");
             }
             // A normalized timestep gets the middle value scaled down by 1000, so 650 becomes
             // 0.65.
             if (pyclass::truthy(is_normalized)) compute_timestep = compute_timestep / py::int_(1000);
             if (by_keyword) {
               kwargs["timestep"] = compute_timestep;
             } else {
               // The positionals are rebuilt with the new timestep in slot 1; the first positional
               // and any later ones stay in place.
               py::list new_args;
               new_args.append(args[0]);
               new_args.append(compute_timestep);
               for (size_t i = 2; i < args.size(); ++i) new_args.append(args[i]);
               args = py::tuple(new_args);
             }
             // The caller unpacks this into the positionals and keywords of the next stage.
             return py::make_tuple(args, kwargs);
           })
      .def("_change_latent", "(self, latent, *args, **kwargs)",
           [](Call& c) {
             py::tuple args = c.args();
             py::dict kwargs = c.kwargs();
             // A `hidden_states` keyword gets the latent; otherwise the latent takes the first
             // positional slot.
             if (kwargs.contains("hidden_states")) {
               kwargs["hidden_states"] = c[0];
             } else {
               args = replace_first(c[0], args);
             }
             return py::make_tuple(args, kwargs);
           });
  // The class is finished only after every method has been added through `cls`.
  cls.finish();
}
