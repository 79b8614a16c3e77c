// CustomHelper: caching for a pipeline and backbone that the system does not know.
//
// The user names the backbone and its call method, the pipeline and its call method, the
// pipeline keyword that carries the step count and the number of backbone calls per step.
// Every pipeline call starts a new run; within it the backbone calls are taken in groups of the
// given size, one group per step, without comparing latents.
#include "caching/cacher.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
namespace caching = ostrel_kiv::caching;
using pyclass::Call;
using pyclass::getattr;
using pyclass::setattr;

namespace {

constexpr int kMaxCallsPerStep = 100;  // the cache helper keeps one cache per call position

// self.cache_list[self.cache_index]
py::object current_cache(py::handle self) {
  py::object cache_list = getattr(self, PYC_STR("cache_list"));
  return pyclass::item(cache_list, getattr(self, PYC_STR("cache_index")));
}

bool truthy_attr(py::handle obj, py::handle name) { return pyclass::truthy(getattr(obj, name)); }

// `super().<name>` in a method of CustomHelper.
py::object base(const Call& c, py::handle name) {
  return pyclass::super_attr(c.defining_class(), c.self(), name);
}

// Installs (`enable`) or restores the hook on the pipeline's call method unless that is done
// already, then lets the cache helper do the same for the backbone's.
void switch_hooks(const Call& c, bool enable) {
  py::handle self = c.self();
  if (truthy_attr(self, PYC_STR("enabled")) != enable) {
    setattr(getattr(self, PYC_STR("pipe")), getattr(self, PYC_STR("pipe_call_method")),
            getattr(self, enable ? PYC_STR("_wrapped_pipe_call") : PYC_STR("pipe_call")));
  }
  base(c, enable ? PYC_STR("enable") : PYC_STR("disable"))();
}

py::object wrapped_backbone_call(Call& c) {
  py::handle self = c.self();
  py::handle args = c[0];    // the extra positionals, or null
  py::handle kwargs = c[1];  // the keywords, or null

  py::object latent = caching::begin_backbone_call(self, args, kwargs).latent;
  // The calls of a step are counted, not recognised: the first one finds position 0.
  const bool is_first =
      pyclass::compare(getattr(self, PYC_STR("cache_index")), py::int_(0), Py_EQ);

  if (is_first) caching::adapt_before_step(self, latent);
  py::object noise_pred;
  py::object schedule = getattr(self, PYC_STR("schedule"));
  if (pyclass::truthy(pyclass::item(schedule, getattr(self, PYC_STR("step"))))) {
    py::object output = pyclass::call(getattr(self, PYC_STR("backbone_call")), args, kwargs);
    noise_pred = pyclass::call_method(self, PYC_STR("_unpack_noise_pred"), {output});
    caching::store_prediction(self, current_cache(self), noise_pred, latent);
  } else {
    noise_pred = caching::cached_prediction(self, current_cache(self), latent);
  }
  if (is_first) caching::adapt_after_step(self, latent, noise_pred);
  py::object packed = pyclass::call_method(self, PYC_STR("_pack_noise_pred"), {noise_pred});

  py::object next = pyclass::steal(
      PyNumber_Add(getattr(self, PYC_STR("cache_index")).ptr(), py::int_(1).ptr()));
  next = pyclass::steal(
      PyNumber_Remainder(next.ptr(), getattr(self, PYC_STR("num_backbone_calls")).ptr()));
  setattr(self, PYC_STR("cache_index"), next);
  if (pyclass::compare(getattr(self, PYC_STR("cache_index")), py::int_(0), Py_EQ)) {
    pyclass::increment(self, PYC_STR("step"));
  }
  return packed;
}

}  // namespace

