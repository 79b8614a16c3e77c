// AutoSchedule: the schedule of automatic caching. A precomputed cache order, chosen by pipeline,
// scheduler, objective and cache mode, says which steps to give up first; the speed factor says
// how many of the order's steps compute; the result is resampled to the run's step count.
#include <cstdint>
#include <string>
#include <vector>

#include "core/schedules.h"
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

namespace {

// The sixteen table constants, bound here at import as `from ... import` would.
const char* const kTableNames[] = {
    "FIDELITY_CACHE_ORDERS",
    "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
    "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL",
    "FIDELITY_DEFAULT_SCHEDULER",
    "QUALITY_CACHE_ORDERS",
    "QUALITY_DEFAULT_MODEL_FOR_SCHEDULER",
    "QUALITY_DEFAULT_SCHEDULER_FOR_MODEL",
    "QUALITY_DEFAULT_SCHEDULER",
    "MIDPOINT_FIDELITY_CACHE_ORDERS",
    "MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER",
    "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL",
    "MIDPOINT_FIDELITY_DEFAULT_SCHEDULER",
    "MIDPOINT_QUALITY_CACHE_ORDERS",
    "MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER",
    "MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL",
    "MIDPOINT_QUALITY_DEFAULT_SCHEDULER",
};

// Resampled schedules longer than this cannot be held in memory anyway; refusing them up front
// keeps the double arithmetic of the resampling exact in its integer parts.
constexpr int64_t kMaxSteps = int64_t{1} << 40;

// The table constant `name`, a global of the module read at call time, so that it can be patched.
py::object table(const Call& c, const std::string& name) { return c.global(py::str(name)); }

bool equals(py::handle s, const char* text) {
  return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// The order as step indices when every entry is a plain int naming an entry of a schedule of
// `order.size() + 1` steps; false when Python's own list semantics must decide instead.
bool plain_order(py::handle order, std::vector<int64_t>* out) {
  if (!PyList_CheckExact(order.ptr())) return false;
  const Py_ssize_t n = PyList_GET_SIZE(order.ptr());
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PyList_GET_ITEM(order.ptr(), i);
    if (!PyLong_CheckExact(e)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(e, &overflow);
    if (overflow || v < 0 || v > n) return false;
    out->push_back(v);
  }
  return true;
}

// True for the speed factors whose product with a step count is a plain double product.
bool plain_speed_factor(py::handle sf) {
  return PyFloat_CheckExact(sf.ptr()) || PyLong_CheckExact(sf.ptr()) || PyBool_Check(sf.ptr());
}

// The schedule of a cache order, written with Python's own operations: for orders and speed
// factors outside the plain case (other sequence types, negative indices, number types with
// their own arithmetic), where their behaviour, errors included, is the definition.
void build_generic(py::handle self, py::handle order, py::handle speed_factor) {
  py::int_ num_schedule_steps(py::len(order) + 1);
  py::list ones;
  ones.append(1);
  py::object schedule = pyclass::steal(PyNumber_Multiply(ones.ptr(), num_schedule_steps.ptr()));
  pyclass::setattr(self, PYC_STR("schedule"), schedule);
  py::object product =
      pyclass::steal(PyNumber_Multiply(num_schedule_steps.ptr(), speed_factor.ptr()));
  py::object num_compute_steps = pyclass::steal(PyNumber_Long(product.ptr()));
  py::object num_cache_steps =
      pyclass::steal(PyNumber_Subtract(num_schedule_steps.ptr(), num_compute_steps.ptr()));
  py::object prefix = pyclass::item(order, py::slice(py::none(), num_cache_steps, py::none()));
  py::int_ zero(0);
  for (py::handle step : prefix) set_item(schedule, step, zero);
}

}  // namespace

PYCLASS_MODULE(auto_schedule, m) {
  py::module_ tables = py::module_::import("ostrel_kiv.algorithms.caching.schedule.cache_order");
  for (const char* name : kTableNames) m.attr(name) = tables.attr(name);
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.schedule.cache_schedule",
                       {"CacheSchedule"});
  py::object base = m.attr("CacheSchedule");

