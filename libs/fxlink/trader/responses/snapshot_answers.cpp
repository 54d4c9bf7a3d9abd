// Answers of the market-snapshot query (OnRspQryDepthMarketData): an answer
// of the query in flight for the instrument asked for becomes a QuoteRecord
// (empty levels NaN, AveragePrice per unit, the session's trading day, today
// as action day, price_decs and ins_class added), is kept in
// _DepthMarketData, handed to the quote processor and, when a caller waits,
// put as its QueryResult; each of them gets its own copy.
#include <pybind11/pybind11.h>

#include <ctime>
#include <string>

#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/deep_copy.h"
#include "records/empty_levels.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/quote_fields.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

// Turnover / Volume (CZCE quotes turnover per unit already), else divided by
// the volume multiple too; NaN without volume or turnover, and when the
// multiple is unknown (instrument not in the table) or 0.
py::object average_price(PyObject* quote, PyObject* instrument) {
    PyObject* volume = field(quote, keys::Volume);
    PyObject* turnover = field(quote, keys::Turnover);
    PyObject* exchange = field_or_null(quote, keys::ExchangeID);
    PyObject* multiple = nullptr;
    if (exchange == nullptr || !values::equals(exchange, keys::CZCE)) {
        multiple = instrument ? field_or_null(instrument, keys::VolumeMultiple) : nullptr;
        if (multiple == nullptr) multiple = Py_None;
    }
    PyObject* average = records::average_price(volume, turnover, multiple);
    if (average == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(average);
}

// Decimals of the price tick written as its shortest round-trip text with a
// whole number keeping ".0" (1.0 gives 1, 0.005 gives 3); an exponent form
// counts its exponent (1e-05 gives 5). 0 for an instrument not in the table.
long tick_decimals(PyObject* instrument, records::TickText form = records::TickText::FloatDigits) {
    PyObject* tick = instrument ? field_or_null(instrument, keys::PriceTick) : nullptr;
    if (tick == nullptr) return 0;
    const long decimals = records::price_decimals(tick, form);
    if (decimals < 0) throw py::error_already_set();
    return decimals;
}

PyObject* class_name_of(PyObject* instrument) {
    if (instrument == nullptr) return keys::FUTURE;
    PyObject* options_type = field_or_null(instrument, keys::OptionsType);
    if (records::is_option_code(options_type)) return records::option_class(options_type);
    PyObject* product_class = field_or_null(instrument, keys::ProductClass);
    if (product_class != nullptr && values::equals(product_class, keys::combination_class)) return keys::COMB;
    return keys::FUTURE;
}

py::object copy_of(PyObject* record) {
    PyObject* copy = records::deep_copy(record);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

bool waits_for_result(PyObject* request) {
    PyObject* no_back = field_or_null(request, keys::no_back);
    if (no_back == nullptr) return true;
    int truth = PyObject_IsTrue(no_back);
    if (truth < 0) throw py::error_already_set();
    return truth == 0;
}

}  // namespace

void on_snapshot_answer(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    if (!carries_record(answer)) return;
    PyObject* request = st.services.own_request(answer.request_id);
    if (request == nullptr) return;
    PyObject* asked = PyDict_Check(request) ? field_or_null(request, keys::InstrumentID) : nullptr;
    PyObject* quote = answer.rsp;
    PyObject* id = field(quote, keys::InstrumentID);
    if (asked == nullptr || !values::equals(id, asked)) return;

    records::apply_empty_level_rules(quote);
    py::object instrument;
    {
        DataLock lock(st);
        PyObject* found = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), id);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        instrument = py::reinterpret_borrow<py::object>(found);
    }
    PyObject* record = instrument ? instrument.ptr() : nullptr;
    values::dict_set(quote, keys::AveragePrice, average_price(quote, record));
    values::dict_set(quote, keys::TradingDay, st.TradingDay);
    values::dict_set(quote, keys::ActionDay, py::str(stamps::local_time("%Y%m%d")));
    values::dict_set(quote, keys::price_decs, py::int_(tick_decimals(record)));
    values::dict_set(quote, keys::ins_class, class_name_of(record));
    PyObject* update_time = field_or_null(quote, keys::UpdateTime);
    if (update_time == nullptr || values::equals(update_time, keys::empty))
        values::dict_set(quote, keys::UpdateTime, py::str(stamps::local_time("%H:%M:%S")));

    {
        DataLock lock(st);
        store_or_merge(st.DepthMarketData.ptr(), id, quote);
    }
    if (!st.quote_queue.is_none() && workers::put(st.quote_queue.ptr(), copy_of(quote).ptr()) < 0)
        throw py::error_already_set();
    if (!PyDict_Check(request) || waits_for_result(request))
        st.services.put_query_result(answer.request_id, copy_of(quote).ptr());
}

// The backtest form: a snapshot of the request it answers gets
// AveragePrice (Turnover / Volume / VolumeMultiple, NaN without either),
// the session's trading day (None before the first quote), today as action
// day, price_decs and ins_class (CALL, PUT or FUTURE), and is stored, one
// object, in _DepthMarketData and _Quote and put on the replay's quote
// channel; no empty-level rules. The last answer is pushed as "quote" and,
// when its request waits for data, handed to that request.
void on_snapshot_answer_backtest(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    if (!carries_record(answer)) return;
    PyObject* quote = answer.rsp;
    PyObject* request = st.services.own_request(answer.request_id);
    PyObject* asked =
        request != nullptr && PyDict_Check(request) ? field_or_null(request, keys::InstrumentID) : nullptr;
    PyObject* id = field(quote, keys::InstrumentID);
    const bool own = asked != nullptr && values::equals(id, asked);
    if (own) {
        py::object instrument;
        {
            DataLock lock(st);
            instrument = py::reinterpret_borrow<py::object>(field(st.ProductPropertyDict.ptr(), id));
        }
        PyObject* multiple = field(instrument.ptr(), keys::VolumeMultiple);
        PyObject* average = records::average_price(field(quote, keys::Volume), field(quote, keys::Turnover), multiple);
        if (average == nullptr) throw py::error_already_set();
        values::dict_set(quote, keys::AveragePrice, py::reinterpret_steal<py::object>(average));
        values::dict_set(quote, keys::TradingDay, st.TradingDay ? py::handle(st.TradingDay) : py::handle(Py_None));
        values::dict_set(quote, keys::ActionDay, py::str(stamps::local_time("%Y%m%d")));
        values::dict_set(quote, keys::price_decs,
                         py::int_(tick_decimals(instrument.ptr(), records::TickText::AsGiven)));
        PyObject* options_type = field_or_null(instrument.ptr(), keys::OptionsType);
        values::dict_set(quote, keys::ins_class,
                         records::is_option_code(options_type) ? records::option_class(options_type) : keys::FUTURE);
        PyObject* update_time = field_or_null(quote, keys::UpdateTime);
        if (update_time == nullptr || values::equals(update_time, keys::empty))
            values::dict_set(quote, keys::UpdateTime, py::str(stamps::local_time("%H:%M:%S")));
        {
            DataLock lock(st);
            store_or_merge(st.DepthMarketData.ptr(), id, quote);
            store_or_merge(st.Quote.ptr(), id, quote);
        }
        if (!st.quote_queue.is_none() && workers::put(st.quote_queue.ptr(), quote) < 0) throw py::error_already_set();
    }
    if (!answer.is_last) return;
    push(st, keys::quote, quote);
    if (request != nullptr && PyDict_Check(request) && waits_for_result(request))
        st.services.put_query_result(answer.request_id, quote);
}

}  // namespace fxlink::trader::responses
