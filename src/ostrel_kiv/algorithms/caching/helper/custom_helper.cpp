// CustomHelper: caching for a pipeline and backbone that the system does not know.
//
// The user names the backbone and its call method, the pipeline and its call method, the
// pipeline keyword that carries the step count and the number of backbone calls per step.
// Every pipeline call starts a new run; within it the backbone calls are taken in groups of the
// given size, one group per step, without comparing latents.
#include <vector>

#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

constexpr int kMaxCallsPerStep = 100;  // the cache helper keeps one cache per call position

py::handle g_class;             // CustomHelper, for super()
PyObject* g_globals = nullptr;  // the module's namespace
PyObject* g_kw_put = nullptr;     // ("noise_pred", "step", "schedule", "latent")
PyObject* g_kw_get = nullptr;     // ("step", "latent", "schedule")
PyObject* g_kw_before = nullptr;  // ("step", "latent")
PyObject* g_kw_after = nullptr;   // ("step", "latent", "noise_pred")

py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// A name of the module's namespace, read now.
py::object global(py::handle name) {
  PyObject* v = PyDict_GetItemWithError(g_globals, name.ptr());
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// obj.name(*positional) without making a bound method.
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> positional) {
  PyObject* stack[8];
  stack[0] = obj.ptr();
  size_t n = 1;
  for (py::handle h : positional) stack[n++] = h.ptr();
  return steal(PyObject_VectorcallMethod(name.ptr(), stack, n, nullptr));
}

// obj.name(k0=v0, k1=v1, ...) with a keyword-name tuple made once.
template <size_t N>
py::object call_method_kw(py::handle obj, py::handle name, PyObject* kwnames,
                          const py::handle (&values)[N]) {
  PyObject* stack[N + 1];
  stack[0] = obj.ptr();
  for (size_t i = 0; i < N; ++i) stack[i + 1] = values[i].ptr();
  return steal(PyObject_VectorcallMethod(name.ptr(), stack, 1, kwnames));
}

// obj.name([first,] *args, **kwargs); `args` (a tuple) and `kwargs` (a dict) may be null.
py::object call_method_star(py::handle obj, py::handle name, PyObject* first, PyObject* args,
                            PyObject* kwargs) {
  const Py_ssize_t na = args ? PyTuple_GET_SIZE(args) : 0;
  const Py_ssize_t nk = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  const Py_ssize_t lead = first ? 2 : 1;
  const Py_ssize_t total = lead + na + nk;
  PyObject* small[16];
  std::vector<PyObject*> large;
  PyObject** stack = small;
  if (total > 16) {
    large.resize(static_cast<size_t>(total));
    stack = large.data();
  }
  stack[0] = obj.ptr();
  if (first) stack[1] = first;
  for (Py_ssize_t i = 0; i < na; ++i) stack[lead + i] = PyTuple_GET_ITEM(args, i);
  if (nk == 0) return steal(PyObject_VectorcallMethod(name.ptr(), stack, lead + na, nullptr));
  py::object kwnames = steal(PyTuple_New(nk));
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value) && i < nk) {
    Py_INCREF(key);
    PyTuple_SET_ITEM(kwnames.ptr(), i, key);
    Py_INCREF(value);
    stack[lead + na + i] = value;
    ++i;
  }
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), stack, lead + na, kwnames.ptr());
  for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(stack[lead + na + j]);
  return steal(r);
}

py::object attr(py::handle obj, py::handle name) { return pyclass::getattr(obj, name); }

