#include "marketdata/api_guard.h"

#include <mutex>

#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::marketdata {

py::object call_api(MdState& st, py::handle callable, py::tuple args, const std::string& what) {
    {
        std::lock_guard<gil::GilMutex> guard(st.api_mutex);
        if (!st.released) {
            PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), nullptr);
            if (result == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(result);
        }
    }
    log_line(st, stamps::long_form() + " -行情接口已释放,请求未发送:" + what + "\n", false);
    return py::object();
}

py::object call_api_method(MdState& st, const char* method, py::tuple args, const std::string& what) {
    py::object callable = st.api.attr(method);
    return call_api(st, callable, std::move(args), what);
}

bool mark_released(MdState& st) {
    std::lock_guard<gil::GilMutex> guard(st.api_mutex);
    if (st.released) return false;
    st.released = true;
    return true;
}

}  // namespace fxlink::marketdata
