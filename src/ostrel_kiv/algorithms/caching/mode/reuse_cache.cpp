// ReuseCache: predicts a skipped backbone call by the output of the last call that ran.
#include "pyclass/module.h"
#include "pyclass/pyclass.h"

namespace py = pybind11;
using pyclass::Call;

PYCLASS_MODULE(reuse_cache, m) {
  pyclass::import_into(m, "ostrel_kiv.algorithms.caching.mode.cache", {"Cache"});
  py::object base = m.attr("Cache");
  pyclass::ClassBuilder(m, "ReuseCache", py::make_tuple(base))
      .doc("Cache mode that hands out the last stored output unchanged.\n\n"
           "`put` keeps the very object it is given and `get` returns that object itself: "
           "nothing is copied, detached or computed.")
      // Cache's own initializer is deliberately not run: a mode's state is its one field.
      .def("__init__", "(self)",
           [](Call& c) {
             pyclass::setattr(c.self(), PYC_STR("cache"), py::none());
             return py::none();
           })
      .def("put", "(self, noise_pred, **kwargs) -> None",
           [](Call& c) {
             pyclass::setattr(c.self(), PYC_STR("cache"), c[0]);
             return py::none();
           })
      .def("get", "(self, **kwargs)",
           [](Call& c) -> py::object {
             py::object cache = pyclass::getattr(c.self(), PYC_STR("cache"));
             if (cache.is_none()) pyclass::value_error("Cache is empty");
             return cache;
           })
      .def("reset", "(self) -> None",
           [](Call& c) {
             pyclass::setattr(c.self(), PYC_STR("cache"), py::none());
             return py::none();
           })
      .finish();
}
