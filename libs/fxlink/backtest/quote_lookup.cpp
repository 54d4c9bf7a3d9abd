/*
 * Answers a request for one instrument's quote from the session cache or, failing that, from the
 * engine's frames. quote_of tries the cached record, then looks for a frame whose first row has
 * the id, makes that row a record with its table figures, stores it and hands it to the quote
 * thread. data_lock guards the cache reads and writes only; it is not held while the frames are
 * searched or the record is built.
 */
#include "backtest/quote_lookup.h"

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "foundation/held_lock.h"
#include "foundation/host.h"
#include "records/instrument_kind.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "records/quote_fields.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// The cached record of `id`, unless the client unsubscribed it.
py::object cached(BacktestSession& st, PyObject* id) {
    locks::HeldLock lock(st.data_lock);
    // An unsubscribed id counts as a miss even when the cache still holds its quote, so quote_of
    // goes on to the frames.
    if (holds(st.UnsubQuote, id)) return py::object();
    PyObject* quote = PyDict_GetItemWithError(st.Quote.ptr(), id);
    if (quote == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // The borrowed dict entry gets its own reference while the lock is still held; a null entry
    // becomes an empty object, which quote_of takes for a miss.
    return py::reinterpret_borrow<py::object>(quote);
}

// The first row, as a map, of the first non-empty engine frame that starts
// with `id`; an empty object when none does.
py::object first_quote_row(BacktestSession& st, PyObject* id) {
    py::object frames = st.backtest.attr("data_dfs");
    for (py::handle frame : frames) {
        // An empty frame has no row 0 to ask for.
        if (frame.attr("is_empty")().cast<bool>()) continue;
        py::object row = frame.attr("row")(0, py::arg("named") = true);
        // Only row 0 is compared, so a frame that has the id further down does not match.
        const int same = PyObject_RichCompareBool(item(row, keys::InstrumentID).ptr(), id, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return row;
    }
    return py::object();
}

// The QuoteRecord of a data row, with its three added keys.
py::dict quote_record(BacktestSession& st, const py::object& row) {
    py::dict quote = host().Quote().attr("update")(row).attr("to_dict")();
    py::object entry = table_entry(st, item(quote, keys::InstrumentID).ptr());
    py::object multiple = item(entry, keys::VolumeMultiple);
    py::object tick = item(entry, keys::PriceTick);
    const long decimals = records::price_decimals(tick.ptr(), records::TickText::AsGiven);
    // A negative count means that the helper has left a Python error set.
    if (decimals < 0) throw py::error_already_set();
    py::object options_type = item(entry, keys::OptionsType);
    PyObject* average =
        records::average_price(item(quote, keys::Volume).ptr(), item(quote, keys::Turnover).ptr(), multiple.ptr());
    if (average == nullptr) throw py::error_already_set();
    py::object average_price = py::reinterpret_steal<py::object>(average);
    set_item(quote, keys::price_decs, py::int_(decimals));
    set_item(quote, keys::ins_class, records::option_class(options_type.ptr()));
    set_item(quote, keys::AveragePrice, average_price);
    return quote;
}

PyObject* quote_lookup_of(BacktestSession& st, Args a) { return quote_of(st, a[0]).release().ptr(); }

constexpr methods::Row kQuoteLookupRows[] = {
    {"get_quote",
     methods::method<quote_lookup_of>,
     {methods::arg("i")},
     "TraderBackTestApi.get_quote(self, i: dict) -> dict\n\n合约行情: 缓存中的行情, 否则取回测数据中该合约的第一行"},
};

}  // namespace

py::object quote_of(BacktestSession& st, PyObject* request) {
    py::object id = item(request, keys::InstrumentID);
    // The condition tests for a held pointer, not for Python truth.
    if (py::object quote = cached(st, id.ptr())) return quote;
    py::object row = first_quote_row(st, id.ptr());
    if (!row) return py::none();
    py::dict quote = quote_record(st, row);
    {
        // This block ends the lock before the put, because the quote thread takes data_lock for
        // its own pass.
        locks::HeldLock lock(st.data_lock);
        if (PyDict_SetItem(st.Quote.ptr(), item(quote, keys::InstrumentID).ptr(), quote.ptr()) < 0)
            throw py::error_already_set();
    }
    if (!st.quote_queue.is_none()) {
        // Counted before the put, as the feeder counts its quotes: the replay
        // waits until the quote thread has finished it too.
        st.quote_items_put.fetch_add(1);
        py::object result =
            py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(st.quote_queue.ptr(), keys::put, quote.ptr()));
        if (!result) {
            // A failed put takes its count back, or the replay would wait for an item that never
            // reached the queue.
            st.quote_items_put.fetch_sub(1);
            throw py::error_already_set();
        }
    }
    // The caller gets the cached dict itself, not a copy, so a later quote pass that updates the
    // entry in place changes this result too.
    return quote;
}

extern const methods::Table quote_lookup_methods{kQuoteLookupRows};

}  // namespace fxlink::backtest