void set(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// self.<name> += 1
void increment(py::handle self, py::handle name) {
  py::object v = attr(self, name);
  set(self, name, steal(PyNumber_Add(v.ptr(), py::int_(1).ptr())));
}

bool truthy_attr(py::handle obj, py::handle name) { return pyclass::truthy(attr(obj, name)); }

py::object base(py::handle self, py::handle name) { return pyclass::super_attr(g_class, self, name); }

py::object wrapped_backbone_call(Call& c) {
  py::handle self = c.self();
  PyObject* args = c[0].ptr();    // the extra positionals, or null
  PyObject* kwargs = c[1].ptr();  // the keywords, or null

  py::object num_steps = call_method_star(self, PYC_STR("_get_num_steps"), nullptr, args, kwargs);
  {
    py::object schedule_steps = attr(attr(self, PYC_STR("schedule")), PYC_STR("num_steps"));
    if (pyclass::compare(attr(self, PYC_STR("step")), schedule_steps, Py_GE) ||
        pyclass::compare(num_steps, schedule_steps, Py_NE)) {
      call_method(self, PYC_STR("_reset"), {num_steps});
    }
  }
  py::object latent = call_method_star(self, PYC_STR("_extract_latent"), nullptr, args, kwargs);
  // The calls of a step are counted, not recognised: the first one finds position 0.
  const bool is_first =
      pyclass::compare(attr(self, PYC_STR("cache_index")), py::int_(0), Py_EQ);

  if (is_first) {
    call_method_kw(attr(self, PYC_STR("schedule")), PYC_STR("adapt_before_step"), g_kw_before,
                   {attr(self, PYC_STR("step")), latent});
  }
  py::object noise_pred;
  py::object entry = steal(
      PyObject_GetItem(attr(self, PYC_STR("schedule")).ptr(), attr(self, PYC_STR("step")).ptr()));
  if (pyclass::truthy(entry)) {
    py::object backbone_call = attr(self, PYC_STR("backbone_call"));
    py::object output =
        steal(PyObject_Call(backbone_call.ptr(), args ? args : py::tuple().ptr(), kwargs));
    noise_pred = call_method(self, PYC_STR("_unpack_noise_pred"), {output});
    py::object cache = steal(PyObject_GetItem(attr(self, PYC_STR("cache_list")).ptr(),
                                              attr(self, PYC_STR("cache_index")).ptr()));
    py::object step = attr(self, PYC_STR("step"));
    py::object copy = attr(attr(self, PYC_STR("schedule")), PYC_STR("copy"));
    call_method_kw(cache, PYC_STR("put"), g_kw_put, {noise_pred, step, copy, latent});
  } else {
    py::object cache = steal(PyObject_GetItem(attr(self, PYC_STR("cache_list")).ptr(),
                                              attr(self, PYC_STR("cache_index")).ptr()));
    py::object step = attr(self, PYC_STR("step"));
    py::object copy = attr(attr(self, PYC_STR("schedule")), PYC_STR("copy"));
    noise_pred = call_method_kw(cache, PYC_STR("get"), g_kw_get, {step, latent, copy});
  }
  if (is_first) {
    call_method_kw(attr(self, PYC_STR("schedule")), PYC_STR("adapt_after_step"), g_kw_after,
                   {attr(self, PYC_STR("step")), latent, noise_pred});
  }
  py::object packed = call_method(self, PYC_STR("_pack_noise_pred"), {noise_pred});

  py::object next = steal(PyNumber_Add(attr(self, PYC_STR("cache_index")).ptr(), py::int_(1).ptr()));
  next = steal(PyNumber_Remainder(next.ptr(), attr(self, PYC_STR("num_backbone_calls")).ptr()));
  set(self, PYC_STR("cache_index"), next);
  if (pyclass::compare(attr(self, PYC_STR("cache_index")), py::int_(0), Py_EQ)) {
    increment(self, PYC_STR("step"));
  }
  return packed;
}

py::object kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) {
    PyObject* s = pyclass::intern(n);
    Py_INCREF(s);
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i++), s);
  }
  return std::move(t);
}

}  // namespace

