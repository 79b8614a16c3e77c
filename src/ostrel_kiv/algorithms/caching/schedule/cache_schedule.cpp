// CacheSchedule: the per-step compute decisions of one pipeline run.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

// Reads `schedule` through normal attribute lookup on the instance, so a subclass that stores or
// overrides it is honoured; every method below goes through this helper instead of holding the
// list.
py::object schedule_of(py::handle self) { return pyclass::getattr(self, PYC_STR("schedule")); }

// Goes through the `num_steps` attribute, which the base class derives from the length of
// `schedule` but a subclass may override; `__len__`, `get_iter` and `__str__` all rely on it.
py::object num_steps_of(py::handle self) { return pyclass::getattr(self, PYC_STR("num_steps")); }

}  // namespace

PYCLASS_MODULE(cache_schedule, m) {
  py::module_ abc = py::module_::import("abc");
  // The class gets ABC as its base and ABCMeta as its metaclass, so abstract methods declared on
  // it are enforced the way Python's abc module enforces them.
  pyclass::ClassBuilder(m, "CacheSchedule", py::make_tuple(abc.attr("ABC")), abc.attr("ABCMeta"))
      .doc("Base class of cache schedules.\n\n"
           "`schedule` holds one entry per denoising step of the current run: 1 runs the "
           "backbone, 0 takes the step's output from the cache mode.")
      .def("__init__", "(self)",
           [](Call& c) {
             // A fresh instance starts with an empty schedule, so `num_steps` is 0 and every
             // `get_iter` raises IndexError until `rescale` or `reset` fills it.
             pyclass::setattr(c.self(), PYC_STR("schedule"), py::list());
             return py::none();
           })
      .def_property("copy", "(self) -> list",
                    [](Call& c) -> py::object {
                      py::object schedule = schedule_of(c.self());
                      // An exact list is sliced in full through the C API, giving a shallow copy;
                      // list subclasses and other sequences fall back to their own `copy` method.
                      if (PyList_CheckExact(schedule.ptr())) {
                        return pyclass::steal(PyList_GetSlice(schedule.ptr(), 0, PY_SSIZE_T_MAX));
                      }
                      return schedule.attr("copy")();
                    })
      .def_property("num_steps", "(self) -> int",
                    [](Call& c) { return py::int_(py::len(schedule_of(c.self()))); })
      .def("adapt_before_step", "(self, step: int, latent=None, **kwargs)",
           [](Call&) { return py::none(); })
      .def("adapt_after_step", "(self, step: int, noise_pred, latent=None, **kwargs)",
           [](Call&) { return py::none(); })
      .def("get_iter", "(self, idx: int) -> int",
           [](Call& c) -> py::object {
             py::handle idx = c[0];
             // Checked before the length, so a negative index raises ValueError even on an empty
             // schedule; Python's negative indexing never reaches the list, and -1 does not return
             // the last step.
             if (pyclass::int_sign(idx) < 0) pyclass::value_error("Index cannot be negative");
             py::object num_steps = num_steps_of(c.self());
             // The valid range is 0 to num_steps - 1: with 28 steps, index 28 raises IndexError
             // naming both numbers.
             if (pyclass::compare(idx, num_steps, Py_GE)) {
               pyclass::index_error("Index " + pyclass::str(idx) +
                                    " out of bounds for schedule of length " +
                                    pyclass::str(num_steps));
             }
             return pyclass::item(schedule_of(c.self()), idx);
           })
      .def("reset", "(self, num_steps: int)",
           [](Call& c) {
             // Forwards only `num_steps` through method lookup, so the subclass's `rescale` runs
             // with its stored parameters and no keyword overrides.
             pyclass::call_method(c.self(), PYC_STR("rescale"), {c[0]});
             return py::none();
           })
      .def_abstract("rescale", "(self, num_steps: int, **kwargs)",
                    [](Call&) { return py::none(); })
      .def("set_params", "(self, **kwargs)", [](Call&) { return py::none(); })
      .def("__len__", "(self) -> int", [](Call& c) { return num_steps_of(c.self()); })
      .def("__getitem__", "(self, idx: int) -> int",
           [](Call& c) { return pyclass::call_method(c.self(), PYC_STR("get_iter"), {c[0]}); })
      .def("__str__", "(self)",
           [](Call& c) {
             // The class name in the text is fixed, so subclasses print as CacheSchedule too; for
             // example, three steps give "CacheSchedule(steps=3, schedule=[1, 0, 1])".
             return py::str("CacheSchedule(steps={}, schedule={})")
                 .format(num_steps_of(c.self()), schedule_of(c.self()));
           })
      .finish();
}
