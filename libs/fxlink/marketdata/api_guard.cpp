/*
 * Routes API calls through the session's guard, taking a null result as a refusal to log; a
 * returned None counts as an answered call.
 */
#include "marketdata/api_guard.h"

#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::marketdata {

py::object call_api(MdState& st, py::handle callable, py::tuple args, const std::string& what) {
    py::object result = st.api_guard.call(callable, args);
    if (!result) log_line(st, stamps::long_form() + " -行情接口已释放,请求未发送:" + what + "\n", false);
    return result;
}

py::object call_api_method(MdState& st, const char* method, py::tuple args, const std::string& what) {
    // Looked up outside the guard, so a failing lookup raises even after the release.
    py::object callable = st.api.attr(method);
    return call_api(st, callable, std::move(args), what);
}

}  // namespace fxlink::marketdata
