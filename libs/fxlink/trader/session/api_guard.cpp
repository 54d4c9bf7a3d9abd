#include "trader/session/api_guard.h"

#include <mutex>

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// Takes api_mutex with the GIL released, so a thread that holds the mutex
// and needs the GIL for its call is never blocked by the waiting one.
std::unique_lock<std::mutex> lock_api(TraderSession& st) {
    std::unique_lock<std::mutex> lock(st.api_mutex, std::defer_lock);
    if (!lock.try_lock()) {
        py::gil_scoped_release nogil;
        lock.lock();
    }
    return lock;
}

}  // namespace

py::object call_api(TraderSession& st, const py::handle& method, const py::tuple& args) {
    auto lock = lock_api(st);
    if (st.api_released) return py::object();
    PyObject* result = PyObject_Call(method.ptr(), args.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object call_api(TraderSession& st, const char* name, const py::tuple& args) {
    auto lock = lock_api(st);
    if (st.api_released) return py::object();
    py::object method = st.CTradeApi.attr(name);
    PyObject* result = PyObject_Call(method.ptr(), args.ptr(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool release_api(TraderSession& st) {
    auto lock = lock_api(st);
    if (st.api_released) return false;
    st.api_released = true;
    st.CTradeApi.attr("Release")();
    return true;
}

bool api_released(TraderSession& st) {
    auto lock = lock_api(st);
    return st.api_released;
}

}  // namespace fxlink::trader
