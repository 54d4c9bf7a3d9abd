// The session's thin wrappers of CTP trader API calls on CTradeApi. Every
// call goes through the API guard: once the API is released they call
// nothing and return None.
#include "trader/session/api_wrappers.h"

#include <pybind11/pybind11.h>

#include "foundation/host.h"
#include "trader/session/api_guard.h"
#include "trader/session/session_end.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

py::object none_if_empty(py::object result) { return result ? result : py::none(); }

// Every front, in list order: the fastest is registered first.
void register_fronts(py::object self) {
    TraderSession& st = required_session_of(self);
    py::object fronts = st.TradeFrontAddr;
    for (py::handle address : fronts) call_api(st, "RegisterFront", py::make_tuple(address));
}

void register_spi(py::object self) { call_api(required_session_of(self), "RegisterSpi", py::make_tuple(self)); }

void subscribe_private_topic(py::object self) {
    TraderSession& st = required_session_of(self);
    call_api(st, "SubscribePrivateTopic", py::make_tuple(st.PrivateTopic));
}

void subscribe_public_topic(py::object self) {
    TraderSession& st = required_session_of(self);
    call_api(st, "SubscribePublicTopic", py::make_tuple(st.PublicTopic));
}

void api_init(py::object self) { call_api(required_session_of(self), "Init"); }

// Join returns only when the API's thread ends: it runs outside the API lock,
// so a release on another thread is never held up by it.
void api_join(py::object self) {
    TraderSession& st = required_session_of(self);
    st.api_guard.call_blocking(st.CTradeApi, "Join");
}

py::object get_trading_day(py::object self) {
    return none_if_empty(call_api(required_session_of(self), "GetTradingDay"));
}

// None when the API offers no GetFrontInfo, else a new structure it filled.
py::object get_front_info(py::object self) {
    TraderSession& st = required_session_of(self);
    if (!py::hasattr(st.CTradeApi, "GetFrontInfo")) return py::none();
    py::object info = host().tdapi.attr("CThostFtdcFrontInfoField")();
    if (!call_api(st, "GetFrontInfo", py::make_tuple(info))) return py::none();
    return info;
}

// The client's Release: the API is released and the workers end.
void release(py::object self) { end_session(self.ptr(), required_session_of(self)); }

// A wrapper as a method body.
template <auto Wrapper>
auto wrapped(PyObject* self, methods::Args) {
    return Wrapper(py::reinterpret_borrow<py::object>(self));
}

using methods::method;

constexpr methods::Row kApiWrapperRows[] = {
    {"_RegisterFront", method<wrapped<register_fronts>>, {}, "Register every trade front, fastest first."},
    {"_RegisterSpi", method<wrapped<register_spi>>, {}, "Register the session as the API's callback object."},
    {"_SubscribePrivateTopic", method<wrapped<subscribe_private_topic>>, {}, "Subscribe the private topic."},
    {"_SubscribePublicTopic", method<wrapped<subscribe_public_topic>>, {}, "Subscribe the public topic."},
    {"_Init", method<wrapped<api_init>>, {}, "Start the API: it connects on its own thread."},
    {"_Join", method<wrapped<api_join>>, {}, "Wait until the API's own thread ends."},
    {"_GetTradingDay", method<wrapped<get_trading_day>>, {}, "The trading day as the API gives it."},
    {"_GetFrontInfo", method<wrapped<get_front_info>>, {}, "The front information, or None when the API has none."},
    {"Release", method<wrapped<release>>, {}, "Release the CTP trader API object and end the session's workers."},
};

}  // namespace

extern const methods::Table api_wrapper_methods{kApiWrapperRows};

}  // namespace fxlink::trader
