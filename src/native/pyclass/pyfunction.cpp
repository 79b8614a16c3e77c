/*
 * Wraps a compiled callable in a genuine Python function. python_function makes the compiled
 * callable with make_function, parses the same signature text, and has forward_text spell both the
 * parameter list and a call forwarding every parameter as Python source. That source defines a
 * factory `_make`, which is compiled, run in a fresh scope holding only builtins and the module
 * name, and called once with the compiled callable. The returned inner function then takes the
 * qualname, module, doc and annotations. def_python_method stores such a function, named
 * `Class.name`, as a plain class attribute, so Python binds it to instances like any function.
 */
#include "pyclass/pyfunction.h"

namespace pyclass {

namespace {

// The parameter list and the call that forwards it, as Python source.
void forward_text(const Signature& sig, std::string& params, std::string& call) {
  params.clear();
  call.clear();
  bool star_written = false;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (i > 0) {
      params += ", ";
      call += ", ";
    }
    // A bare `*` goes only before the first keyword-only parameter, and only when no *args already
    // ends the positional ones: "(self, a, *, b=1)" keeps its `*`, while "(self, *args, b)" gets
    // none.
    if (p.kind == Param::KeywordOnly && !star_written && sig.var_args < 0) {
      params += "*, ";
      star_written = true;
    }
    switch (p.kind) {
      case Param::Positional: call += p.name; break;
      // Keyword-only parameters cannot be passed by position, so they are forwarded as `b=b`.
      case Param::KeywordOnly: call += p.name + "=" + p.name; break;
      case Param::VarArgs: params += "*"; call += "*" + p.name; break;
      case Param::VarKwargs: params += "**"; call += "**" + p.name; break;
    }
    params += p.name;
    // The default is written as its repr, and the generated source rebuilds it by evaluating that
    // text.
    if (p.has_default()) params += "=" + str(py::repr(p.default_value));
  }
}

}  // namespace

py::object python_function(const std::string& qualname, const std::string& module,
                           const std::string& signature, Body body, const char* doc) {
  py::object target = make_function(qualname, module, signature, std::move(body), py::tuple(), doc);
  const Signature sig = Signature::parse(signature);
  size_t dot = qualname.rfind('.');
  // The def needs a plain identifier: "AutoCacher._apply" gives "_apply".
  const std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  std::string params, call;
  forward_text(sig, params, call);
  // The target is a closure cell of the function, never a global a caller could rebind.
  const std::string source = "def _make(_compiled):\n    def " + name + "(" + params +
                             "):\n        return _compiled(" + call + ")\n    return " + name +
                             "\n";
  py::module_ builtins = py::module_::import("builtins");
  py::dict scope;
  scope["__builtins__"] = builtins;
  scope["__name__"] = py::str(module);
  py::object code = builtins.attr("compile")(py::str(source), py::str("<compiled " + module + ">"),
                                             py::str("exec"));
  builtins.attr("exec")(code, scope);
  py::object fn = scope["_make"](target);
  fn.attr("__qualname__") = py::str(qualname);
  fn.attr("__module__") = py::str(module);
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  // The generated parameter list carries no annotations, so they are copied from the compiled
  // callable.
  fn.attr("__annotations__") = target.attr("__annotations__");
  py::object fcode = fn.attr("__code__");
  // Code objects that have `co_qualname` get a copy carrying the real qualname; otherwise they
  // would report the name nested inside `_make`.
  if (py::hasattr(fcode, "co_qualname")) {
    py::dict changes;
    changes["co_qualname"] = py::str(qualname);
    fn.attr("__code__") = pyclass::call(fcode.attr("replace"), py::tuple(), changes);
  }
  return fn;
}

void def_python_method(ClassBuilder& cls, py::module_& m, const char* class_name, const char* name,
                       const char* signature, Body body, const char* doc) {
  cls.attr(name, python_function(std::string(class_name) + "." + name,
                                 m.attr("__name__").cast<std::string>(), signature,
                                 std::move(body), doc));
}

}  // namespace pyclass
