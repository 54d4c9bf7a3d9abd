/*
 * Sends one combination action, waits for its outcome and turns that into True or None. The call
 * marks the request dict as one to wait for, tries the filling on a throwaway structure, asks for
 * the margin rates of the legs and then makes the blocking request. That order must stay: refused
 * input raises before a query goes out, and the rate queries are over before the wait begins. A
 * counter in the session stays raised from just before the request is made until the call ends.
 */
#include "trader/combinations/comb_action_insert.h"

#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_kinds.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

// Runs the request builder's filling of ReqCombActionInsert on a structure
// that is thrown away: input it refuses raises here, before anything is
// fetched or sent.
void check_fits(TraderSession& st, PyObject* i) {
    const int index = find_request_kind(keys::ReqCombActionInsert);
    py::object structure = new_structure(static_cast<std::size_t>(index));
    RequestContext context{st, i, structure.ptr()};
    request_kinds()[index].fill(context);
}

// The rates returned are dropped. A leg that has no record in the instrument table is skipped, and
// so is an option.
void fetch_leg_rates(PyObject* self, TraderSession& st, PyObject* i) {
    py::object combination = required(i, keys::InstrumentID);
    for (const py::object& leg : records::leg_list(combination.ptr())) {
        py::object record;
        {
            // The lock covers the lookup alone. The strong reference taken under it keeps the
            // record alive afterwards, and the blocking rate query below runs with the lock
            // released.
            DataLock lock(st);
            PyObject* found = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), leg.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (found != nullptr) record = py::reinterpret_borrow<py::object>(found);
        }
        if (record && !records::is_option(record.ptr())) rates::symbol_margin_rates(self, leg.ptr(), true);
    }
}

// Counts the call among those waiting for their outcome while it lives.
class Waiting {
public:
    explicit Waiting(TraderSession& st) : st_(st) { st_.comb_actions_waiting.fetch_add(1); }
    // Runs on an exception too, so a failed call does not leave the counter raised.
    ~Waiting() { st_.comb_actions_waiting.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    TraderSession& st_;
};

void log_failure(TraderSession& st, const char* lead, PyObject* i) {
    session_log(st, stamps::long_form() + lead + dailylog::shown(i) + "\n");
}

py::object insert_comb_action(py::handle self, py::handle i) {
    TraderSession* st = session_of(self.ptr());
    if (st == nullptr) throw py::error_already_set();
    set_key(i.ptr(), keys::wait_return, Py_True);
    check_fits(*st, i.ptr());
    fetch_leg_rates(self.ptr(), *st, i.ptr());

    // Declared before the request and therefore destroyed after it.
    Waiting waiting(*st);
    // Built outside the try, so an error raised while making the request reaches the caller and is
    // not logged as a timeout.
    results::BlockingRequest request(*st, keys::ReqCombActionInsert, i.ptr());
    try {
        if (request.outcome()) return py::bool_(true);
        log_failure(*st, " -申请组合错误,请检查网络或参数,参数", i.ptr());
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception and pass through to the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(*st, " -申请组合超时,请检查网络,参数", i.ptr());
    }
    return py::none();
}

}  // namespace

namespace {

py::object insert_comb_action_of(PyObject* self, methods::Args a) { return insert_comb_action(self, a[0]); }

constexpr methods::Row kCombActionInsertRows[] = {
    {"insert_comb_action",
     methods::method<insert_comb_action_of>,
     {methods::arg("i")},
     "insert_comb_action(i): apply for a combination action ({InstrumentID, ExchangeID, Volume, Direction "
     "\"Buy\"/\"Sell\", CombDirection \"Comb\"/\"UnComb\", HedgeFlag}); True once the exchange accepts it, "
     "None otherwise."},
};

}  // namespace

extern const methods::Table comb_action_insert_methods{kCombActionInsertRows};

}  // namespace fxlink::trader::combinations