  pyclass::ClassBuilder(m, "AutoSchedule", py::make_tuple(base))
      .doc("Cache schedule of automatic caching.\n\n"
           "A precomputed cache order, chosen by pipeline class name, scheduler class name, "
           "objective and cache mode, names the steps to give up in turn; `speed_factor` is "
           "the fraction of them that compute. The schedule is resampled to the run's step "
           "count at every `rescale`.")
      .def("__init__",
           "(self, model_name: str = '', scheduler_name: str = '', "
           "speed_factor: float = 0.5, objective: str = 'fidelity', "
           "cache_mode: str = 'default')",
           [](Call& c) {
             py::handle self = c.self();
             pyclass::super_attr(c.defining_class(), self, PYC_STR("__init__"))();
             pyclass::getattr(self, PYC_STR("_validate_speed_factor"))(c[2]);
             pyclass::setattr(self, PYC_STR("speed_factor"), c[2]);
             pyclass::setattr(self, PYC_STR("model_name"), c[0]);
             pyclass::setattr(self, PYC_STR("scheduler_name"), c[1]);
             pyclass::setattr(self, PYC_STR("objective"), c[3]);
             pyclass::setattr(self, PYC_STR("cache_mode"), c[4]);
             py::object orders = pyclass::getattr(self, PYC_STR("_get_cache_orders"))(
                 c[0], c[1], c[3], c[4]);
             pyclass::setattr(self, PYC_STR("cache_orders"), orders);
             return py::none();
           })
      .def("_validate_speed_factor", "(self, speed_factor: float) -> None",
           [](Call& c) {
             const double sf = pyclass::as_double(c[0]);
             // Written so that NaN fails as well.
             if (!(sf > 0.0 && sf <= 1.0)) {
               pyclass::value_error(
                   "The parameter `speed_factor` must be between 0.0 and 1.0.");
             }
             return py::none();
           })
      .def("_validate_objective", "(self, objective: str) -> None",
           [](Call& c) {
             if (!equals(c[0], "fidelity") && !equals(c[0], "quality")) {
               pyclass::value_error(
                   "The parameter `objective` must be either 'fidelity' or 'quality'.");
             }
             return py::none();
           })
      .def("_get_cache_orders",
           "(self, model_name: str, scheduler_name: str, objective: str, "
           "cache_mode: str = 'default') -> Dict[int, List[int]]",
           [](Call& c) -> py::object {
             py::object model_name = c.get(0);
             py::object scheduler_name = c.get(1);
             // The table set: MIDPOINT_ for the midpoint mode, then FIDELITY_ or QUALITY_.
             std::string prefix = equals(c[3], "midpoint") ? "MIDPOINT_" : "";
             prefix += equals(c[2], "fidelity") ? "FIDELITY_" : "QUALITY_";
             py::object orders = table(c, prefix + "CACHE_ORDERS");
             py::object model_for_scheduler = table(c, prefix + "DEFAULT_MODEL_FOR_SCHEDULER");
             py::object scheduler_for_model = table(c, prefix + "DEFAULT_SCHEDULER_FOR_MODEL");
             py::object default_scheduler = table(c, prefix + "DEFAULT_SCHEDULER");
             if (pyclass::contains(orders, model_name)) {
               // A known pipeline: its own scheduler's orders, else its default scheduler's.
               py::object by_scheduler = pyclass::item(orders, model_name);
               if (!pyclass::contains(by_scheduler, scheduler_name)) {
                 scheduler_name = pyclass::item(scheduler_for_model, model_name);
               }
               return pyclass::item(by_scheduler, scheduler_name);
             }
             if (pyclass::contains(model_for_scheduler, scheduler_name)) {
               // An unknown pipeline with a known scheduler: that scheduler's pipeline.
               model_name = pyclass::item(model_for_scheduler, scheduler_name);
             } else {
               scheduler_name = default_scheduler;
               model_name = pyclass::item(model_for_scheduler, default_scheduler);
             }
             return pyclass::item(pyclass::item(orders, model_name), scheduler_name);
           })
      .def("set_params", "(self, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::object speed_factor = c.kwarg_or(
                 PYC_STR("speed_factor"), pyclass::getattr(self, PYC_STR("speed_factor")));
             py::object objective = c.kwarg_or(
                 PYC_STR("objective"), pyclass::getattr(self, PYC_STR("objective")));
             py::object model_name = c.kwarg_or(
                 PYC_STR("model_name"), pyclass::getattr(self, PYC_STR("model_name")));
             py::object scheduler_name = c.kwarg_or(
                 PYC_STR("scheduler_name"), pyclass::getattr(self, PYC_STR("scheduler_name")));
             py::object cache_mode = c.kwarg_or(
                 PYC_STR("cache_mode"), pyclass::getattr(self, PYC_STR("cache_mode")));
             // Everything is checked before anything is stored, the names by the lookup
             // itself, so a refused call leaves the schedule as it was.
             pyclass::getattr(self, PYC_STR("_validate_speed_factor"))(speed_factor);
             pyclass::getattr(self, PYC_STR("_validate_objective"))(objective);
             py::object orders = pyclass::getattr(self, PYC_STR("_get_cache_orders"))(
                 model_name, scheduler_name, objective, cache_mode);
             pyclass::setattr(self, PYC_STR("speed_factor"), speed_factor);
             pyclass::setattr(self, PYC_STR("objective"), objective);
             pyclass::setattr(self, PYC_STR("model_name"), model_name);
             pyclass::setattr(self, PYC_STR("scheduler_name"), scheduler_name);
             pyclass::setattr(self, PYC_STR("cache_mode"), cache_mode);
             pyclass::setattr(self, PYC_STR("cache_orders"), orders);
             return py::none();
           })
      .def("rescale", "(self, num_steps: int, **kwargs) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::handle num_steps = c[0];
             py::object speed_factor = c.kwarg_or(
                 PYC_STR("speed_factor"), pyclass::getattr(self, PYC_STR("speed_factor")));
             pyclass::getattr(self, PYC_STR("_validate_speed_factor"))(speed_factor);
             py::object cache_orders = pyclass::getattr(self, PYC_STR("cache_orders"));
             py::object order;
             if (pyclass::contains(cache_orders, num_steps)) {
               order = pyclass::item(cache_orders, num_steps);
             } else {
               // Any step count without an order of its own, below, between or above the
               // keys, takes the longest order and is resampled from it.
               py::object highest = py::module_::import("builtins")
                                        .attr("max")(cache_orders.attr("keys")());
               order = pyclass::item(cache_orders, highest);
             }
             std::vector<int64_t> steps;
             if (plain_speed_factor(speed_factor) && plain_order(order, &steps)) {
               pyclass::setattr(self, PYC_STR("schedule"),
                                pyclass::int_list(ostrel::core::auto_schedule(
                                    steps, pyclass::as_double(speed_factor))));
             } else {
               build_generic(self, order, speed_factor);
             }
             pyclass::getattr(self, PYC_STR("_scale_schedule"))(num_steps);
             return py::none();
           })
      .def("_scale_schedule", "(self, num_steps: int) -> None",
           [](Call& c) {
             py::handle self = c.self();
             py::handle num_steps = c[0];
             py::object schedule = pyclass::getattr(self, PYC_STR("schedule"));
             // The ratio as Python divides, for its errors (an empty schedule, a step count
             // beyond a float's range).
             pyclass::steal(
                 PyNumber_TrueDivide(num_steps.ptr(), py::int_(py::len(schedule)).ptr()));
             std::vector<uint8_t> entries;
             for (py::handle entry : schedule) {
               entries.push_back(pyclass::truthy(entry) ? 1 : 0);
             }
             std::vector<uint8_t> resampled;
             // A step count of 0 or less makes no entries at all.
             if (pyclass::int_sign(num_steps) > 0) {
               if (pyclass::compare(num_steps, py::int_(kMaxSteps), Py_GT)) {
                 throw std::bad_alloc();
               }
               resampled = ostrel::core::scale_schedule(entries, num_steps.cast<int64_t>());
             }
             if (resampled.empty()) pyclass::index_error("list assignment index out of range");
             resampled[0] = 1;
             pyclass::setattr(self, PYC_STR("schedule"), pyclass::int_list(resampled));
             return py::none();
           })
      .finish();
}
