#include "foundation/class_registry.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace fxlink::classes {
namespace {

struct Entry {
    std::string class_name;
    std::string key;
    Installer installer;
};

std::vector<Entry>& registry() {
    static std::vector<Entry> entries;
    return entries;
}

// Default objects per class; never destroyed (they live as long as the classes).
std::map<std::string, PyObject*>& defaults_registry() {
    static auto* map = new std::map<std::string, PyObject*>();
    return *map;
}

}  // namespace

Registration::Registration(const char* class_name, const char* key, Installer installer) {
    registry().push_back({class_name, key, installer});
}

py::object build_class(const char* name, py::tuple bases, py::object doc, py::dict defaults) {
    PyObject*& slot = defaults_registry()[name];
    Py_XDECREF(slot);
    slot = defaults.inc_ref().ptr();
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__module__"] = py::str("fxlink");
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(py::str(name), bases, ns);

    std::vector<Entry> mine;
    for (const Entry& e : registry())
        if (e.class_name == name) mine.push_back(e);
    std::sort(mine.begin(), mine.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const Entry& e : mine) e.installer(cls);
    return cls;
}

py::object default_arg(const std::string& class_name, const std::string& key) {
    auto it = defaults_registry().find(class_name);
    if (it == defaults_registry().end()) throw py::key_error(class_name);
    py::dict d = py::reinterpret_borrow<py::dict>(it->second);
    return d[py::str(key)];
}

void add_native_method(py::handle cls, PyMethodDef* def) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (descr == nullptr) throw py::error_already_set();
    int rc = PyObject_SetAttrString(cls.ptr(), def->ml_name, descr);
    Py_DECREF(descr);
    if (rc < 0) throw py::error_already_set();
}

void add_native_getset(py::handle cls, PyGetSetDef* def) {
    PyObject* descr = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (descr == nullptr) throw py::error_already_set();
    int rc = PyObject_SetAttrString(cls.ptr(), def->name, descr);
    Py_DECREF(descr);
    if (rc < 0) throw py::error_already_set();
}

}  // namespace fxlink::classes
