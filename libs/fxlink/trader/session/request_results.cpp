#include "trader/session/request_results.h"

#include "trader/session/channel_calls.h"

namespace py = pybind11;

namespace fxlink::trader {

void put_query_result(TraderSession& st, PyObject* /*request_id*/, PyObject* data) {
    if (channel_put(st.ReturnData.ptr(), data) < 0) throw py::error_already_set();
}

}  // namespace fxlink::trader
