// ComfyHelper: the cache helper for ComfyUI backbone models. It hooks the model's `forward`
// and takes a run's step count from the sigmas that the sampler hands to every `forward` call.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

PYCLASS_MODULE(comfy_helper, m) {
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.helper.cache_helper", {"CacheHelper"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.cache", {"Cache"});
  py::object cache_helper = m.attr("CacheHelper");

  pyclass::ClassBuilder(m, "ComfyHelper", py::make_tuple(cache_helper),
                        py::handle(reinterpret_cast<PyObject*>(Py_TYPE(cache_helper.ptr()))))
      .doc("Cache helper for ComfyUI models.\n\n"
           "Hooks the model's `forward`. The sampler passes the sigmas of the current run "
           "in `transformer_options[\"sample_sigmas\"]`; a run has one step fewer than it "
           "has sigmas.")
      .def("__init__", "(self, schedule, cache, model) -> None",
           [](Call& c) {
             py::handle self = c.self();
             // The base initializer gets the schedule, the cache, the model and the name of the
             // model method to hook, "forward".
             pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))(
                 c[0], c[1], c[2], PYC_STR("forward"));
             // This is set after the base initializer has run, so the instance keeps the model
             // passed here under `model`.
             pyclass::setattr(self, PYC_STR("model"), c[2]);
             return py::none();
           })
      .def("_get_num_steps", "(self, *args, **kwargs) -> int",
           [](Call& c) -> py::object {
             // Only the keyword is read; an explicit None counts as missing and raises the same
             // error.
             py::object options = c.kwarg_or(PYC_STR("transformer_options"), py::none());
             if (options.is_none()) {
               pyclass::value_error("Expected 'transformer_options' in kwargs");
             }
             py::object sigmas = pyclass::item(options, PYC_STR("sample_sigmas"));
             // PyObject_Size returns a negative count with a Python error set when `sigmas` has no
             // length; that error is rethrown.
             Py_ssize_t n = PyObject_Size(sigmas.ptr());
             if (n < 0) throw py::error_already_set();
             // The sigmas bound the steps, so 21 sigmas give 20 steps.
             return py::int_(n - 1);
           })
      .finish();
}
