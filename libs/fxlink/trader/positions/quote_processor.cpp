#include "trader/positions/quote_processor.h"

#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/error_boundary.h"
#include "foundation/owned.h"
#include "foundation/stop_sentinel.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/book_levels.h"
#include "records/combination_ids.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/quote_completion.h"
#include "trader/positions/quote_marking.h"
#include "trader/positions/quoted_combinations.h"
#include "trader/session/answer_routing.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

constexpr double kAccountRequeryInterval = 10.0;

// The thread's own state. It lives across the channel's waits, where the
// GIL is released: the Python objects the index holds are touched only
// while a quote is handled, and released when the processor returns.
struct ProcessorState {
    double last_requery = 0.0;
    std::unordered_set<std::string> dropped_logged;  // ids of uncompletable quotes already logged
    QuotedCombinations combinations;
};

// Python's ==, with no identity shortcut.
bool equal_values(PyObject* a, PyObject* b) { return num::equal(a, b); }

// The quote repeats the stored one: the same Volume, and on every level the
// same volume and, where that volume is not 0, the same price.
bool is_duplicate(PyObject* quote, PyObject* stored) {
    static PyObject* zero = PyLong_FromLong(0);
    if (!equal_values(required(quote, keys::Volume).ptr(), required(stored, keys::Volume).ptr())) return false;
    const records::BookLevelKeys& k = records::book_level_keys();
    auto level_same = [&](PyObject* volume_key, PyObject* price_key) {
        py::object volume = required(quote, volume_key);
        if (!equal_values(volume.ptr(), required(stored, volume_key).ptr())) return false;
        if (equal_values(volume.ptr(), zero)) return true;
        return equal_values(required(quote, price_key).ptr(), required(stored, price_key).ptr());
    };
    for (std::size_t n = 0; n < records::kBookLevels; ++n)
        if (!level_same(k.ask_volume[n], k.ask_price[n])) return false;
    for (std::size_t n = 0; n < records::kBookLevels; ++n)
        if (!level_same(k.bid_volume[n], k.bid_price[n])) return false;
    return true;
}

// True when `instrument_id` is one leg of the combination and the other leg
// has a quote in _Quote.
bool leg_with_quoted_other(TraderSession& st, const QuotedCombination& combination, PyObject* instrument_id) {
    PyObject* other = nullptr;
    if (values::equals(combination.leg1, py::handle(instrument_id)))
        other = combination.leg2.ptr();
    else if (values::equals(combination.leg2, py::handle(instrument_id)))
        other = combination.leg1.ptr();
    if (other == nullptr) return false;
    const int quoted = PyDict_Contains(st.Quote.ptr(), other);
    if (quoted < 0) throw py::error_already_set();
    return quoted == 1;
}

// The combination entries of _Quote that the quote of `instrument_id`
// concerns, in the order of _Quote; with `refresh` their last prices are set
// from the legs' entries first. Call with data_lock held.
std::vector<py::object> combinations_of_leg(TraderSession& st, QuotedCombinations& combinations,
                                            PyObject* instrument_id, bool refresh) {
    std::vector<py::object> entries;
    for (const QuotedCombination& combination : combinations.of(st.Quote.ptr())) {
        if (!leg_with_quoted_other(st, combination, instrument_id)) continue;
        py::object entry = entry_of(st.Quote.ptr(), combination.id.ptr());
        if (!entry) continue;
        if (refresh) {
            py::object leg1 = entry_of(st.Quote.ptr(), combination.leg1.ptr());
            py::object leg2 = entry_of(st.Quote.ptr(), combination.leg2.ptr());
            py::object last = combination_last_price(leg1.ptr(), leg2.ptr());
            if (PyDict_SetItem(entry.ptr(), keys::LastPrice, last.ptr()) < 0) throw py::error_already_set();
        }
        entries.push_back(entry);
    }
    return entries;
}

void push_quote(TraderSession& st, PyObject* quote) { push_copy(st, keys::quote, quote); }

py::dict copy_of(PyObject* record) {
    PyObject* copy = PyDict_Copy(record);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

void log_uncompletable(TraderSession& st, ProcessorState& state, PyObject* instrument_id) {
    const std::string id = values::text_of(instrument_id);
    if (!state.dropped_logged.insert(id).second) return;
    session_log(st, stamps::long_form() +
                        " -行情丢弃,合约(或组合的第一条腿)不在合约表中或组合合约不能拆分为两条腿:" + id + "\n");
}

void requery_account(PyObject* self, TraderSession& st, ProcessorState& state) {
    double interval;
    {
        py::object setting = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, keys::_account_requery_interval));
        if (!setting) throw py::error_already_set();
        interval = PyFloat_AsDouble(setting.ptr());
    }
    if (interval == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const double now = stamps::epoch_seconds();
    if (now - state.last_requery <= interval) return;
    state.last_requery = now;
    send_unattended_query(st, keys::ReqQryTradingAccount);
}

