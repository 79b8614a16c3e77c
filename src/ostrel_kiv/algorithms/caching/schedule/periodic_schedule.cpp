// PeriodicSchedule: a fixed number of computed steps, then one computed step every
// `cache_interval` steps, and a computed last step in runs of more than 6 steps.
#include <climits>

#include "core/schedules.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

// Accepts only exact ints that fit in a long long. Bools, int subclasses and floats are rejected,
// and so are values that overflow. On failure the pending Python error is cleared and false is
// returned, so the caller takes the generic path instead of raising.
bool as_small_int(py::handle v, int64_t* out) {
  if (!PyLong_CheckExact(v.ptr())) return false;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // Minus one is a legal result, so it counts as failure only when an error is pending alongside
  // it.
  if (overflow || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  *out = x;
  return true;
}

// The pattern, written with Python's own list operations. Used for overrides outside the
// validated range (a zero or negative interval, a negative start, other types), where Python's
// behaviour on them, errors included, is the definition.
void rescale_generic(py::handle self, py::handle n, py::handle s, py::handle k) {
  py::list one;
  one.append(1);
  py::list zero;
  zero.append(0);
  // Builds [1] * s, so steps 0 to s - 1 compute, and range(s, n, k) then marks step s and every
  // k-th step after it. Example: n=10, s=2, k=3 gives [1,1] plus eight zeros, then steps 2, 5 and
  // 8 are set, and since 10 > 6 the last step is set too: [1,1,1,0,0,1,0,0,1,1].
  py::object schedule = pyclass::steal(PyNumber_Multiply(one.ptr(), s.ptr()));
  pyclass::setattr(self, PYC_STR("schedule"), schedule);
  // If s exceeds n the count is negative, and multiplying a list by it yields an empty list, so
  // the schedule stays s entries long rather than n.
  py::object count = pyclass::steal(PyNumber_Subtract(n.ptr(), s.ptr()));
  py::object zeros = pyclass::steal(PyNumber_Multiply(zero.ptr(), count.ptr()));
  schedule.attr("extend")(zeros);
  // The range follows Python's own rules: an interval of 0 makes range raise ValueError, and a
  // negative interval with s < n gives an empty range.
  py::object range = py::module_::import("builtins").attr("range")(s, n, k);
  py::int_ one_value(1);
  for (py::handle i : range) {
    if (PyObject_SetItem(schedule.ptr(), i.ptr(), one_value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  // Runs of 6 steps or fewer keep their last step as the pattern left it.
  if (pyclass::compare(n, py::int_(6), Py_GT)) {
    if (PyObject_SetItem(schedule.ptr(), py::int_(-1).ptr(), one_value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

}  // namespace

PYCLASS_MODULE(periodic_schedule, m) {
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});
  py::object base = m.attr("CacheSchedule");
  pyclass::ClassBuilder(m, "PeriodicSchedule", py::make_tuple(base))
      .doc("Periodic cache schedule.\n\n"
           "Steps 0 to `start_step` compute, then every `cache_interval`-th step after it; "
           "in runs of more than 6 steps the last step computes as well.")
      .def("__init__", "(self, start_step: int = 2, cache_interval: int = 2)",
           [](Call& c) {
             py::handle self = c.self();
             // The base `__init__` runs first so `schedule` exists as an empty list. Validation
             // runs before either attribute is written, so bad arguments leave `start_step` and
             // `cache_interval` unset.
             pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))();
             pyclass::getattr(self, PYC_STR("_validate_params"))(c[0], c[1]);
             pyclass::setattr(self, PYC_STR("start_step"), c[0]);
             pyclass::setattr(self, PYC_STR("cache_interval"), c[1]);
             return py::none();
           })
      .def("_validate_params", "(self, start_step: int, cache_interval: int)",
           [](Call& c) {
             // The rules are start_step >= 0 and cache_interval >= 1; only `__init__` and
             // `set_params` apply them.
             if (pyclass::int_sign(c[0]) < 0) {
               pyclass::value_error("The parameter `start_step` must be non-negative.");
             }
             if (pyclass::int_sign(c[1]) < 1) {
               pyclass::value_error("The parameter `cache_interval` must be at least 1.");
             }
             return py::none();
           })
      .def("set_params", "(self, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             // Keys that are not given keep their current values. Both values are validated
             // together before either is stored, so a failing call changes nothing.
             py::object start_step = c.kwarg_or(
                 PYC_STR("start_step"), pyclass::getattr(self, PYC_STR("start_step")));
             py::object cache_interval = c.kwarg_or(
                 PYC_STR("cache_interval"), pyclass::getattr(self, PYC_STR("cache_interval")));
             pyclass::getattr(self, PYC_STR("_validate_params"))(start_step, cache_interval);
             pyclass::setattr(self, PYC_STR("start_step"), start_step);
             pyclass::setattr(self, PYC_STR("cache_interval"), cache_interval);
             return py::none();
           })
      .def("rescale", "(self, num_steps: int, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             // Overrides passed to `rescale` apply to this call only: they are neither validated
             // nor stored.
             py::object s = c.kwarg_or(PYC_STR("start_step"),
                                       pyclass::getattr(self, PYC_STR("start_step")));
             py::object k = c.kwarg_or(PYC_STR("cache_interval"),
                                       pyclass::getattr(self, PYC_STR("cache_interval")));
             int64_t n64, s64, k64;
             // Bounding the interval as well keeps `i + k` of the pattern loop far from
             // overflowing; larger values take Python's own range.
             if (as_small_int(c[0], &n64) && as_small_int(s, &s64) &&
                 as_small_int(k, &k64) && s64 >= 0 && k64 >= 1 && n64 < INT32_MAX &&
                 s64 < INT32_MAX && k64 < INT32_MAX) {
               // Example: n=28, s=2, k=2 takes this native path; an interval of 0, a float start
               // or a huge step count goes to `rescale_generic` instead.
               pyclass::setattr(self, PYC_STR("schedule"),
                                pyclass::int_list(ostrel::core::periodic_schedule(n64, s64, k64)));
             } else {
               rescale_generic(self, c[0], s, k);
             }
             return py::none();
           })
      .finish();
}
