// TaylorCache: predicts a skipped backbone call by a Taylor expansion around the last step that
// ran, the derivatives with respect to the step index being finite differences of the outputs
// of the steps that ran.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::contains;
using pyclass::item;
using pyclass::steal;

namespace {

const char kNoStep[] = "Taylor cache mode is not available for the given model.";

// The keyword `step`; both operations need it, and neither works without it.
py::object step_of(const Call& c) {
  py::object step = c.kwarg_or(PYC_STR("step"), py::none());
  if (step.is_none()) pyclass::value_error(kNoStep);
  return step;
}

}  // namespace

PYCLASS_MODULE(taylor_cache, m) {
  // `torch` and `math` are globals of the module, read at call time.
  m.attr("torch") = py::module_::import("torch");
  m.attr("math") = py::module_::import("math");
  py::object base =
      py::module_::import("ostrel_kiv.algorithms.caching.mode.cache").attr("Cache");
  pyclass::ClassBuilder(m, "TaylorCache", py::make_tuple(base))
      .doc("Cache mode that extrapolates a skipped step by a Taylor expansion.\n\n"
           "`cache` maps the order k to the k-th derivative estimate of the output with respect "
           "to the step index at `last_activated_step` (order 0 is the output itself). Each "
           "`put` differences the new estimates against the old ones over the latest step "
           "distance, up to `max_order`.")
      .def("__init__", "(self, max_order: int = 1)",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::getattr(self, PYC_STR("_validate_max_order"))(c[0]);
             pyclass::setattr(self, PYC_STR("max_order"), c[0]);
             pyclass::setattr(self, PYC_STR("cache"), py::dict());
             pyclass::setattr(self, PYC_STR("last_activated_step"), py::int_(0));
             return py::none();
           })
      .def("_validate_max_order", "(self, max_order: int) -> None",
           [](Call& c) {
             if (pyclass::compare(c[0], py::int_(1), Py_LT) ||
                 pyclass::compare(c[0], py::int_(4), Py_GT)) {
               pyclass::value_error("`max_order` must be an integer between 1 and 4.");
             }
             return py::none();
           })
      .def("put", "(self, noise_pred, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object step = step_of(c);
             py::object last = pyclass::getattr(self, PYC_STR("last_activated_step"));
             py::object d = steal(PyNumber_Subtract(step.ptr(), last.ptr()));
             py::object old = pyclass::getattr(self, PYC_STR("cache"));

             py::dict fresh;
             py::object value = c[0].attr("detach")().attr("clone")();
             fresh[py::int_(0)] = value;
             // range(self.max_order), iterated lazily as Python's loop would: any int works,
             // and a value of another type fails as range() refuses it.
             py::object orders = py::module_::import("builtins")
                                     .attr("range")(pyclass::getattr(self, PYC_STR("max_order")));
             // A second put at the same step has no distance to difference over: it takes the
             // new output and leaves the derivative estimates as they were.
             const bool same_step =
                 py::len(old) > 0 && pyclass::compare(d, py::int_(0), Py_EQ);
             py::int_ one(1);
             for (py::handle key : orders) {
               if (!contains(old, key)) break;
               py::object next = steal(PyNumber_Add(key.ptr(), one.ptr()));
               if (same_step) {
                 if (!contains(old, next)) break;
                 fresh[next] = item(old, next);
                 continue;
               }
               py::object change = steal(PyNumber_Subtract(value.ptr(), item(old, key).ptr()));
               value = steal(PyNumber_TrueDivide(change.ptr(), d.ptr()));
               fresh[next] = value;
             }
             pyclass::setattr(self, PYC_STR("cache"), fresh);
             pyclass::setattr(self, PYC_STR("last_activated_step"), step);
             return py::none();
           })
      .def("get", "(self, **kwargs)",
           [](Call& c) -> py::object {
             py::handle self = c.self();
             py::object step = step_of(c);
             py::object cache = pyclass::getattr(self, PYC_STR("cache"));
             if (py::len(cache) == 0) pyclass::value_error("Taylor cache is empty.");
             py::object last = pyclass::getattr(self, PYC_STR("last_activated_step"));
             py::object d = steal(PyNumber_Subtract(step.ptr(), last.ptr()));

             py::object torch = c.global(PYC_STR("torch"));
             py::object factorial =
                 pyclass::getattr(c.global(PYC_STR("math")), PYC_STR("factorial"));
             py::object result = torch.attr("zeros_like")(item(cache, py::int_(0)));
             py::int_ one(1);
             py::object orders = py::module_::import("builtins").attr("sorted")(cache);
             for (py::handle k : orders) {
               // (1 / k!) * value * d**k, left to right, added in place.
               py::object weight = steal(PyNumber_TrueDivide(one.ptr(), factorial(k).ptr()));
               py::object term = steal(PyNumber_Multiply(weight.ptr(), item(cache, k).ptr()));
               py::object power = steal(PyNumber_Power(d.ptr(), k.ptr(), Py_None));
               term = steal(PyNumber_Multiply(term.ptr(), power.ptr()));
               result = steal(PyNumber_InPlaceAdd(result.ptr(), term.ptr()));
             }
             return result;
           })
      .def("reset", "(self) -> None",
           [](Call& c) {
             pyclass::setattr(c.self(), PYC_STR("cache"), py::dict());
             pyclass::setattr(c.self(), PYC_STR("last_activated_step"), py::int_(0));
             return py::none();
           })
      .def("set_params", "(self, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object max_order =
                 c.kwarg_or(PYC_STR("max_order"), pyclass::getattr(self, PYC_STR("max_order")));
             pyclass::getattr(self, PYC_STR("_validate_max_order"))(max_order);
             pyclass::setattr(self, PYC_STR("max_order"), max_order);
             return py::none();
           })
      .finish();
}
