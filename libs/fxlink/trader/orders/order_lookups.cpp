/*
 * Selects orders and trades from the session's dict books and hands out deep copies, so callers
 * can change the results without touching the books. Filter words are resolved once per call into
 * a small struct, and a single pass over the book then tests each record and copies those that
 * pass. The order of a trade is found through the index where that can answer, else by a walk. The
 * public functions take the lock themselves, and the nested calls rely on it being re-entrant.
 */
#include "trader/orders/order_lookups.h"

#include "foundation/held_lock.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "trader/orders/order_codes.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

using responses::field_or_null;

// A filter argument that is absent, None or empty (tests false) is off.
bool filter_off(PyObject* value) { return value == nullptr || value == Py_None || !values::truthy(value); }

// A field equal to a filter value; a record without the field never is.
bool field_equals(PyObject* record, PyObject* key, PyObject* value) {
    // The null test keeps a missing field apart from a field that holds None, and values::equals
    // from getting a null pointer.
    PyObject* field = field_or_null(record, key);
    return field != nullptr && values::equals(field, value);
}

bool is_word(PyObject* value, const char* word) {
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, word) == 0;
}

// Which of a filter's two words an argument is.
enum class Word { Off, First, Second, Other };

// Off is tested first: an empty word would otherwise end as Other, which selects nothing instead
// of everything.
Word word_of(PyObject* value, const char* first, const char* second) {
    if (filter_off(value)) return Word::Off;
    if (is_word(value, first)) return Word::First;
    if (is_word(value, second)) return Word::Second;
    return Word::Other;
}

// An OrderFilter with its words resolved once per call.
struct ResolvedFilter {
    // Borrowed pointers: the struct must not outlive the arguments of the call it was built from.
    PyObject* instrument_id;  // nullptr when off
    Word status, offset, direction;
    PyObject* memo;  // nullptr when off

    explicit ResolvedFilter(const OrderFilter& f)
        : instrument_id(filter_off(f.instrument_id) ? nullptr : f.instrument_id),
          status(word_of(f.status, "Alive", "Finished")),
          offset(word_of(f.offset, "Open", "Close")),
          direction(word_of(f.direction, "Buy", "Sell")),
          memo(filter_off(f.memo) ? nullptr : f.memo) {}

    // A word such as "alive" in lower case resolves to Other, and the caller then returns an empty
    // list without walking the book.
    bool selects_nothing() const { return status == Word::Other || offset == Word::Other || direction == Word::Other; }

    bool passes(PyObject* order) const {
        if (instrument_id != nullptr && !field_equals(order, keys::InstrumentID, instrument_id)) return false;
        if (status != Word::Off) {
            PyObject* code = field_or_null(order, keys::OrderStatus);
            // A record without a status gives a null code, which is in neither group, so it fails
            // both words.
            if (!(status == Word::First ? is_alive_status(code) : is_finished_status(code))) return false;
        }
        if (offset != Word::Off) {
            PyObject* flag = field_or_null(order, keys::CombOffsetFlag);
            // The null test is needed for "Close": is_code is false for a missing flag, which
            // would count as not open. With a flag of "3", "Open" compares false with true and
            // rejects, while "Close" compares false with false and passes.
            if (flag == nullptr || is_code(flag, '0') != (offset == Word::First)) return false;
        }
        if (direction != Word::Off &&
            !is_code(field_or_null(order, keys::Direction), direction == Word::First ? '0' : '1'))
            return false;
        return memo == nullptr || field_equals(order, keys::OrderMemo, memo);
    }
};

void append_copy(py::list& out, PyObject* record) {
    PyObject* copy = records::deep_copy(record);
    if (copy == nullptr) throw py::error_already_set();
    // PyList_Append takes its own reference, so the one from deep_copy is released on both the
    // failing and the normal path.
    if (PyList_Append(out.ptr(), copy) < 0) {
        Py_DECREF(copy);
        throw py::error_already_set();
    }
    Py_DECREF(copy);
}

