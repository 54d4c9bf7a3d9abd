/*
 * Supplies the ground the fill rules stand on: reading and writing record fields with Python
 * errors turned into C++ exceptions, looking up instruments under data_lock, and collecting what
 * one fill needs. fill_context gathers the position, multiplier and exchange flags before a rule
 * runs. live_fill_books binds the rules to a trading session by filling in callbacks that read the
 * session's state when they are called, not when the books are built.
 */
#include "trader/returns/fill_batch.h"

#include "foundation/held_lock.h"
#include "foundation/values.h"
#include "records/exchange_rules.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "trader/orders/order_codes.h"
#include "trader/positions/detail_index.h"
#include "trader/rates/option_costs.h"
#include "trader/returns/combination_breakup.h"
#include "trader/returns/detail_closes.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

bool exchange_is(PyObject* exchange_id, PyObject* name) { return values::equals(exchange_id, name); }

// An exchange id that is not a str simply does not match; no exception is raised.
bool exchange_is(PyObject* exchange_id, const char* name) {
    return PyUnicode_Check(exchange_id) && PyUnicode_CompareWithASCIIString(exchange_id, name) == 0;
}

}  // namespace

// Compares by value with a linear scan, so an equal instrument held in another Python object is
// dropped and the first one added keeps its place.
void InstrumentSet::add(py::handle instrument) {
    for (const py::object& known : items_)
        if (values::equals(known, instrument)) return;
    items_.push_back(py::reinterpret_borrow<py::object>(instrument));
}

bool is_code(PyObject* value, char c) { return orders::is_code(value, c); }

py::object field(PyObject* record, PyObject* key) { return values::item(record, key); }

void set_field(PyObject* record, PyObject* key, const py::handle& value) {
    if (PyObject_SetItem(record, key, value.ptr()) < 0) throw py::error_already_set();
}

long long count_of(PyObject* record, PyObject* key) {
    py::object value = field(record, key);
    const long long n = PyLong_AsLongLong(value.ptr());
    // -1 is also a valid result, so the error indicator decides whether the conversion failed.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

py::object instrument_record(const FillBooks& books, PyObject* instrument_id) {
    // The lock covers the lookup alone. The returned object owns a reference, so the record stays
    // alive after the lock is released.
    locks::HeldLock lock(books.data_lock);
    return field(books.instruments.ptr(), instrument_id);
}

py::object instrument_record(TraderSession& st, PyObject* instrument_id) {
    DataLock lock(st);
    return field(st.ProductPropertyDict.ptr(), instrument_id);
}

bool is_option_instrument(const FillBooks& books, PyObject* instrument_id) {
    return records::is_option(instrument_record(books, instrument_id).ptr());
}

py::object volume_multiple_of(const FillBooks& books, PyObject* instrument_id) {
    return field(instrument_record(books, instrument_id), keys::VolumeMultiple);
}

FillContext fill_context(const FillBooks& books, PyObject* fill) {
    FillContext c;
    c.fill = py::reinterpret_borrow<py::object>(fill);
    py::object instrument_id = field(fill, keys::InstrumentID);
    c.position = py::handle(books.self).attr("get_position")(py::arg("InstrumentID") = instrument_id);
    c.volume_multiple = volume_multiple_of(books, instrument_id.ptr());
    c.exchange_id = field(fill, keys::ExchangeID);
    PyObject* e = c.exchange_id.ptr();
    c.is_dce = exchange_is(e, keys::DCE) || exchange_is(e, keys::GFEX);
    c.is_czce = exchange_is(e, keys::CZCE);
    c.keeps_today_apart = records::keeps_today_apart(e);
    // The flags overlap: DCE sets is_dce and pass_one, SHFE sets keeps_today_apart and pass_one,
    // CFFEX sets pass_one alone, and CZCE sets is_czce with no pass 1.
    c.pass_one = c.is_dce || c.keeps_today_apart || exchange_is(e, "CFFEX");
    return c;
}

// The callbacks capture `self` and the session as plain pointers without owning them, so the books
// must not outlive either. The rule switches keep their defaults here: a close writes its price
// into SettlementPrice and leaves options' profits untouched.
FillBooks live_fill_books(PyObject* self, TraderSession& st) {
    FillBooks books = books_of_session(self, st);
    TraderSession* session = &st;
    books.trading_day = [session] { return session->TradingDay; };
    books.log = [session](const std::string& text) { fill_log(*session, text); };
    books.option_margin = [self](PyObject* instrument_id, PyObject* price) {
        // A local holds the zero because only its raw pointer is passed on; it has to live until
        // the call returns.
        py::int_ underlying(0);
        return rates::option_margin(self, instrument_id, price, underlying.ptr(), keys::speculation_code, true);
    };
    books.breakup_rates = [self](PyObject* combination, PyObject* leg, bool option) {
        return cached_breakup_rates(self, combination, leg, option);
    };
    books.store_detail = [session](PyObject* key, PyObject* record) {
        positions::store_new_detail(*session, key, record);
    };
    books.open_details = [session](PyObject* instrument_id, std::vector<py::object>& out) {
        positions::DetailReads reads(*session);
        positions::DetailIndex* index = reads.index();
        // Without an index the answer is false and `out` stays empty, which sends the caller to
        // its own walk of the book.
        if (index == nullptr) return false;
        for (const positions::DetailIndex::Candidate& c : index->candidates(instrument_id))
            out.push_back(index->details()[c.at].record);
        return true;
    };
    return books;
}

}  // namespace fxlink::trader::returns
