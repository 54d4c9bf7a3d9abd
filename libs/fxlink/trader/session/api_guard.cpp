/*
 * Forwards to the session's one api_guard, which holds the released state, so both call_api forms,
 * release_api and api_released go by the same state.
 */
#include "trader/session/api_guard.h"

namespace py = pybind11;

namespace fxlink::trader {

py::object call_api(TraderSession& st, const py::handle& method, const py::tuple& args) {
    return st.api_guard.call(method, args);
}

py::object call_api(TraderSession& st, const char* name, const py::tuple& args) {
    return st.api_guard.call_method(st.CTradeApi, name, args);
}

bool release_api(TraderSession& st) { return st.api_guard.release(st.CTradeApi); }

bool api_released(TraderSession& st) { return st.api_guard.released(); }

}  // namespace fxlink::trader
