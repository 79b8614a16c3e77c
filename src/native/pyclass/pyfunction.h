// Methods that are real Python functions over compiled bodies.
//
// Some libraries look inside the functions they are given: PyTorch Lightning decides whether a
// hook is overridden by comparing `__code__` objects, and reads hook parameters with
// `inspect.getfullargspec`, which only understands Python functions. A method defined here is a
// genuine `types.FunctionType` with its own code object and the declared parameter list; its
// body only passes the bound arguments on to the compiled callable, which does all the work.
#pragma once

#include "pyclass/pyclass.h"

namespace pyclass {

// A Python function named by `qualname`, of module `module`, whose parameters are those of
// `signature` (toolkit signature text; annotations are checked by the compiled callable, not by
// the Python function) and whose body returns `body(...)` called with the same arguments.
py::object python_function(const std::string& qualname, const std::string& module,
                           const std::string& signature, Body body, const char* doc = nullptr);

// Defines `name` on the class being built as such a function (see above).
void def_python_method(ClassBuilder& cls, py::module_& m, const char* class_name, const char* name,
                       const char* signature, Body body, const char* doc = nullptr);

}  // namespace pyclass
