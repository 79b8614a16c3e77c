// MultistepCache: predicts a skipped backbone call as a fixed linear combination of the most
// recent stored outputs, weighted as the k-step Adams-Bashforth method ("ab") or the k-step
// backward differentiation formula ("bdf") weights the past values.
#include <string>
#include <vector>

#include "core/multistep.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::steal;

namespace {

py::object cache_of(py::handle self) { return pyclass::getattr(self, PYC_STR("cache")); }

// The row of weights, newest output first; nullptr for an order outside the table.
const std::vector<double>* weights_for(py::handle order,
                                       const std::vector<double>* (*table)(long)) {
  int overflow = 0;
  long long k = PyLong_AsLongLongAndOverflow(order.ptr(), &overflow);
  if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return nullptr;
  return table(static_cast<long>(k));
}

py::list float_list(const std::vector<double>& row) {
  py::list out(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(row[i]);
    if (!f) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

}  // namespace

PYCLASS_MODULE(multistep_cache, m) {
  // `torch` and `deque` are globals of the module, read at call time.
  m.attr("torch") = py::module_::import("torch");
  m.attr("deque") = py::module_::import("collections").attr("deque");
  py::object base =
      py::module_::import("ostrel_kiv.algorithms.caching.mode.cache").attr("Cache");
  pyclass::ClassBuilder(m, "MultistepCache", py::make_tuple(base))
      .doc("Cache mode that extrapolates with the weights of a linear multistep method.\n\n"
           "`cache` holds the newest `order` outputs, oldest first; a skipped step is predicted "
           "as the weighted sum of the stored outputs, with the weights of the method for the "
           "number of outputs actually stored. The outputs are taken as equally spaced, so the "
           "requested step does not enter the prediction.")
      .def("__init__", "(self, method_type: str, order: int = 2)",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::getattr(self, PYC_STR("_validate_method_type"))(c[0]);
             pyclass::getattr(self, PYC_STR("_validate_order"))(c[1]);
             pyclass::setattr(self, PYC_STR("method_type"), c[0]);
             pyclass::setattr(self, PYC_STR("order"), c[1]);
             py::dict kw;
             kw["maxlen"] = c[1];
             pyclass::setattr(self, PYC_STR("cache"),
                              pyclass::call(c.global(PYC_STR("deque")), py::tuple(), kw));
             pyclass::getattr(self, PYC_STR("_compute_coefficients"))();
             return py::none();
           })
      .def("_validate_method_type", "(self, method_type: str) -> None",
           [](Call& c) {
             if (!pyclass::equals(c[0], "ab") && !pyclass::equals(c[0], "bdf")) {
               pyclass::value_error("`method_type` must be either 'ab' or 'bdf'.");
             }
             return py::none();
           })
      .def("_validate_order", "(self, order: int) -> None",
           [](Call& c) {
             if (pyclass::compare(c[0], py::int_(1), Py_LT) ||
                 pyclass::compare(c[0], py::int_(6), Py_GT)) {
               pyclass::value_error("`order` must be an integer between 1 and 6.");
             }
             return py::none();
           })
      .def("_compute_coefficients", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object coefficients = pyclass::getattr(self, PYC_STR("_get_coefficients_for_order"))(
                 pyclass::getattr(self, PYC_STR("method_type")),
                 pyclass::getattr(self, PYC_STR("order")));
             pyclass::setattr(self, PYC_STR("coefficients"), coefficients);
             return py::none();
           })
      .def("_get_coefficients_for_order", "(self, method_type: str, order: int) -> list",
           [](Call& c) -> py::object {
             py::handle method_type = c[0];
             py::handle order = c[1];
             if (pyclass::equals(method_type, "ab")) {
               const std::vector<double>* row =
                   weights_for(order, ostrel::core::adams_bashforth_weights);
               if (!row) {
                 pyclass::value_error("Adams-Bashforth coefficients not available for order " +
                                      pyclass::str(order) + ".");
               }
               return float_list(*row);
             }
             if (pyclass::equals(method_type, "bdf")) {
               const std::vector<double>* row = weights_for(order, ostrel::core::bdf_weights);
               if (!row) {
                 pyclass::value_error("BDF coefficients not available for order " +
                                      pyclass::str(order) + ".");
               }
               return float_list(*row);
             }
             pyclass::value_error("Unknown method type: " + pyclass::str(method_type));
           })
      .def("put", "(self, noise_pred, **kwargs) -> None",
           [](Call& c) {
             py::object value = c[0].attr("detach")().attr("clone")();
             cache_of(c.self()).attr("append")(value);
             return py::none();
           })
      .def("get", "(self, **kwargs)",
           [](Call& c) -> py::object {
             py::handle self = c.self();
             py::object cache = cache_of(self);
             const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(cache));
             if (n == 0) pyclass::value_error("Multistep cache is empty");
             if (n == 1) return py::object(cache[py::int_(0)]).attr("clone")();

             py::int_ stored(n);
             py::object order = pyclass::getattr(self, PYC_STR("order"));
             py::object k = pyclass::compare(order, stored, Py_LT) ? order : py::object(stored);
             py::object weights = pyclass::getattr(self, PYC_STR("_get_coefficients_for_order"))(
                 pyclass::getattr(self, PYC_STR("method_type")), k);
             py::object torch = c.global(PYC_STR("torch"));
             py::object result = torch.attr("zeros_like")(cache[py::int_(-1)]);
             const Py_ssize_t count = static_cast<Py_ssize_t>(py::int_(k));
             for (Py_ssize_t i = 0; i < count; ++i) {
               py::object weight = weights[py::int_(i)];
               py::object output = cache[py::int_(-(i + 1))];
               py::object term = steal(PyNumber_Multiply(weight.ptr(), output.ptr()));
               result = steal(PyNumber_InPlaceAdd(result.ptr(), term.ptr()));
             }
             return result;
           })
      .def("reset", "(self) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::dict kw;
             kw["maxlen"] = pyclass::getattr(self, PYC_STR("order"));
             pyclass::setattr(self, PYC_STR("cache"),
                              pyclass::call(c.global(PYC_STR("deque")), py::tuple(), kw));
             pyclass::getattr(self, PYC_STR("_compute_coefficients"))();
             return py::none();
           })
      .def("set_params", "(self, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object method_type = c.kwarg_or(PYC_STR("method_type"), py::none());
             py::object order = c.kwarg_or(PYC_STR("order"), py::none());
             const bool new_method = !method_type.is_none();
             const bool new_order = !order.is_none();
             // Every new value is checked before any is stored, so a refused call changes
             // nothing.
             if (new_method) pyclass::getattr(self, PYC_STR("_validate_method_type"))(method_type);
             if (new_order) pyclass::getattr(self, PYC_STR("_validate_order"))(order);
             py::object history;
             if (new_order) {
               // The newest outputs that fit the new length stay, in their order.
               py::dict kw;
               kw["maxlen"] = order;
               history = pyclass::call(c.global(PYC_STR("deque")),
                                       py::make_tuple(cache_of(self)), kw);
             }
             if (new_method) pyclass::setattr(self, PYC_STR("method_type"), method_type);
             if (new_order) {
               pyclass::setattr(self, PYC_STR("order"), order);
               pyclass::setattr(self, PYC_STR("cache"), history);
             }
             if (new_method || new_order) {
               pyclass::getattr(self, PYC_STR("_compute_coefficients"))();
             }
             return py::none();
           })
      .def("__len__", "(self) -> int",
           [](Call& c) { return py::int_(py::len(cache_of(c.self()))); })
      .def("is_ready", "(self) -> bool",
           [](Call& c) { return py::bool_(py::len(cache_of(c.self())) >= 2); })
      .finish();
}
