/*
 * Makes class objects by calling type() and then lets an install function add native descriptors
 * to them. Default argument objects are filed under the class name in one process-wide map, which
 * build_class fills before the install function runs, so that the function can fetch them with
 * default_arg. Both add functions first refuse a name the class itself already has, then set the
 * new descriptor as an attribute.
 */
#include "foundation/class_registry.h"

#include <map>
#include <stdexcept>

namespace py = pybind11;

namespace fxlink::classes {
namespace {

// Default objects per class; never destroyed (they live as long as the classes).
std::map<std::string, py::object>& defaults_registry() {
    // Kept on the heap and never deleted, so no static destructor releases Python objects after
    // the interpreter has ended.
    static auto* map = new std::map<std::string, py::object>();
    return *map;
}

// A second install of one member is a wiring fault: it would silently
// replace the first.
void refuse_twice(py::handle cls, const char* name) {
    // Looks in the class's own dict, not through its bases, so a member may still override an
    // inherited one.
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    auto key = py::reinterpret_steal<py::object>(PyUnicode_FromString(name));
    if (!key) throw py::error_already_set();
    const int present = PyDict_Contains(own, key.ptr());
    key = py::object();
    if (present < 0) throw py::error_already_set();
    if (present)
        throw std::runtime_error(std::string(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name) + "." + name +
                                 " is installed twice");
}

// Takes over the reference `made`; nullptr means that the PyDescr call failed and left its error
// set.
void set_descriptor(py::handle cls, const char* name, PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    auto descr = py::reinterpret_steal<py::object>(made);
    int rc = PyObject_SetAttrString(cls.ptr(), name, descr.ptr());
    descr = py::object();
    if (rc < 0) throw py::error_already_set();
}

}  // namespace

py::object build_class(const char* name, py::tuple bases, py::object doc, Installer install, py::dict defaults) {
    defaults_registry()[name] = std::move(defaults);
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__module__"] = py::str("fxlink");
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(py::str(name), bases, ns);
    if (install != nullptr) install(cls);
    return cls;
}

// An unknown class and an unknown key both end in a KeyError.
py::object default_arg(const std::string& class_name, const std::string& key) {
    auto it = defaults_registry().find(class_name);
    if (it == defaults_registry().end()) throw py::key_error(class_name);
    py::dict d = py::reinterpret_borrow<py::dict>(it->second);
    return d[py::str(key)];
}

void add_native_method(py::handle cls, PyMethodDef* def) {
    refuse_twice(cls, def->ml_name);
    set_descriptor(cls, def->ml_name, PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

void add_native_getset(py::handle cls, PyGetSetDef* def) {
    refuse_twice(cls, def->name);
    set_descriptor(cls, def->name, PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
}

}  // namespace fxlink::classes