// Copies of the book's records for which keep(record) holds, in book order.
template <class Keep>
py::list copies_of(PyObject* book, Keep&& keep) {
    py::list out;
    // The comparisons inside keep can run Python code that changes the book, so the walk goes
    // through the held-walk helper and not a bare dict iteration.
    for (py::handle held : walks::dict_values(book)) {
        PyObject* record = held.ptr();
        if (keep(record)) append_copy(out, record);
    }
    return out;
}

// The caller must hold the data lock; id_order uses this form because it has already taken it.
py::list symbol_orders_locked(PyObject* orders, const OrderFilter& filter) {
    const ResolvedFilter resolved(filter);
    if (resolved.selects_nothing()) return py::list();
    return copies_of(orders, [&](PyObject* order) { return resolved.passes(order); });
}

}  // namespace

// The values follow the field order of LookupBooks, and writers_only keeps its default of false.
// The index is a plain pointer still owned by the session, so the result must not outlive the
// session.
LookupBooks lookup_books(TraderSession& st) { return {st.data_lock, st.OrderDict, st.TradeDict, st.order_index.get()}; }

py::list symbol_orders(const LookupBooks& books, const OrderFilter& filter) {
    locks::HeldLock lock(books.data_lock);
    return symbol_orders_locked(books.orders.ptr(), filter);
}

py::list symbol_orders(TraderSession& st, const OrderFilter& filter) { return symbol_orders(lookup_books(st), filter); }

py::list symbol_trades(const LookupBooks& books, PyObject* instrument_id) {
    locks::HeldLock lock(books.data_lock);
    // Decided once before the walk, so an empty id copies each trade without reading its
    // instrument.
    const bool all = filter_off(instrument_id);
    return copies_of(books.trades.ptr(),
                     [&](PyObject* trade) { return all || field_equals(trade, keys::InstrumentID, instrument_id); });
}

py::object id_order(TraderSession& st, PyObject* instrument_id, PyObject* order_id, PyObject* memo) {
    DataLock lock(st);
    PyObject* book = st.OrderDict.ptr();
    // The lookup by key comes first and ignores instrument and memo: a known order_id returns its
    // record as a dict even if the instrument differs. An unhashable id raises here.
    const int known = PyDict_Contains(book, order_id);
    if (known < 0) throw py::error_already_set();
    if (known) {
        PyObject* copy = records::deep_copy(PyDict_GetItemWithError(book, order_id));
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(copy);
    }
    // The id is not a key of the book, so the records' own order_id fields are searched. The
    // answer is a list, empty when nothing matches, and the instrument and memo again play no
    // part.
    if (!filter_off(order_id))
        return copies_of(book, [&](PyObject* order) { return field_equals(order, keys::order_id, order_id); });
    // The status, offset and direction stay null and therefore off. With an empty instrument and
    // memo too, the list holds copies of the whole book.
    OrderFilter filter;
    filter.instrument_id = instrument_id;
    filter.memo = memo;
    return symbol_orders_locked(book, filter);
}

py::dict order_of_trade(const LookupBooks& books, PyObject* trade_id) {
    locks::HeldLock lock(books.data_lock);
    PyObject* trades = books.trades.ptr();
    if (PyDict_GET_SIZE(trades) == 0) return py::dict();
    PyObject* trade = PyDict_GetItemWithError(trades, trade_id);
    if (trade == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::dict();
    }
    // Keeps the borrowed trade alive while the order is searched, since comparisons there can run
    // Python code. The call below takes the lock a second time on the same thread.
    py::object held = py::reinterpret_borrow<py::object>(trade);
    return order_of_trade_record(books, trade);
}

