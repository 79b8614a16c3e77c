// Raising errors and warnings, and Python's `with` and `try/finally` around C++ bodies.
#include "pyclass/pyclass.h"

namespace pyclass {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void warn(py::handle category, const std::string& message, int stacklevel) {
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) != 0) throw py::error_already_set();
}

namespace {

// Runs `handler` while the pending Python error (thrown as `error`) is the exception being
// handled, as inside an `except` or `finally` block, and returns the error, normalised, for
// re-raising. An exception of the handler propagates with the first error as its context.
struct PendingError {
  py::object type, value, traceback;  // traceback is None when there is none
};

PendingError handle_error(py::error_already_set& error, const std::function<void(const PendingError&)>& handler) {
  error.restore();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  PendingError pending{py::reinterpret_steal<py::object>(t), py::reinterpret_steal<py::object>(v),
                       tb ? py::reinterpret_steal<py::object>(tb) : py::none()};
  PyObject *saved_t, *saved_v, *saved_tb;
  PyErr_GetExcInfo(&saved_t, &saved_v, &saved_tb);
  PyErr_SetExcInfo(pending.type.inc_ref().ptr(), pending.value.inc_ref().ptr(),
                   pending.traceback.inc_ref().ptr());
  try {
    handler(pending);
  } catch (...) {
    PyErr_SetExcInfo(saved_t, saved_v, saved_tb);
    throw;
  }
  PyErr_SetExcInfo(saved_t, saved_v, saved_tb);
  return pending;
}

[[noreturn]] void reraise(PendingError& pending) {
  PyErr_Restore(pending.type.release().ptr(), pending.value.release().ptr(),
                pending.traceback.is_none() ? nullptr : pending.traceback.release().ptr());
  throw py::error_already_set();
}

}  // namespace

py::object with(py::handle ctx, const std::function<py::object(py::handle)>& body) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(ctx.ptr()));
  py::object enter = py::getattr(type, PYC_STR("__enter__"));
  py::object exit = py::getattr(type, PYC_STR("__exit__"));
  py::object value = enter(ctx);
  py::object result;
  try {
    result = body(value);
  } catch (py::error_already_set& error) {
    bool suppressed = false;
    PendingError pending = handle_error(error, [&](const PendingError& e) {
      suppressed = truthy(exit(ctx, e.type, e.value, e.traceback));
    });
    if (suppressed) return py::none();
    reraise(pending);
  }
  exit(ctx, py::none(), py::none(), py::none());
  return result;
}

py::object try_finally(const std::function<py::object()>& body,
                       const std::function<void()>& cleanup) {
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& error) {
    PendingError pending = handle_error(error, [&](const PendingError&) { cleanup(); });
    reraise(pending);
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return result;
}

}  // namespace pyclass
