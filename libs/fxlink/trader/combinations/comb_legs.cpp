/*
 * Asks which combinations contain a leg and answers from the session's index, not from the reply
 * itself. The request blocks until its outcome is known; after a good one the leg's entry in
 * CombLegIndex is copied into a new set. A bad outcome and a failed wait both give None, each with
 * its own log line.
 */
#include "trader/combinations/comb_legs.h"

#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "records/keys/calls.h"
#include "records/keys/combinations.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

const char* const kFailed = " -查询组合腿信息失败,参数:";

// The combinations the leg's answers named, as a new set, copied under
// data_lock (the response processor inserts under it).
py::set combinations_of(TraderSession& st, PyObject* leg) {
    DataLock lock(st);
    // A leg without an entry leaves this null, and PySet_New(nullptr) makes an empty set, so the
    // caller gets a set in that case too.
    PyObject* named = PyDict_GetItemWithError(st.CombLegIndex.ptr(), leg);
    if (named == nullptr && PyErr_Occurred()) throw py::error_already_set();
    PyObject* set = PySet_New(named);
    if (set == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::set>(set);
}

}  // namespace

py::object query_comb_legs(TraderSession& st, PyObject* i) {
    // Stands outside the try: an error from building the request goes to the caller, while one
    // raised during the wait is logged below.
    results::BlockingRequest request(st, keys::ReqQryCombLeg, i);
    try {
        if (!request.outcome()) {
            session_log(st, stamps::long_form() + kFailed + dailylog::shown(i) + "\n", false);
            return py::none();
        }
        return combinations_of(st, required(i, keys::LegInstrumentID).ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    session_log(st, stamps::long_form() + kFailed + dailylog::shown(i) + "请检查网络\n");
    return py::none();
}

namespace {

PyObject* comb_legs_of(TraderSession& st, methods::Args a) {
    return py::object(query_comb_legs(st, a[0])).release().ptr();
}

constexpr methods::Row kCombLegRows[] = {
    {"qry_comb_leg",
     methods::method<comb_legs_of>,
     {methods::arg("i")},
     "qry_comb_leg(i): the set of combination ids that contain the leg i['LegInstrumentID'] (a blocking "
     "ReqQryCombLeg query); None when the query fails or finds none."},
};

}  // namespace

extern const methods::Table comb_leg_methods{kCombLegRows};

}  // namespace fxlink::trader::combinations
