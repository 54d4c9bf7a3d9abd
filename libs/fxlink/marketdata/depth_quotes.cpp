// Depth quotes: every tick becomes a QuoteRecord; quotes of unsubscribed
// instruments and ticks that repeat the instrument's last accepted quote are
// dropped, the rest is normalised, cached in _Quote and put on quote_queue.
#include "marketdata/depth_quotes.h"

#include <pybind11/pybind11.h>

#include <mutex>

#include "foundation/instance_state.h"
#include "marketdata/md_state.h"
#include "marketdata/quote_record.h"
#include "records/book_levels.h"
#include "records/empty_levels.h"
#include "records/keys/positions.h"

namespace py = pybind11;

namespace fxlink::marketdata {
namespace {

// True when the new quote differs from the cached record in the traded
// volume or in a book level (ask 1-5, then bid 1-5); stops at the first
// difference. Prices count only where the level's volume is unchanged and
// above 0.
bool is_new_tick(const QuoteLayout& layout, QuoteFields& fields, PyObject* cached) {
    auto cached_value = [cached](PyObject* key) -> PyObject* {
        PyObject* v = PyDict_GetItemWithError(cached, key);
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return v;
    };
    if (layout.volume >= 0) {
        PyObject* old = cached_value(keys::Volume);
        if (old == nullptr || differs(fields.at(layout.volume), old)) return true;
    }
    auto level_differs = [&](Py_ssize_t vi, Py_ssize_t pi, PyObject* vkey, PyObject* pkey) {
        if (vi < 0) return false;
        PyObject* volume = fields.at(vi);
        PyObject* old_volume = cached_value(vkey);
        if (old_volume == nullptr || differs(volume, old_volume)) return true;
        if (pi < 0 || !is_positive(volume)) return false;
        PyObject* old_price = cached_value(pkey);
        return old_price == nullptr || differs(fields.at(pi), old_price);
    };
    const records::BookLevelKeys& levels = records::book_level_keys();
    for (size_t n = 0; n < records::kBookLevels; ++n)
        if (level_differs(layout.ask_volume[n], layout.ask_price[n], levels.ask_volume[n], levels.ask_price[n]))
            return true;
    for (size_t n = 0; n < records::kBookLevels; ++n)
        if (level_differs(layout.bid_volume[n], layout.bid_price[n], levels.bid_volume[n], levels.bid_price[n]))
            return true;
    return false;
}

// The accepted, normalised record of one tick, stored in _Quote; nullptr
// when the tick is dropped. Runs under the cache lock.
PyObject* accept(MdState& st, const QuoteLayout& layout, QuoteFields& fields) {
    PyObject* instrument = fields.at(layout.instrument);
    int unsubscribed = PySet_Contains(st.unsubscribed.ptr(), instrument);
    if (unsubscribed < 0) throw py::error_already_set();
    if (unsubscribed) return nullptr;
    PyObject* cached = PyDict_GetItemWithError(st.quote.ptr(), instrument);
    if (cached == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (cached != nullptr && PyDict_Check(cached) && !is_new_tick(layout, fields, cached)) return nullptr;
    fields.fetch_all();
    if (layout.complete) fields.normalise();
    py::object record = py::reinterpret_steal<py::object>(fields.to_record());
    // A structure type without some of the fields: the rules on the record itself.
    if (!layout.complete) records::apply_empty_level_rules(record.ptr());
    if (PyDict_SetItem(st.quote.ptr(), instrument, record.ptr()) < 0) throw py::error_already_set();
    return record.release().ptr();
}

void on_rtn_depth_market_data(MdState& st, methods::Args a) {
    PyObject* data = a[0];
    if (data == Py_None) return;
    const QuoteLayout& layout = layout_of(data);
    if (layout.instrument < 0) return;
    QuoteFields fields(layout, data);
    PyObject* record;
    {
        std::lock_guard<gil::GilMutex> guard(st.cache_mutex);
        record = accept(st, layout, fields);
    }
    if (record == nullptr) return;
    py::object accepted = py::reinterpret_steal<py::object>(record);
    if (st.quote_put.is_none()) return;
    // Consumers change their record; the cached one stays as accepted.
    auto copy = py::reinterpret_steal<py::object>(PyDict_Copy(record));
    if (!copy) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(PyObject_CallOneArg(st.quote_put.ptr(), copy.ptr()));
    copy = py::object();
    if (!result) throw py::error_already_set();
}

constexpr methods::Row kDepthQuoteRows[] = {
    {"OnRtnDepthMarketData",
     md_callback<on_rtn_depth_market_data>,
     {methods::arg("pDepthMarketData")},
     "Depth quote: filter, normalise, cache, deliver."},
};

}  // namespace

extern const methods::Table depth_quote_methods{kDepthQuoteRows};

}  // namespace fxlink::marketdata
