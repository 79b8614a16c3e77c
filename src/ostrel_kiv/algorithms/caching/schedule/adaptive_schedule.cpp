// AdaptiveSchedule: every step of a run starts out computing; from the fifth step on, the
// coming step is skipped while the per-step change of the latents follows a straight trend.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::steal;

namespace {

py::object attr(py::handle obj, py::handle name) { return pyclass::getattr(obj, name); }

// `seq[i]`, as Python indexes (negative positions count from the end).
py::object item(py::handle seq, long i) {
  return pyclass::item(seq, py::int_(i));
}

void append(py::handle list, py::handle value) {
  pyclass::getattr(list, PYC_STR("append"))(value);
}

// The mean over all elements of |a - b|; tensor operations in this order, through the
// objects' own API (torch tensors in practice).
py::object mean_abs_diff(py::handle a, py::handle b) {
  py::object diff = steal(PyNumber_Subtract(a.ptr(), b.ptr()));
  py::object magnitude = pyclass::getattr(diff, PYC_STR("abs"))();
  return pyclass::getattr(magnitude, PYC_STR("mean"))();
}

py::object min_history(py::handle self) { return attr(self, PYC_STR("MIN_HISTORY_LENGTH")); }

}  // namespace

PYCLASS_MODULE(adaptive_schedule, m) {
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});
  py::object base = m.attr("CacheSchedule");
  pyclass::ClassBuilder(m, "AdaptiveSchedule", py::make_tuple(base))
      .doc("Adaptive cache schedule.\n\n"
           "Every step of a run computes at first; while the mean absolute change of the "
           "latents between steps follows a straight trend (within the relative tolerance "
           "`threshold`), the coming step is taken from the cache mode. After "
           "`max_skip_steps` skip decisions in a row the next step is forced to compute.")
      .attr("MIN_HISTORY_LENGTH", py::int_(4))
      .def("__init__", "(self, threshold: float = 0.01, max_skip_steps: int = 4)",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))();
             attr(self, PYC_STR("_validate_params"))(c[0], c[1]);
             pyclass::setattr(self, PYC_STR("threshold"), c[0]);
             pyclass::setattr(self, PYC_STR("max_skip_steps"), c[1]);
             pyclass::setattr(self, PYC_STR("prev_latents"), py::list());
             pyclass::setattr(self, PYC_STR("diff_list"), py::list());
             pyclass::setattr(self, PYC_STR("mask"), py::list());
             attr(self, PYC_STR("reset_caches"))();
             return py::none();
           })
      .def("adapt_before_step", "(self, step: int, latent=None, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             py::handle step = c[0];
             py::handle latent = c[1];
             if (latent.is_none()) {
               pyclass::value_error("Model does not support adaptive caching");
             }
             py::int_ h(py::len(attr(self, PYC_STR("prev_latents"))));
             if (pyclass::compare(h, min_history(self), Py_LE)) {
               py::object diff_list = attr(self, PYC_STR("diff_list"));
               if (pyclass::compare(h, py::int_(2), Py_LT)) {
                 append(diff_list, py::int_(0));
               } else {
                 py::object prev_latents = attr(self, PYC_STR("prev_latents"));
                 append(diff_list, mean_abs_diff(item(prev_latents, -1),
                                                 item(prev_latents, -2)));
               }
             } else {
               py::object last = item(attr(self, PYC_STR("mask")), -1);
               if (!pyclass::truthy(last)) {
                 py::object schedule = attr(self, PYC_STR("schedule"));
                 if (PyObject_SetItem(schedule.ptr(), step.ptr(), py::int_(0).ptr()) != 0) {
                   throw py::error_already_set();
                 }
               }
             }
             if (pyclass::compare(h, min_history(self), Py_GE)) {
               py::object mask = attr(self, PYC_STR("mask"));
               append(mask, attr(self, PYC_STR("estimate_skipping"))(latent));
             }
             append(attr(self, PYC_STR("prev_latents")), latent);
             return py::none();
           })
      .def("estimate_skipping", "(self, latent)",
           [](Call& c) -> py::object {
             py::handle self = c.self();
             py::handle latent = c[0];
             py::object prev_latent = item(attr(self, PYC_STR("prev_latents")), -1);
             py::object diff_list = attr(self, PYC_STR("diff_list"));
             py::object prev_diff = item(diff_list, -1);
             py::object prev_prev_diff = item(diff_list, -2);

             py::object cur_diff = mean_abs_diff(latent, prev_latent);
             append(attr(self, PYC_STR("diff_list")), cur_diff);

             // Run-length limit: once enough decisions exist, a window of nothing but skips
             // forces a computed step. A limit of 0 slices from position 0, i.e. the whole
             // list.
             py::object mask = attr(self, PYC_STR("mask"));
             if (pyclass::compare(py::int_(py::len(mask)), min_history(self), Py_GT)) {
               py::object start =
                   steal(PyNumber_Negative(attr(self, PYC_STR("max_skip_steps")).ptr()));
               py::object window = steal(PyObject_GetItem(
                   mask.ptr(), steal(PySlice_New(start.ptr(), Py_None, Py_None)).ptr()));
               bool any_compute = false;
               for (py::handle entry : window) {
                 if (pyclass::truthy(entry)) {
                   any_compute = true;
                   break;
                 }
               }
               if (!any_compute) return py::bool_(true);
             }

             // abs((cur_diff + prev_prev_diff) / 2 - prev_diff) > prev_diff * threshold,
             // in this order; the result stays what the comparison gives (a 0-d bool tensor
             // for tensors).
             py::object sum = steal(PyNumber_Add(cur_diff.ptr(), prev_prev_diff.ptr()));
             py::object half = steal(PyNumber_TrueDivide(sum.ptr(), py::int_(2).ptr()));
             py::object bend = steal(PyNumber_Subtract(half.ptr(), prev_diff.ptr()));
             py::object lhs = steal(PyNumber_Absolute(bend.ptr()));
             py::object rhs = steal(
                 PyNumber_Multiply(prev_diff.ptr(), attr(self, PYC_STR("threshold")).ptr()));
             return steal(PyObject_RichCompare(lhs.ptr(), rhs.ptr(), Py_GT));
           })
      .def("reset", "(self, num_steps: int)",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::super_attr(c.defining_class(), self, PYC_STR("reset"))(c[0]);
             attr(self, PYC_STR("reset_caches"))();
             return py::none();
           })
      .def("reset_caches", "(self)",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::setattr(self, PYC_STR("prev_latents"), py::list());
             pyclass::setattr(self, PYC_STR("diff_list"), py::list());
             pyclass::setattr(self, PYC_STR("mask"), py::list());
             return py::none();
           })
      .def("rescale", "(self, num_steps: int, **kwargs)",
           [](Call& c) {
             py::list one;
             one.append(1);
             pyclass::setattr(c.self(), PYC_STR("schedule"),
                              steal(PyNumber_Multiply(one.ptr(), c[0].ptr())));
             return py::none();
           })
      .def("_validate_params", "(self, threshold: float, max_skip_steps: int)",
           [](Call& c) {
             // Written as "not >= 0" so that NaN, which would make every comparison of
             // the smoothness test false, is refused along with negative values.
             double threshold = pyclass::as_double(c[0]);
             if (!(threshold >= 0.0)) {
               pyclass::value_error("The parameter `threshold` must be non-negative.");
             }
             if (pyclass::int_sign(c[1]) < 0) {
               pyclass::value_error("The parameter `max_skip_steps` must be non-negative.");
             }
             return py::none();
           })
      .def("set_params", "(self, **kwargs)",
           [](Call& c) {
             py::handle self = c.self();
             py::object threshold =
                 c.kwarg_or(PYC_STR("threshold"), attr(self, PYC_STR("threshold")));
             py::object max_skip_steps = c.kwarg_or(PYC_STR("max_skip_steps"),
                                                    attr(self, PYC_STR("max_skip_steps")));
             attr(self, PYC_STR("_validate_params"))(threshold, max_skip_steps);
             // Stored as given: validation converts only its own copy.
             pyclass::setattr(self, PYC_STR("threshold"), threshold);
             pyclass::setattr(self, PYC_STR("max_skip_steps"), max_skip_steps);
             return py::none();
           })
      .finish();
}