PYBIND11_MODULE(custom_helper, m) {
  py::module_ typing = py::module_::import("typing");
  m.attr("Any") = typing.attr("Any");
  m.attr("Tuple") = typing.attr("Tuple");
  m.attr("Tensor") = py::module_::import("torch").attr("Tensor");
  py::object cache_helper =
      py::module_::import("ostrel_kiv.algorithms.caching.helper.cache_helper").attr("CacheHelper");
  m.attr("CacheHelper") = cache_helper;
  m.attr("Cache") = py::module_::import("ostrel_kiv.algorithms.caching.mode.cache").attr("Cache");
  m.attr("CacheSchedule") =
      py::module_::import("ostrel_kiv.algorithms.caching.schedule.cache_schedule")
          .attr("CacheSchedule");

  g_globals = PyModule_GetDict(m.ptr());
  Py_INCREF(g_globals);
  g_kw_put = kwnames({"noise_pred", "step", "schedule", "latent"}).release().ptr();
  g_kw_get = kwnames({"step", "latent", "schedule"}).release().ptr();
  g_kw_before = kwnames({"step", "latent"}).release().ptr();
  g_kw_after = kwnames({"step", "latent", "noise_pred"}).release().ptr();

  py::object cls =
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
                 set(self, PYC_STR("schedule"), c[0]);
                 set(self, PYC_STR("cache"), c[1]);
                 set(self, PYC_STR("configured"), py::bool_(false));
                 set(self, PYC_STR("enabled"), py::bool_(false));
                 set(self, PYC_STR("pipe_num_steps"), py::int_(1));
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
                   call_method(self, PYC_STR("disable"), {});
                 }
                 set(self, PYC_STR("pipe"), c[2]);
                 set(self, PYC_STR("pipe_call_method"), c[3]);
                 set(self, PYC_STR("pipe_call"), attr(c[2], c[3]));
                 set(self, PYC_STR("step_argument"), c[4]);
                 set(self, PYC_STR("num_backbone_calls"), calls);
                 base(self, PYC_STR("__init__"))(attr(self, PYC_STR("schedule")),
                                                 attr(self, PYC_STR("cache")), c[0], c[1]);
                 set(self, PYC_STR("configured"), py::bool_(true));
                 call_method(self, PYC_STR("enable"), {});
                 return py::none();
               })
          .def("enable", "(self) -> None",
               [](Call& c) {
                 py::handle self = c.self();
                 if (!truthy_attr(self, PYC_STR("configured"))) return py::none();
                 if (!truthy_attr(self, PYC_STR("enabled"))) {
                   set(attr(self, PYC_STR("pipe")), attr(self, PYC_STR("pipe_call_method")),
                       attr(self, PYC_STR("_wrapped_pipe_call")));
                 }
                 base(self, PYC_STR("enable"))();
                 return py::none();
               })
          .def("disable", "(self) -> None",
               [](Call& c) {
                 py::handle self = c.self();
                 if (truthy_attr(self, PYC_STR("enabled"))) {
                   set(attr(self, PYC_STR("pipe")), attr(self, PYC_STR("pipe_call_method")),
                       attr(self, PYC_STR("pipe_call")));
                 }
                 base(self, PYC_STR("disable"))();
                 return py::none();
               })
          .def("_wrapped_pipe_call", "(self, *args, **kwargs)",
               [](Call& c) {
                 py::handle self = c.self();
                 PyObject* args = c[0].ptr();
                 PyObject* kwargs = c[1].ptr();
                 call_method(self, PYC_STR("_reset"), {py::int_(1)});
                 py::object step_argument = attr(self, PYC_STR("step_argument"));
                 PyObject* count = nullptr;
                 if (kwargs) {
                   count = PyDict_GetItemWithError(kwargs, step_argument.ptr());
                   if (!count && PyErr_Occurred()) throw py::error_already_set();
                 }
                 if (!count) {
                   pyclass::value_error("The argument " + pyclass::str(step_argument) +
                                        " was not found in the kwargs of the pipe call.");
                 }
                 set(self, PYC_STR("pipe_num_steps"), count);
                 py::object pipe_call = attr(self, PYC_STR("pipe_call"));
                 return steal(PyObject_Call(pipe_call.ptr(), args ? args : py::tuple().ptr(), kwargs));
               })
          .def("_wrapped_backbone_call", "(self, *args, **kwargs)", wrapped_backbone_call)
          .def("_get_num_steps", "(self, *args, **kwargs) -> int",
               [](Call& c) { return attr(c.self(), PYC_STR("pipe_num_steps")); })
          .def("_unpack_noise_pred", "(self, noise_pred)",
               [](Call& c) -> py::object {
                 py::handle self = c.self();
                 if (PyTuple_Check(c[0].ptr())) {
                   set(self, PYC_STR("return_tuple"), py::bool_(true));
                   return steal(PyObject_GetItem(c[0].ptr(), py::int_(0).ptr()));
                 }
                 set(self, PYC_STR("return_tuple"), py::bool_(false));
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
                 if (pyclass::truthy(steal(form))) return py::make_tuple(c[0]);
                 return c.get(0);
               })
          .def("_extract_latent", "(self, *args, **kwargs)",
               [](Call& c) -> py::object {
                 PyObject* args = c[0].ptr();
                 if (args && PyTuple_GET_SIZE(args) > 0) {
                   return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
                 }
                 if (c.has_kwarg(PYC_STR("hidden_states"))) {
                   return c.kwarg_or(PYC_STR("hidden_states"), py::none());
                 }
                 return global(PYC_STR("Tensor"))();
               })
          .finish();
  g_class = cls.release();
}
