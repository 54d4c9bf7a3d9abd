/*
 * Both functions pass the request's record to one shared TimeFrequency object; a sender waits
 * first and counts after sending.
 */
#include "trader/session/flow_admission.h"

#include "records/flow_wait.h"

namespace py = pybind11;

namespace fxlink::trader {

void wait_for_admission(TraderSession& st, PyObject* record) {
    records::wait_for_flow(st.TimeFrequency.ptr(), record, &st.stopping);
}

void count_sent_request(TraderSession& st, PyObject* record) {
    st.TimeFrequency.attr("add_reqtime")(py::handle(record));
}

}  // namespace fxlink::trader
