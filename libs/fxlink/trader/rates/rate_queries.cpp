/*
 * Answers the four rate getters through one routine, get_rates, which a constant Member adapts to
 * a rate group, a request kind and log texts. It forms a default result, returns the cached group
 * if the instrument's record has the marker key, and otherwise sends a blocking request when
 * allowed. An answer is laid over the defaults and kept in the record if nobody else has put it
 * there. The record in ProductPropertyDict is the shared state, and data_lock is held only for
 * short tests, reads and merges, not during the wait.
 */
#include "trader/rates/rate_queries.h"

#include <string>

#include "foundation/class_registry.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/rates.h"
#include "records/rate_records.h"
#include "trader/rates/rate_groups.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

// One getter of the family: its group, the request kind it queries, how its
// default result is formed and its two log texts.
struct Member {
    RateGroup group;
    // The address of the key variable rather than the key itself: it is followed only when a
    // request is made, so these constants do not depend on the key object existing when they are
    // set up.
    PyObject* const* request_kind;
    const char* lead;
    const char* closing_unanswered;  // outcome none (step-6 text)
    const char* closing_failed;      // the result did not come (step-8 text)
};

const Member kSymbolMargin{RateGroup::Margin, &keys::ReqQryInstrumentMarginRate, " -查询合约",
                           "保证金率超时或其他错误,请检查网络\n", "保证金率超时,请检查网络\n"};
const Member kSymbolCommission{RateGroup::Commission, &keys::ReqQryInstrumentCommissionRate, " -查询合约",
                               "手续费率超时或其他错误,请检查网络\n", "手续费率超时,请检查网络\n"};
const Member kOptionMargin{RateGroup::OptionCost, &keys::ReqQryOptionInstrTradeCost, " -查询期权",
                           "保证金超时或其他错误,请检查网络\n", "保证金超时,请检查网络\n"};
const Member kOptionCommission{RateGroup::OptionCommission, &keys::ReqQryOptionInstrCommRate, " -查询期权",
                               "手续费超时或其他错误,请检查网络\n", "手续费超时,请检查网络\n"};