py::dict order_of_trade_record(const LookupBooks& books, PyObject* trade) {
    locks::HeldLock lock(books.data_lock);
    PyObject* orders = books.orders.ptr();
    if (PyDict_GET_SIZE(orders) == 0) return py::dict();
    PyObject* exchange = field_or_null(trade, keys::ExchangeID);
    PyObject* order_sys_id = field_or_null(trade, keys::OrderSysID);
    // A trade without either field cannot be matched, so it gets the empty dict and not the first
    // order that happens to fit.
    if (exchange == nullptr || order_sys_id == nullptr) return py::dict();
    py::object hold_exchange = py::reinterpret_borrow<py::object>(exchange);
    py::object hold_sys_id = py::reinterpret_borrow<py::object>(order_sys_id);
    PyObject* found = nullptr;
    // A true return means the index could answer, so a null found is final and gives an empty
    // dict. Without an index, or when it returns false, the walk below decides.
    if (books.index != nullptr &&
        books.index->first_of_system_id(orders, exchange, order_sys_id, found, books.writers_only)) {
        if (found == nullptr) return py::dict();
        PyObject* copy = records::deep_copy(found);
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    // Both fields must match: where two exchanges use the same system id, the order of the trade's
    // own exchange is taken. The first match in book order ends the walk.
    for (py::handle held : walks::dict_values(orders)) {
        PyObject* order = held.ptr();
        // The system id first: it tells the orders apart, the exchange rarely.
        if (!field_equals(order, keys::OrderSysID, order_sys_id) || !field_equals(order, keys::ExchangeID, exchange))
            continue;
        PyObject* copy = records::deep_copy(order);
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    return py::dict();
}

// The flag only affects how the index is read; the walk over the book does not look at it.
py::dict order_of_trade_record(TraderSession& st, PyObject* trade, bool writers_only) {
    LookupBooks books = lookup_books(st);
    books.writers_only = writers_only;
    return order_of_trade_record(books, trade);
}

namespace {

PyObject* symbol_orders_of(TraderSession& st, methods::Args a) {
    // Filled by position, so the arguments must stay in the field order of OrderFilter:
    // instrument, status, offset, direction, memo.
    OrderFilter filter{a[0], a[1], a[2], a[3], a[4]};
    return symbol_orders(st, filter).release().ptr();
}

PyObject* symbol_trades_of(TraderSession& st, methods::Args a) {
    return symbol_trades(lookup_books(st), a[0]).release().ptr();
}

PyObject* id_order_of(TraderSession& st, methods::Args a) { return id_order(st, a[0], a[1], a[2]).release().ptr(); }

PyObject* order_of_trade_of(TraderSession& st, methods::Args a) {
    return order_of_trade(lookup_books(st), a[0]).release().ptr();
}

using methods::arg;
using methods::method;
using methods::opt;

// Each row's argument order is the index order its wrapper reads. The optional arguments default
// to "", which switches the filter off, so get_symbol_order without arguments copies all orders.
constexpr methods::Row kOrderLookupRows[] = {
    {"get_symbol_order",
     method<symbol_orders_of>,
     {opt("InstrumentID", ""), opt("OrderStatus", ""), opt("CombOffsetFlag", ""), opt("Direction", ""),
      opt("OrderMemo", "")},
     "Copies of the orders that pass every non-empty filter: instrument, \"Alive\"/\"Finished\", "
     "\"Open\"/\"Close\", \"Buy\"/\"Sell\", memo."},
    {"get_symbol_trade",
     method<symbol_trades_of>,
     {opt("InstrumentID", "")},
     "Copies of the trades of an instrument (all trades for an empty id)."},
    {"get_id_order",
     method<id_order_of>,
     {arg("InstrumentID"), arg("order_id"), opt("OrderMemo", "")},
     "A copy of the order filed under order_id; else a list of the orders of the instrument and memo."},
    {"get_order_of_trade",
     method<order_of_trade_of>,
     {arg("trade_id")},
     "A copy of the order of a trade, or {} while the trade or its order is unknown."},
};

}  // namespace

// A const object at namespace scope is local to its source file unless declared extern, and other
// files reach this table through the header.
extern const methods::Table order_lookup_methods{kOrderLookupRows};

}  // namespace fxlink::trader::orders
