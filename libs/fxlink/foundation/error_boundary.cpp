#include "foundation/error_boundary.h"

#include <new>
#include <stdexcept>

#include "foundation/host.h"
#include "foundation/shown_values.h"

namespace py = pybind11;

namespace fxlink::boundary {

void restore_current() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

namespace {

// "Type: message" as traceback.format_exception_only shows it (module-
// qualified type names included), cut as log lines cut a value (an error may
// quote a client's value of megabytes); the type's name when that fails.
std::string describe(PyObject* type, PyObject* value) {
    if (type == nullptr) return std::string();
    try {
        py::list lines =
            host().traceback.attr("format_exception_only")(py::handle(type), py::handle(value ? value : Py_None));
        py::object text = py::str("").attr("join")(lines).attr("rstrip")("\n ");
        return dailylog::shown(text);
    } catch (...) {
        PyErr_Clear();
        const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        return name != nullptr ? name : "error";
    }
}

}  // namespace

std::string error_text(const py::error_already_set& error) { return describe(error.type().ptr(), error.value().ptr()); }

std::string take_error_text() {
    if (!PyErr_Occurred()) return std::string();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Owned from here; dropped in the order type, value, traceback.
    auto owned_traceback = py::reinterpret_steal<py::object>(traceback);
    auto owned_value = py::reinterpret_steal<py::object>(value);
    auto owned_type = py::reinterpret_steal<py::object>(type);
    return describe(type, value);
}

}  // namespace fxlink::boundary
