// MidpointCache: predicts an output on the straight line through the last two stored outputs,
// interpolating up to the newer stored step and extrapolating with a damped slope beyond it.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::steal;

namespace {

py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) {
  return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
bool le(py::handle a, py::handle b) { return pyclass::compare(a, b, Py_LE); }

py::object field(py::handle self, py::handle name) { return pyclass::getattr(self, name); }

// Forgets both stored outputs and their steps.
void clear(py::handle self) {
  pyclass::setattr(self, PYC_STR("step_prev"), py::none());
  pyclass::setattr(self, PYC_STR("cache_prev"), py::none());
  pyclass::setattr(self, PYC_STR("step"), py::none());
  pyclass::setattr(self, PYC_STR("cache"), py::none());
}

}  // namespace

PYCLASS_MODULE(midpoint, m) {
  pyclass::import_into(m, "typing", {"Any"});
  pyclass::import_into(m, "torch", {"Tensor"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.cache", {"Cache"});
  pyclass::ClassBuilder(m, "MidpointCache", py::make_tuple(m.attr("Cache")))
      .doc("Implementation of the midpoint cache.")
      // Cache's own initializer is deliberately not run: the four fields are the whole state.
      .def("__init__", "(self)",
           [](Call& c) {
             clear(c.self());
             return py::none();
           })
      .def("put", "(self, noise_pred: Tensor, **kwargs: Any) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // Refuse before shifting, so that a refused put loses no stored output.
             if (!c.has_kwarg(PYC_STR("step"))) {
               pyclass::value_error("Step is required to store a noise prediction");
             }
             pyclass::setattr(self, PYC_STR("step_prev"), field(self, PYC_STR("step")));
             pyclass::setattr(self, PYC_STR("cache_prev"), field(self, PYC_STR("cache")));
             pyclass::setattr(self, PYC_STR("step"), c.kwarg_or(PYC_STR("step"), py::none()));
             pyclass::setattr(self, PYC_STR("cache"), c[0]);
             return py::none();
           })
      .def("get", "(self, **kwargs: Any)",
           [](Call& c) -> py::object {
             py::handle self = c.self();
             py::object cache = field(self, PYC_STR("cache"));
             py::object step = field(self, PYC_STR("step"));
             if (cache.is_none() || step.is_none()) {
               pyclass::value_error("Cache for current noise prediction is empty");
             }
             if (!c.has_kwarg(PYC_STR("step"))) {
               pyclass::value_error("Step is required to retrieve a noise prediction");
             }
             py::object target_step = c.kwarg_or(PYC_STR("step"), py::none());
             if (!c.has_kwarg(PYC_STR("schedule"))) {
               pyclass::value_error("Schedule is required to retrieve a noise prediction");
             }
             py::int_ num_steps(py::len(c.kwarg_or(PYC_STR("schedule"), py::none())));

             py::object cache_prev = field(self, PYC_STR("cache_prev"));
             py::object step_prev = field(self, PYC_STR("step_prev"));
             if (cache_prev.is_none() || step_prev.is_none()) return cache;
             // Two outputs stored at one step give no slope; the newer output is the best
             // prediction there is.
             if (pyclass::compare(step, step_prev, Py_EQ)) return cache;

             py::object gradient = div(sub(cache, cache_prev), sub(step, step_prev));
             if (le(target_step, step)) {
               return add(cache_prev, mul(gradient, sub(target_step, step_prev)));
             }
             py::object half_run = div(num_steps, py::int_(2));
             py::object damping = le(target_step, half_run) ? py::float_(0.5) : py::float_(0.75);
             return add(cache, mul(mul(gradient, sub(target_step, step)), damping));
           })
      .def("reset", "(self) -> None",
           [](Call& c) {
             clear(c.self());
             return py::none();
           })
      .finish();
}
