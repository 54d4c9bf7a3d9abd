// Members of the module's classes are contributed by the source files of each
// area: a file registers an installer for a class name, and the class builder
// runs every installer of that class once the class object exists.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::classes {

using Installer = void (*)(pybind11::handle cls);

// Registers an installer at static-initialisation time:
//   const fxlink::classes::Registration reg("TraderApi", install_order_methods);
// Installers of one class run in the order of their names' registration key
// (class name, then `key`), so the result does not depend on link order.
struct Registration {
    Registration(const char* class_name, const char* key, Installer installer);
};

// Creates class `name` with the given bases and documentation text, as
// type(name, bases, {"__doc__": doc, "__module__": "fxlink"}), keeps its
// shared default argument objects (keyed "method.parameter"), then runs its
// installers, which read those defaults with default_arg.
pybind11::object build_class(const char* name, pybind11::tuple bases, pybind11::object doc,
                             pybind11::dict defaults = pybind11::dict());

// The shared default object of a class's method parameter, built once when
// the class was defined (e.g. default_arg("TraderApi", "__init__.Notify")).
pybind11::object default_arg(const std::string& class_name, const std::string& key);

// Adds a native method to a class: a method descriptor over a PyMethodDef of
// static lifetime (fast calls, no pybind11 dispatch).
void add_native_method(pybind11::handle cls, PyMethodDef* def);

// Adds a read-only (setter null) or read-write attribute backed by C++.
void add_native_getset(pybind11::handle cls, PyGetSetDef* def);

}  // namespace fxlink::classes