PYCLASS_MODULE(custom_helper, m) {
  pyclass::import_into(m, "typing", {"Any", "Tuple"});
  pyclass::import_into(m, "torch", {"Tensor"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.helper.cache_helper", {"CacheHelper"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.cache", {"Cache"});
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});
  py::object cache_helper = m.attr("CacheHelper");

  pyclass::ClassBuilder(m, "CustomHelper", py::make_tuple(cache_helper),
                        py::handle(reinterpret_cast<PyObject*>(Py_TYPE(cache_helper.ptr()))))
      .doc("Cache helper for custom pipelines.\n\n"
           "Built from a schedule and a cache mode alone; `configure` names the backbone "
           "and its call method, the pipeline and its call method, the keyword of the "
           "pipeline call that holds the number of steps and the number of backbone calls "
           "per step, and switches caching on. Every pipeline call starts a new run; the "
           "backbone calls of a run are taken in groups of the configured size, one group "
           "per step. Backbone outputs may be tuples: their first element is cached and "
           "handed back in a one-element tuple.")
      .def("__init__", "(self, schedule, cache)",
           [](Call& c) {
             py::handle self = c.self();
             setattr(self, PYC_STR("schedule"), c[0]);
             setattr(self, PYC_STR("cache"), c[1]);
             setattr(self, PYC_STR("configured"), py::bool_(false));
             setattr(self, PYC_STR("enabled"), py::bool_(false));
             setattr(self, PYC_STR("pipe_num_steps"), py::int_(1));
             return py::none();
           })
      .def("configure",
           "(self, backbone, backbone_call_method: str, pipe, pipe_call_method: str, "
           "step_argument: str, num_backbone_calls_per_step: int = 1) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::handle calls = c[5];
             if (pyclass::compare(calls, py::int_(1), Py_LT) ||
                 pyclass::compare(calls, py::int_(kMaxCallsPerStep), Py_GT)) {
               pyclass::value_error(
                   "The number of backbone calls per step must be between 1 and " +
                   std::to_string(kMaxCallsPerStep) + ", got " + pyclass::str(calls) + ".");
             }
             // Hooks installed now would be read back below as the calls to restore, and
             // the wrappers would end up calling themselves.
             if (truthy_attr(self, PYC_STR("enabled"))) {
               pyclass::call_method(self, PYC_STR("disable"), {});
             }
             setattr(self, PYC_STR("pipe"), c[2]);
             setattr(self, PYC_STR("pipe_call_method"), c[3]);
             setattr(self, PYC_STR("pipe_call"), getattr(c[2], c[3]));
             setattr(self, PYC_STR("step_argument"), c[4]);
             setattr(self, PYC_STR("num_backbone_calls"), calls);
             base(c, PYC_STR("__init__"))(getattr(self, PYC_STR("schedule")),
                                          getattr(self, PYC_STR("cache")), c[0], c[1]);
             setattr(self, PYC_STR("configured"), py::bool_(true));
             pyclass::call_method(self, PYC_STR("enable"), {});
             return py::none();
           })
      .def("enable", "(self) -> None",
           [](Call& c) {
             if (truthy_attr(c.self(), PYC_STR("configured"))) switch_hooks(c, true);
             return py::none();
           })
      .def("disable", "(self) -> None",
           [](Call& c) {
             switch_hooks(c, false);
             return py::none();
           })
      .def("_wrapped_pipe_call", "(self, *args, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             py::handle kwargs = c[1];
             pyclass::call_method(self, PYC_STR("_reset"), {py::int_(1)});
             py::object step_argument = getattr(self, PYC_STR("step_argument"));
             PyObject* count = nullptr;
             if (kwargs) {
               count = PyDict_GetItemWithError(kwargs.ptr(), step_argument.ptr());
               if (!count && PyErr_Occurred()) throw py::error_already_set();
             }
             if (!count) {
               pyclass::value_error("The argument " + pyclass::str(step_argument) +
                                    " was not found in the kwargs of the pipe call.");
             }
             setattr(self, PYC_STR("pipe_num_steps"), count);
             return pyclass::call(getattr(self, PYC_STR("pipe_call")), c[0], kwargs);
           })
      .def("_wrapped_backbone_call", "(self, *args, **kwargs)", wrapped_backbone_call)
      .def("_get_num_steps", "(self, *args, **kwargs) -> int",
           [](Call& c) { return getattr(c.self(), PYC_STR("pipe_num_steps")); })
      .def("_unpack_noise_pred", "(self, noise_pred)",
           [](Call& c) -> py::object {
             py::handle self = c.self();
             if (PyTuple_Check(c[0].ptr())) {
               setattr(self, PYC_STR("return_tuple"), py::bool_(true));
               return pyclass::item(c[0], py::int_(0));
             }
             setattr(self, PYC_STR("return_tuple"), py::bool_(false));
             return c.get(0);
           })
      .def("_pack_noise_pred", "(self, noise_pred)",
           [](Call& c) -> py::object {
             // Before any computed call there is no output form to follow: a prediction
             // is then handed back as it is.
             PyObject* form = PyObject_GetAttr(c.self().ptr(), PYC_STR("return_tuple").ptr());
             if (!form) {
               if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
               PyErr_Clear();
               return c.get(0);
             }
             if (pyclass::truthy(pyclass::steal(form))) return py::make_tuple(c[0]);
             return c.get(0);
           })
      .def("_extract_latent", "(self, *args, **kwargs)",
           [](Call& c) -> py::object {
             // A call without a latent gets an empty tensor in its place.
             py::object latent = caching::latent_argument(c);
             return latent ? latent : c.global(PYC_STR("Tensor"))();
           })
      .finish();
}
