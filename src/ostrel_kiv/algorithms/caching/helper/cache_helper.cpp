// CacheHelper: the hook between a running backbone and its schedule and cache modes.
//
// The wrapper runs at every backbone call, so it works on interned names and vectorcalls and
// allocates nothing of its own beyond what the calls it makes need. Every hook that a subclass
// may override (`_get_num_steps`, `_extract_latent`, `_unpack_noise_pred`, ...) is called
// through the instance; the module's imported names are looked up at call time, as Python
// resolves globals, so that they can be patched.
#include <vector>

#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

constexpr int kNumCaches = 100;  // the most backbone calls of one step that a helper serves
constexpr int kDisabledSteps = 42;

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

bool equal(py::handle a, py::handle b) { return pyclass::compare(a, b, Py_EQ); }

// cache_list[cache_index], refusing a position past the list (a step with more backbone calls
// than the helper has caches) with a message that says what happened.
py::object cache_at(py::handle self) {
  py::object cache_list = attr(self, PYC_STR("cache_list"));
  py::object cache_index = attr(self, PYC_STR("cache_index"));
  const Py_ssize_t n = PyObject_Size(cache_list.ptr());
  if (n < 0) throw py::error_already_set();
  if (pyclass::compare(cache_index, py::int_(n), Py_GE)) {
    pyclass::value_error("More than " + std::to_string(n) +
                         " backbone calls in one step: a cache helper serves at most " +
                         std::to_string(n) + " backbone calls per step, one cache for each.");
  }
  return steal(PyObject_GetItem(cache_list.ptr(), cache_index.ptr()));
}

py::object reset(py::handle self, py::handle num_steps) {
  return call_method(self, PYC_STR("_reset"), {num_steps});
}

// Whether the call is the first of its step; the counters are updated for it.
py::object classify_call(py::handle self, py::handle latent) {
  py::object first = call_method(self, PYC_STR("_is_first_backbone_call_in_step"), {latent});
  call_method(self, PYC_STR("_update_state"), {latent, first});
  return first;
}

py::object wrapped_backbone_call(Call& c) {
  py::handle self = c.self();
  PyObject* args = c[0].ptr();    // the extra positionals, or null
  PyObject* kwargs = c[1].ptr();  // the keywords, or null

  py::object num_steps = call_method_star(self, PYC_STR("_get_num_steps"), nullptr, args, kwargs);
  {
    py::object schedule_steps = attr(attr(self, PYC_STR("schedule")), PYC_STR("num_steps"));
    if (pyclass::compare(attr(self, PYC_STR("step")), schedule_steps, Py_GE) ||
        pyclass::compare(num_steps, schedule_steps, Py_NE)) {
      reset(self, num_steps);
    }
  }
  py::object latent = call_method_star(self, PYC_STR("_extract_latent"), nullptr, args, kwargs);
  py::object first = classify_call(self, latent);
  bool is_first = pyclass::truthy(first);
  if (is_first &&
      pyclass::compare(attr(self, PYC_STR("step")),
                       attr(attr(self, PYC_STR("schedule")), PYC_STR("num_steps")), Py_GE)) {
    // While the first step's calls are counted the step number stays 0, so a run of a single
    // step ends with `step` at 0 and the next run's first call would move it past the
    // schedule. That call begins a new run instead.
    reset(self, num_steps);
    first = classify_call(self, latent);
    is_first = pyclass::truthy(first);
  }
  // A call position past the cache list is refused before the schedule hears of the call.
  py::object cache = cache_at(self);

  if (is_first) {
    call_method_kw(attr(self, PYC_STR("schedule")), PYC_STR("adapt_before_step"), g_kw_before,
                   {attr(self, PYC_STR("step")), latent});
  }
  py::object noise_pred;
  py::object entry = steal(
      PyObject_GetItem(attr(self, PYC_STR("schedule")).ptr(), attr(self, PYC_STR("step")).ptr()));
  if (pyclass::truthy(entry)) {
    noise_pred = call_method_star(self, PYC_STR("_compute_step"), latent.ptr(), args, kwargs);
  } else {
    py::object step = attr(self, PYC_STR("step"));
    py::object copy = attr(attr(self, PYC_STR("schedule")), PYC_STR("copy"));
    noise_pred = call_method_kw(cache, PYC_STR("get"), g_kw_get, {step, latent, copy});
  }
  if (is_first) {
    call_method_kw(attr(self, PYC_STR("schedule")), PYC_STR("adapt_after_step"), g_kw_after,
                   {attr(self, PYC_STR("step")), latent, noise_pred});
  }
  py::object packed = call_method(self, PYC_STR("_pack_noise_pred"), {noise_pred});

  if (pyclass::truthy(attr(self, PYC_STR("is_first_step")))) {
    increment(self, PYC_STR("cache_index"));
  } else {
    py::object last = steal(PyNumber_Subtract(
        attr(self, PYC_STR("num_backbone_calls_per_step")).ptr(), py::int_(1).ptr()));
    if (equal(attr(self, PYC_STR("cache_index")), last)) increment(self, PYC_STR("step"));
    increment(self, PYC_STR("cache_index"));
  }
  return packed;
}

