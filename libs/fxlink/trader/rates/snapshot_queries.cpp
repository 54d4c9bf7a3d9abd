/*
 * Fetches quotes and the funds account, either from the live quote book or by a blocking request.
 * The query function serves both request kinds, with a constant QueryPath giving the kind, the
 * wait limit and the log texts. The quote getter tries the book first under data_lock and falls
 * back to a query once the lock is released; the other two getters query on every call. A query
 * that brings no result is logged and returns None.
 */
#include "trader/rates/snapshot_queries.h"

#include <string>

#include "foundation/class_registry.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

struct QueryPath {
    PyObject* const* request_kind;
    // A function, so the limit is worked out for the session at the time of each call.
    double (*wait_seconds)(PyObject* self);
    const char* lead_unanswered;  // outcome none
    const char* lead_failed;      // no result within the limit, or anything else failed
};

const QueryPath kSnapshot{&keys::ReqQryDepthMarketData, quote_result_wait_seconds,
                          " -查询合约行情快照超时或其他错误,参数:", " -查询合约行情快照超时,参数:"};
const QueryPath kAccount{&keys::ReqQryTradingAccount, result_wait_seconds,
                         " -查询资金账户超时或其他错误,参数:", " -查询资金账户超时,参数:"};

void log_path_line(TraderSession& st, const char* lead, PyObject* i) {
    session_log(st, stamps::long_form() + lead + dailylog::shown(i) + "请检查网络\n");
}

// The caller's dict becomes the RequestRecord (wait_return set, the request's
// keys added). A failure of the request builder reaches the caller.
py::object query(PyObject* self, const QueryPath& path, PyObject* i) {
    TraderSession& st = required_session_of(self);
    // Built outside the try, so its errors are raised and not logged as a timeout.
    results::BlockingRequest request(st, *path.request_kind, i);
    try {
        if (!request.outcome()) {
            log_path_line(st, path.lead_unanswered, i);
            return py::none();
        }
        py::object data = request.query_result(path.wait_seconds(self));
        if (data) {
            // A shallow copy, so adding or replacing keys in the returned dict does not alter the
            // stored result. Data that is no dict makes PyDict_Copy fail, which ends in the log
            // line and None.
            PyObject* copy = PyDict_Copy(data.ptr());
            if (copy == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(copy);
        }
    } catch (py::error_already_set& e) {
        // Lets KeyboardInterrupt and SystemExit through; other errors fall to the line below,
        // which the timeout also reaches.
        if (!e.matches(PyExc_Exception)) throw;
    }
    log_path_line(st, path.lead_failed, i);
    return py::none();
}

bool contains(PyObject* container, PyObject* key) {
    int rc = PySequence_Contains(container, key);
    if (rc < 0) throw py::error_already_set();
    return rc == 1;
}

}  // namespace

// Calls read at most once and while data_lock is held, so read must be short and must not start a
// blocking query. False means that read was not called.
bool read_book_quote(TraderSession& st, PyObject* instrument_id, const std::function<void(PyObject*)>& read) {
    DataLock lock(st);
    py::object book = st.Quote;
    PyObject* found = PyDict_Check(book.ptr()) ? PyDict_GetItemWithError(book.ptr(), instrument_id) : nullptr;
    // A null result stands for both a missing key and a failed lookup; only the error indicator
    // tells them apart.
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found == nullptr) return false;
    // The lookup lends its reference; this one keeps the entry alive through the membership test
    // and read.
    py::object held = py::reinterpret_borrow<py::object>(found);
    py::object unsubscribed = st.UnsubQuote;
    // An entry can remain in the book after its instrument was unsubscribed, and such a quote does
    // not count as live.
    if (contains(unsubscribed.ptr(), instrument_id)) return false;
    read(held.ptr());
    return true;
}

py::object quote(PyObject* self, PyObject* i) {
    TraderSession& st = required_session_of(self);
    py::object instrument = required(i, keys::InstrumentID);
    py::object copy;
    // A copy: the quote processor goes on changing the book's entry.
    if (read_book_quote(st, instrument.ptr(), [&copy](PyObject* held) {
            // A failed copy raises through read_book_quote to the caller and does not fall back to
            // a query.
            PyObject* made = records::deep_copy(held);
            if (made == nullptr) throw py::error_already_set();
            copy = py::reinterpret_steal<py::object>(made);
        }))
        return copy;
    // Reached only after read_book_quote has returned and given up its lock, so the wait does not
    // hold it.
    return query(self, kSnapshot, i);
}

// Goes to the broker even when the book has a live quote.
py::object market_data(PyObject* self, PyObject* i) { return query(self, kSnapshot, i); }

py::object account_ctp(PyObject* self, PyObject* i) { return query(self, kAccount, i); }

namespace {

py::object quote_of(PyObject* self, methods::Args a) { return quote(self, a[0]); }
py::object market_data_of(PyObject* self, methods::Args a) { return market_data(self, a[0]); }
py::object account_ctp_of(PyObject* self, methods::Args a) { return account_ctp(self, a[0]); }

// Each getter takes one dict, which the request builder adds to when a query is made.
constexpr methods::Row kSnapshotQueryRows[] = {
    {"get_quote",
     methods::method<quote_of>,
     {methods::arg("i")},
     "The instrument's live quote, else a market snapshot by a blocking query."},
    {"get_market_data",
     methods::method<market_data_of>,
     {methods::arg("i")},
     "A market snapshot of the instrument by a blocking query."},
    {"get_account_ctp",
     methods::method<account_ctp_of>,
     {methods::arg("i")},
     "The funds account as CTP answers it, by a blocking query."},
};

}  // namespace

extern const methods::Table snapshot_query_methods{kSnapshotQueryRows};

}  // namespace fxlink::trader::rates
