// Classes as real heap types, made by calling their metaclass with a namespace.
#include "pyclass/pyclass.h"
#include "pyclass/internal.h"

namespace pyclass {

// No bases means (object,) and no metaclass means type, as for a bare class statement; the
// namespace starts with __module__ and __qualname__, the entries a class body gets first.
ClassBuilder::ClassBuilder(py::module_& m, const char* name, py::tuple bases,
                           py::handle metaclass)
    : module_(m), name_(name), module_name_(m.attr("__name__").cast<std::string>()) {
  py::module_ builtins = py::module_::import("builtins");
  bases_ = bases.empty() ? py::make_tuple(builtins.attr("object")) : bases;
  metaclass_ = metaclass ? py::reinterpret_borrow<py::object>(metaclass)
                         : py::object(builtins.attr("type"));
  ns_["__module__"] = py::str(module_name_);
  ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  ns_["__doc__"] = py::str(text);
  return *this;
}

// Methods get the qualified name "Class.name", e.g. "Point.norm", and the module's name.
py::object ClassBuilder::method(const char* name, const char* signature, Body body) {
  return make_function(name_ + "." + name, module_name_, signature, std::move(body));
}

ClassBuilder& ClassBuilder::def(const char* name, const char* signature, Body body) {
  ns_[name] = method(name, signature, std::move(body));
  return *this;
}

// __isabstractmethod__ is the flag abc.ABCMeta reads, so the method counts as abstract when the
// metaclass is ABCMeta or derived from it.
ClassBuilder& ClassBuilder::def_abstract(const char* name, const char* signature, Body body) {
  py::object fn = method(name, signature, std::move(body));
  fn.attr("__isabstractmethod__") = py::bool_(true);
  ns_[name] = fn;
  return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const char* name, const char* signature, Body body) {
  py::object builtins = py::module_::import("builtins");
  ns_[name] = builtins.attr("classmethod")(method(name, signature, std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::def_staticmethod(const char* name, const char* signature,
                                             Body body) {
  py::object builtins = py::module_::import("builtins");
  ns_[name] = builtins.attr("staticmethod")(method(name, signature, std::move(body)));
  return *this;
}

// The setter's signature is fixed to (self, value); with no setter, fset is None and the property
// is read-only. No deleter is set.
ClassBuilder& ClassBuilder::def_property(const char* name, const char* getter_signature,
                                         Body getter, Body setter) {
  py::object builtins = py::module_::import("builtins");
  py::object fget = method(name, getter_signature, std::move(getter));
  py::object fset = py::none();
  if (setter) fset = method(name, "(self, value)", std::move(setter));
  ns_[name] = builtins.attr("property")(fget, fset);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

// The annotation is kept apart, and finish writes it into __annotations__.
ClassBuilder& ClassBuilder::attr(const char* name, py::object value, py::object annotation) {
  annotations_[name] = std::move(annotation);
  ns_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish() {
  // A class body with annotations sets up `__annotations__` first, right after `__qualname__`.
  py::dict ns;
  ns["__module__"] = ns_["__module__"];
  ns["__qualname__"] = ns_["__qualname__"];
  // __annotations__ is added only when some attribute carried an annotation; the other entries
  // follow in the order they were first set, skipping those already placed.
  if (py::len(annotations_) > 0) ns["__annotations__"] = annotations_;
  for (auto item : ns_) {
    if (!ns.contains(item.first)) ns[item.first] = item.second;
  }
  // The metaclass is called with name, bases and namespace, as a class statement calls it.
  py::object cls = metaclass_(py::str(name_), bases_, ns);
  // Each method knows its class, as a Python method's `__class__` cell does, for super().
  for (auto item : ns_) adopt_methods(item.second, cls);
  // The class is published on the module only after every method has its owner.
  module_.attr(name_.c_str()) = cls;
  return cls;
}

}  // namespace pyclass
