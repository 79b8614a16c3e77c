// Raising errors and warnings, and Python's `with` and `try/finally` around C++ bodies.
#include "pyclass/pyclass.h"

namespace pyclass {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, text(message).ptr());
  throw py::error_already_set();
}

void restore_current_exception() {
  rethrow_if_foreign();
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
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

// Call inside `catch (...)`: the exception being handled, a C++ one translated first.
PendingError handle_error(const std::function<void(const PendingError&)>& handler) {
  restore_current_exception();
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
    rethrow_if_foreign();  // the thread is ending without the GIL: touch no Python state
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
  } catch (...) {
    rethrow_if_foreign();
    bool suppressed = false;
    PendingError pending = handle_error([&](const PendingError& e) {
      suppressed = truthy(exit(ctx, e.type, e.value, e.traceback));
    });
    if (suppressed) return py::none();
    reraise(pending);
  }
  exit(ctx, py::none(), py::none(), py::none());
  return result;
}

void except(const std::function<void()>& handler) {
  handle_error([&](const PendingError&) { handler(); });
}

py::object try_finally(const std::function<py::object()>& body,
                       const std::function<void()>& cleanup) {
  py::object result;
  try {
    result = body();
  } catch (...) {
    rethrow_if_foreign();
    PendingError pending = handle_error([&](const PendingError&) { cleanup(); });
    reraise(pending);
  }
  cleanup();
  return result;
}

}  // namespace pyclass
