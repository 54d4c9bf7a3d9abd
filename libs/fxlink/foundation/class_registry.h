// Building the module's classes: a class object made at import, its shared
// default argument objects, and the native members its install function adds.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::classes {

// Adds a class's members; the one install function of a class calls those of
// each area in a visible order (e.g. trader/session/trader_class.cpp).
using Installer = void (*)(pybind11::handle cls);

// Creates class `name` with the given bases and documentation text, as
// type(name, bases, {"__doc__": doc, "__module__": "fxlink"}), keeps its
// shared default argument objects (keyed "method.parameter"), then runs
// `install` (when given), which may read those defaults with default_arg.
pybind11::object build_class(const char* name, pybind11::tuple bases, pybind11::object doc, Installer install,
                             pybind11::dict defaults = pybind11::dict());

// The shared default object of a class's method parameter, built once when
// the class was defined (e.g. default_arg("TraderApi", "__init__.Notify")).
pybind11::object default_arg(const std::string& class_name, const std::string& key);

// Adds a native method to a class: a method descriptor over a PyMethodDef of
// static lifetime. A name the class itself already defines is refused
// (RuntimeError): every member is installed once. Methods are bound from
// method tables (foundation/method_table.h), which install them with this.
void add_native_method(pybind11::handle cls, PyMethodDef* def);

// Adds a read-only (setter null) or read-write attribute backed by C++;
// refused as add_native_method for a name installed already.
void add_native_getset(pybind11::handle cls, PyGetSetDef* def);

}  // namespace fxlink::classes