py::object compute_step(Call& c) {
  py::handle self = c.self();
  py::handle latent = c[0];
  PyObject* args = c[1].ptr();
  PyObject* kwargs = c[2].ptr();
  py::object backbone_call = attr(self, PYC_STR("backbone_call"));
  py::object output =
      steal(PyObject_Call(backbone_call.ptr(), args ? args : py::tuple().ptr(), kwargs));
  py::object noise_pred = call_method(self, PYC_STR("_unpack_noise_pred"), {output});
  py::object cache = cache_at(self);
  py::object step = attr(self, PYC_STR("step"));
  py::object copy = attr(attr(self, PYC_STR("schedule")), PYC_STR("copy"));
  call_method_kw(cache, PYC_STR("put"), g_kw_put, {noise_pred, step, copy, latent});
  return noise_pred;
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

PYBIND11_MODULE(cache_helper, m) {
  // The module's imports, kept as its attributes so that they resolve at call time.
  py::module_ abc = py::module_::import("abc");
  py::module_ typing = py::module_::import("typing");
  py::module_ torch = py::module_::import("torch");
  m.attr("copy") = py::module_::import("copy");
  m.attr("ABC") = abc.attr("ABC");
  m.attr("abstractmethod") = abc.attr("abstractmethod");
  m.attr("Any") = typing.attr("Any");
  m.attr("Tuple") = typing.attr("Tuple");
  m.attr("torch") = torch;
  m.attr("Tensor") = torch.attr("Tensor");
  m.attr("Cache") = py::module_::import("ostrel_kiv.algorithms.caching.mode.cache").attr("Cache");
  m.attr("create_cache") =
      py::module_::import("ostrel_kiv.algorithms.caching.mode.factory").attr("create_cache");
  m.attr("CacheSchedule") =
      py::module_::import("ostrel_kiv.algorithms.caching.schedule.cache_schedule")
          .attr("CacheSchedule");
  m.attr("create_schedule") =
      py::module_::import("ostrel_kiv.algorithms.caching.schedule.factory")
          .attr("create_schedule");

  g_globals = PyModule_GetDict(m.ptr());
  Py_INCREF(g_globals);
  g_kw_put = kwnames({"noise_pred", "step", "schedule", "latent"}).release().ptr();
  g_kw_get = kwnames({"step", "latent", "schedule"}).release().ptr();
  g_kw_before = kwnames({"step", "latent"}).release().ptr();
  g_kw_after = kwnames({"step", "latent", "noise_pred"}).release().ptr();

  pyclass::ClassBuilder(m, "CacheHelper", py::make_tuple(abc.attr("ABC")), abc.attr("ABCMeta"))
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
             set(self, PYC_STR("schedule"), c[0]);
             set(self, PYC_STR("backbone"), c[2]);
             set(self, PYC_STR("backbone_call"), attr(c[2], c[3]));
             set(self, PYC_STR("call_method"), c[3]);
             py::list caches;
             for (int i = 0; i < kNumCaches; ++i) {
               caches.append(attr(global(PYC_STR("copy")), PYC_STR("deepcopy"))(c[1]));
             }
             set(self, PYC_STR("cache_list"), caches);
             set(self, PYC_STR("cache_index"), py::int_(0));
             set(self, PYC_STR("previous_latent"), py::none());
             set(self, PYC_STR("is_first_step"), py::bool_(false));
             set(self, PYC_STR("num_backbone_calls_per_step"), py::int_(1));
             set(self, PYC_STR("step"), py::int_(0));
             set(self, PYC_STR("enabled"), py::bool_(false));
             return py::none();
           })
      .def("enable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             if (!pyclass::truthy(attr(self, PYC_STR("enabled")))) {
               set(attr(self, PYC_STR("backbone")), attr(self, PYC_STR("call_method")),
                   attr(self, PYC_STR("_wrapped_backbone_call")));
               set(self, PYC_STR("enabled"), py::bool_(true));
             }
             return py::none();
           })
      .def("disable", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             if (pyclass::truthy(attr(self, PYC_STR("enabled")))) {
               set(attr(self, PYC_STR("backbone")), attr(self, PYC_STR("call_method")),
                   attr(self, PYC_STR("backbone_call")));
               set(self, PYC_STR("enabled"), py::bool_(false));
               reset(self, py::int_(kDisabledSteps));
             }
             return py::none();
           })
      .def("set_params", "(self, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             PyObject* kwargs = c[0].ptr();
             if (c.has_kwarg(PYC_STR("cache_mode"))) {
               py::object mode = c.kwarg_or(PYC_STR("cache_mode"), py::none());
               call_method(self, PYC_STR("_validate_cache_mode"), {mode});
               py::list caches;
               for (int i = 0; i < kNumCaches; ++i) {
                 caches.append(global(PYC_STR("create_cache"))(mode));
               }
               set(self, PYC_STR("cache_list"), caches);
             }
             if (c.has_kwarg(PYC_STR("schedule"))) {
               set(self, PYC_STR("schedule"),
                   global(PYC_STR("create_schedule"))(c.kwarg_or(PYC_STR("schedule"), py::none())));
             }
             for (py::handle cache : attr(self, PYC_STR("cache_list"))) {
               call_method_star(cache, PYC_STR("set_params"), nullptr, nullptr, kwargs);
             }
             call_method_star(attr(self, PYC_STR("schedule")), PYC_STR("set_params"), nullptr,
                              nullptr, kwargs);
             return py::none();
           })
      .def("_wrapped_backbone_call", "(self, *args, **kwargs)", wrapped_backbone_call)
      .def_abstract("_get_num_steps", "(self, *args, **kwargs) -> int",
                    [](Call&) { return py::none(); })
      .def("_extract_latent", "(self, *args, **kwargs)",
           [](Call& c) -> py::object {
             PyObject* args = c[0].ptr();
             if (args && PyTuple_GET_SIZE(args) > 0) {
               return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
             }
             if (c.has_kwarg(PYC_STR("hidden_states"))) {
               return c.kwarg_or(PYC_STR("hidden_states"), py::none());
             }
             pyclass::value_error("Model does not support caching.");
           })
      .def("_unpack_noise_pred", "(self, noise_pred)",
           [](Call& c) -> py::object {
             int r = PyObject_IsInstance(c[0].ptr(), global(PYC_STR("Tensor")).ptr());
             if (r < 0) throw py::error_already_set();
             if (r == 0) pyclass::value_error("Noise prediction is not a tensor.");
             return c.get(0);
           })
      .def("_pack_noise_pred", "(self, noise_pred)", [](Call& c) { return c.get(0); })
      .def("_compute_step", "(self, latent, *args, **kwargs)", compute_step)
      .def("_is_first_backbone_call_in_step", "(self, latent)",
           [](Call& c) -> py::object {
             py::object previous = attr(c.self(), PYC_STR("previous_latent"));
             if (previous.is_none()) return py::bool_(true);
             py::object same =
                 call_method(global(PYC_STR("torch")), PYC_STR("equal"), {c[0], previous});
             return py::bool_(!pyclass::truthy(same));
           })
      .def("_update_state", "(self, latent, is_first_backbone_call_in_step) -> None",
           [](Call& c) {
             py::handle self = c.self();
             if (attr(self, PYC_STR("previous_latent")).is_none()) {
               set(self, PYC_STR("is_first_step"), py::bool_(true));
               set(self, PYC_STR("previous_latent"), c[0]);
             } else if (pyclass::truthy(c[1])) {
               set(self, PYC_STR("cache_index"), py::int_(0));
               set(self, PYC_STR("previous_latent"), c[0]);
               if (pyclass::truthy(attr(self, PYC_STR("is_first_step")))) {
                 increment(self, PYC_STR("step"));
                 set(self, PYC_STR("is_first_step"), py::bool_(false));
               }
             } else if (pyclass::truthy(attr(self, PYC_STR("is_first_step")))) {
               increment(self, PYC_STR("num_backbone_calls_per_step"));
             }
             return py::none();
           })
      .def("_reset", "(self, num_steps: int) -> None",
           [](Call& c) {
             py::handle self = c.self();
             for (py::handle cache : attr(self, PYC_STR("cache_list"))) {
               call_method(cache, PYC_STR("reset"), {});
             }
             set(self, PYC_STR("cache_index"), py::int_(0));
             set(self, PYC_STR("step"), py::int_(0));
             set(self, PYC_STR("num_backbone_calls_per_step"), py::int_(1));
             set(self, PYC_STR("previous_latent"), py::none());
             set(self, PYC_STR("is_first_step"), py::bool_(false));
             call_method(attr(self, PYC_STR("schedule")), PYC_STR("reset"), {c[0]});
             return py::none();
           })
      .def("_validate_cache_mode", "(self, cache_mode: str) -> None",
           [](Call& c) {
             py::list supported;
             for (const char* name : {"default", "taylor", "ab", "bdf"}) supported.append(name);
             int r = PySequence_Contains(supported.ptr(), c[0].ptr());
             if (r < 0) throw py::error_already_set();
             if (r == 0) {
               pyclass::value_error("Switching to the cache mode " + pyclass::str(c[0]) +
                                    " is not supported. Use one of the following cache modes: " +
                                    py::repr(supported).cast<std::string>() + ".");
             }
             return py::none();
           })
      .finish();
}