// _ProductPropertyDict[instrument_id]: KeyError when the table lacks it.
py::object instrument_record(TraderSession& st, PyObject* instrument_id) {
    // Holds its own reference to the table for the length of the lookup.
    py::object table = st.ProductPropertyDict;
    PyObject* record = PyObject_GetItem(table.ptr(), instrument_id);
    if (record == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(record);
}

// The option form of MarginRates: the costs, then the six MarginRates keys as 0.
py::dict with_zero_ratios(py::dict costs) {
    // Writes into the dict it was given and returns that same dict, so it must be handed a fresh
    // result and not an instrument's record. The zeros let a reader of MarginRates find all its
    // keys on an option as well.
    py::int_ zero(0);
    for (PyObject* const* k : records::margin_rate_keys()) values::dict_set(costs, *k, zero);
    return costs;
}

// The result when nothing is known.
py::dict default_result(const Member& m, PyObject* record) {
    // Margin is the one group whose defaults are not all zero: the two overall ratios come from
    // the instrument's own record. A record without them raises here, even if its margin group is
    // cached, because get_rates forms the defaults first.
    switch (m.group) {
        case RateGroup::Margin: {
            py::dict d = records::zero_group(records::margin_rate_keys());
            values::dict_set(d, keys::LongMarginRatio, required(record, keys::LongMarginRatio));
            values::dict_set(d, keys::ShortMarginRatio, required(record, keys::ShortMarginRatio));
            return d;
        }
        case RateGroup::Commission:
            return records::zero_group(records::commission_keys());
        case RateGroup::OptionCost:
            return with_zero_ratios(records::zero_group(records::option_cost_keys()));
        case RateGroup::OptionCommission:
            break;
    }
    return records::zero_group(records::option_commission_keys());
}

// The result read from a record whose group is cached (call under data_lock).
py::dict cached_result(const Member& m, PyObject* record) {
    py::handle r(record);
    switch (m.group) {
        case RateGroup::Margin:
            return records::copy_group(records::margin_rate_keys(), r);
        case RateGroup::Commission:
            return records::copy_group(records::commission_keys(), r);
        case RateGroup::OptionCost:
            // The six margin ratios are set to 0 here whatever the record holds under those keys.
            return with_zero_ratios(records::copy_group(records::option_cost_keys(), r));
        case RateGroup::OptionCommission:
            break;
    }
    return records::copy_group(records::option_commission_keys(), r);
}

void merge_into(PyObject* record, const py::dict& rates) {
    // Overwrites keys that are already there and leaves the record's other fields alone. When the
    // target is an instrument's record, the caller must hold data_lock.
    if (PyDict_Update(record, rates.ptr()) < 0) throw py::error_already_set();
}

void log_query_line(TraderSession& st, const Member& m, PyObject* instrument_id, const char* closing) {
    session_log(st, stamps::long_form() + m.lead + dailylog::shown(instrument_id) + closing);
}

// The option trading-cost query's extra fields.
struct OptionQuery {
    PyObject* input_price;
    PyObject* underlying_price;
    PyObject* hedge_flag;
};

// Exceptions leave by two routes: an unknown instrument or a request that cannot be built raises
// to the caller, while an ordinary error after the request was queued is logged and answered with
// the result formed so far.
py::dict get_rates(PyObject* self, const Member& m, PyObject* instrument_id, bool block,
                   const OptionQuery* option = nullptr) {
    TraderSession& st = required_session_of(self);
    // This reference keeps the record alive through the wait. If the table gets another record for
    // the instrument meanwhile, the merges below still go to this one.
    py::object record = instrument_record(st, instrument_id);
    py::dict d = default_result(m, record.ptr());
    PyObject* marker = marker_key(m.group);
    {
        // The inner block releases the lock before the request is built and waited for.
        DataLock lock(st);
        // For option costs the cache is tested before the price, underlying price and hedge flag
        // are looked at, so once cached the same costs are returned for every price.
        if (has_key(record.ptr(), marker)) return cached_result(m, record.ptr());
    }
    if (!block) return d;

    py::dict kw;
    values::dict_set(kw, keys::InstrumentID, instrument_id);
    // Only the option cost query passes these; the other three getters leave option null and send
    // the instrument id alone.
    if (option != nullptr) {
        values::dict_set(kw, keys::InputPrice, option->input_price);
        values::dict_set(kw, keys::UnderlyingPrice, option->underlying_price);
        values::dict_set(kw, keys::HedgeFlag, option->hedge_flag);
    }
    values::dict_set(kw, keys::wait_return, Py_True);
    // Stands outside the try so that a failure to build the request reaches the caller instead of
    // turning into default rates.
    results::BlockingRequest request(st, *m.request_kind, kw.ptr());
    if (!request.queued()) {
        // Another answer cached the group between the test and the request.
        DataLock lock(st);
        return cached_result(m, record.ptr());
    }
    try {
        const results::Outcome outcome = request.wait_outcome();
        if (outcome != results::Outcome::Success) {
            log_query_line(st, m, instrument_id, m.closing_unanswered);
            // Zeros are kept only for what the broker itself answered, empty
            // or with an error; without an answer the next call asks again.
            if (outcome == results::Outcome::Failed) {
                DataLock lock(st);
                // Merging the defaults also sets the marker key, which is what makes later calls
                // answer from the cache. For margin the two overall ratios are written back as
                // they were read at the start of the call.
                merge_into(record.ptr(), d);
            }
            return d;
        }
        // An empty object means that the result did not come within the wait limit; the record is
        // left unmarked.
        py::object data = request.query_result(result_wait_seconds(self));
        if (!data) {
            log_query_line(st, m, instrument_id, m.closing_failed);
            return d;
        }
        // Laid over the defaults, so a key the answer lacks keeps its default and the result has
        // the full key set. The dict is local, so no lock is needed yet.
        merge_into(d.ptr(), py::reinterpret_borrow<py::dict>(data));
        DataLock lock(st);
        // The answer went to no record, or to other records of its product.
        if (!has_key(record.ptr(), marker)) merge_into(record.ptr(), d);
        return d;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller; other Python errors end in the log line below.
        if (!e.matches(PyExc_Exception)) throw;
    }
    log_query_line(st, m, instrument_id, m.closing_failed);
    return d;
}

}  // namespace

