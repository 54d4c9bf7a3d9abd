/*
 * Runs Python calls on an API object behind a mutex and a released flag that goes from false to
 * true once and is not set back.
 */
#include "foundation/api_guard.h"

#include <mutex>

namespace py = pybind11;

namespace fxlink::ctp {

py::object ApiGuard::call(py::handle callable, const py::tuple& args) {
    std::lock_guard<gil::GilMutex> lock(mutex_);
    if (released_) return py::object();
    PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object ApiGuard::call_method(py::handle api, const char* name, const py::tuple& args) {
    // The attribute is looked up before the lock is taken and the flag tested, so a missing name
    // raises even after the release.
    py::object method = api.attr(name);
    return call(method, args);
}

py::object ApiGuard::call_blocking(py::handle api, const char* name) {
    if (released()) return py::object();
    return api.attr(name)();
}

bool ApiGuard::release(py::handle api) {
    {
        std::lock_guard<gil::GilMutex> lock(mutex_);
        if (released_) return false;
        released_ = true;
    }
    api.attr("Release")();
    return true;
}

bool ApiGuard::released() {
    std::lock_guard<gil::GilMutex> lock(mutex_);
    return released_;
}

}  // namespace fxlink::ctp