// One item taken while running (not the StopSentinel).
void handle_quote(PyObject* self, TraderSession& st, ProcessorState& state, PyObject* item) {
    if (!st.is_login.load()) return;  // logged out after a disconnection: dropped
    py::object instrument_id = required(item, keys::InstrumentID);
    PyObject* id = instrument_id.ptr();
    const bool combination = records::is_combination_id(id);
    py::dict quote;
    {
        DataLock lock(st);
        const int unsubscribed = PySequence_Contains(st.UnsubQuote.ptr(), id);
        if (unsubscribed < 0) throw py::error_already_set();
        if (unsubscribed == 1) return;
        py::object stored = entry_of(st.Quote.ptr(), id);
        if (stored && is_duplicate(item, stored.ptr())) return;
        quote = copy_of(item);
        std::optional<py::object> multiple = complete_quote(st, quote.ptr(), id);
        if (!multiple) {
            log_uncompletable(st, state, id);
            return;
        }
        if (stored) {
            if (PyDict_Update(stored.ptr(), quote.ptr()) < 0) throw py::error_already_set();
        } else if (PyDict_SetItem(st.Quote.ptr(), id, quote.ptr()) < 0) {
            throw py::error_already_set();
        }
        if (!combination) combinations_of_leg(st, state.combinations, id, true);
        mark_to_quote(st, *st.marking_details, quote.ptr(), multiple->ptr());
    }
    push_quote(st, quote.ptr());

    // The combination quotes a leg's quote concerns: none to select while
    // _Quote has no combination, which needs no wait for data_lock.
    std::vector<py::dict> refreshed;
    if (!combination && !state.combinations.known_none(st.Quote.ptr())) {
        DataLock lock(st);
        for (const py::object& entry : combinations_of_leg(st, state.combinations, id, false))
            refreshed.push_back(copy_of(entry.ptr()));
    }
    for (const py::dict& entry : refreshed) push_quote(st, entry.ptr());

    PyObject* channels = st.MarketDataqueue.ptr();
    const Py_ssize_t count = PyObject_Length(channels);
    if (count < 0) throw py::error_already_set();
    if (count > 0) {
        py::dict copy = copy_of(quote.ptr());
        for (py::handle channel : py::reinterpret_borrow<py::iterable>(channels))
            if (workers::put(channel.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    }
    requery_account(self, st, state);
}

PyObject* new_quote(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        PyObject* channel = st->quote_queue.ptr();
        ProcessorState state;

        // Until the first login: quotes wait here in arrival order.
        std::deque<Owned> held;
        while (!st->is_login.load()) {
            if (st->shut_down.load()) Py_RETURN_NONE;
            PyObject* taken = workers::take_within(channel, workers::kStopPoll);
            if (taken == nullptr) {
                if (PyErr_Occurred()) return nullptr;
                continue;
            }
            Owned item = Owned::steal(taken);
            if (is_stop_sentinel(taken)) Py_RETURN_NONE;
            held.push_back(std::move(item));
        }
        state.last_requery = stamps::epoch_seconds();
        while (!held.empty()) {
            Owned item = std::move(held.front());
            held.pop_front();
            const bool ok = boundary::run([&] { handle_quote(self, *st, state, item.get()); });
            item.reset();
            if (!ok) return nullptr;
        }
        // quote_queue is the client's: no StopSentinel of the session's goes there, the stop ends the loop.
        return workers::run_until(
            channel, [st] { return st->stopping.load(); },
            [&](PyObject* item) { handle_quote(self, *st, state, item); });
    });
}

constexpr methods::Row kQuoteProcessorRows[] = {
    {"_NewQuote",
     methods::method<new_quote>,
     {},
     "Quote processor: completes, keeps, marks and hands on every quote of _quote_queue."},
};

}  // namespace

extern const methods::Table quote_processor_methods{kQuoteProcessorRows};

void install_quote_processor_attributes(py::handle cls) {
    if (PyObject_SetAttr(cls.ptr(), keys::_account_requery_interval, py::float_(kAccountRequeryInterval).ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace fxlink::trader::positions