py::dict symbol_margin_rates(PyObject* self, PyObject* instrument_id, bool block) {
    return get_rates(self, kSymbolMargin, instrument_id, block);
}

py::dict symbol_commission_rates(PyObject* self, PyObject* instrument_id, bool block) {
    return get_rates(self, kSymbolCommission, instrument_id, block);
}

py::dict option_margin_rates(PyObject* self, PyObject* instrument_id, PyObject* input_price, PyObject* underlying_price,
                             PyObject* hedge_flag, bool block) {
    // Lives on the stack for the whole call, which is long enough because get_rates returns only
    // after the wait is over.
    OptionQuery option{input_price, underlying_price, hedge_flag};
    return get_rates(self, kOptionMargin, instrument_id, block, &option);
}

py::dict option_commission_rates(PyObject* self, PyObject* instrument_id, bool block) {
    return get_rates(self, kOptionCommission, instrument_id, block);
}

py::dict commission_rates_for(PyObject* self, PyObject* instrument_id, PyObject* record, bool block) {
    // The record only decides which form is used; the chosen getter looks the instrument up again
    // by its id.
    return records::is_option(record) ? option_commission_rates(self, instrument_id, block)
                                      : symbol_commission_rates(self, instrument_id, block);
}

namespace {

// The four adapters unpack arguments by position and turn block, which may be any Python object,
// into a bool by its truth value.
py::dict symbol_margin_rates_of(PyObject* self, methods::Args a) {
    return symbol_margin_rates(self, a[0], values::truthy(a[1]));
}

py::dict symbol_commission_rates_of(PyObject* self, methods::Args a) {
    return symbol_commission_rates(self, a[0], values::truthy(a[1]));
}

py::dict option_margin_rates_of(PyObject* self, methods::Args a) {
    return option_margin_rates(self, a[0], a[1], a[2], a[3], values::truthy(a[4]));
}

py::dict option_commission_rates_of(PyObject* self, methods::Args a) {
    return option_commission_rates(self, a[0], values::truthy(a[1]));
}

using methods::arg;
using methods::method;
using methods::opt;

// The order of the arguments in a row is the index the adapters use, so a new argument in the
// middle shifts those after it.
constexpr methods::Row kRateQueryRows[] = {
    {"get_symbol_marginrate",
     method<symbol_margin_rates_of>,
     {opt("InstrumentID", ""), opt("block", true)},
     "MarginRates of a futures instrument, from the rate cache or, with block, by a blocking query."},
    {"get_symbol_commission",
     method<symbol_commission_rates_of>,
     {opt("InstrumentID", ""), opt("block", true)},
     "CommissionRates of a futures instrument, from the rate cache or, with block, by a blocking query."},
    {"get_option_marginrate",
     method<option_margin_rates_of>,
     {arg("InstrumentID"), arg("InputPrice"), opt("UnderlyingPrice", 0), opt("HedgeFlag", "1"), opt("block", true)},
     "Option costs (FixedMargin, MiniMargin, ...) of an option, cached per instrument."},
    {"get_option_commission",
     method<option_commission_rates_of>,
     {opt("InstrumentID", ""), opt("block", true)},
     "Commission and exercise rates of an option, from the rate cache or, with block, by a blocking query."},
};

}  // namespace

extern const methods::Table rate_query_methods{kRateQueryRows};

}  // namespace fxlink::trader::rates
