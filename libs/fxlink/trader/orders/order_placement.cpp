/*
 * Decides whether an order request may go out and, if so, hands it to send_and_wait. check_order
 * runs from the request's shape to the instrument, the quote, the request as a whole and then each
 * leg, and the first refusal ends it. guarded_checks turns an exception from those steps into a
 * refusal text as well, so both entry points see either a text or nothing. The two differ only
 * after that: insert_order_method sends, insert_order_checks returns None. Either way the caller's
 * own dict is changed, since check_order writes wait_return into it.
 */
#include "trader/orders/order_placement.h"

#include <optional>
#include <string>

#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/leg_checks.h"
#include "trader/orders/order_checks.h"
#include "trader/orders/order_context.h"
#include "trader/orders/order_send_wait.h"
#include "trader/orders/order_texts.h"
#include "trader/rates/snapshot_queries.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

// The keys an OrderRequest must hold, in the order they are reported missing.
PyObject* const* const kRequiredKeys[] = {&keys::ExchangeID, &keys::Direction,  &keys::Offset,
                                          &keys::Volume,     &keys::LimitPrice, &keys::avoid_self_trade,
                                          &keys::advanced,   &keys::HedgeFlag,  &keys::OrderMemo};

// A dict lookup returns null both for a missing key and for a failed lookup, such as an unhashable
// key; only the second leaves an error set and is raised. A missing key gives an empty object,
// which callers test with !, and a found value is held by its own reference.
py::object entry_or_null(PyObject* book, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(book, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

std::string missing_key_text(PyObject* request, PyObject* key) {
    return stamps::long_form() + " -报单失败,报单参数缺少" + printed(key) + ",报单参数:" + printed_request(request) +
           "\n";
}

// The fields of the QuoteRecord that the checks of the whole request read.
PyObject* const* const kCheckedQuoteKeys[] = {&keys::UpperLimitPrice,   &keys::LowerLimitPrice,
                                              &keys::BandingUpperPrice, &keys::BandingLowerPrice,
                                              &keys::BidPrice1,         &keys::AskPrice1};

// The instrument's quote as get_quote gives it, for the checks of the whole
// request: from the book, of a live quote only the fields they read (the
// values themselves, taken under data_lock while the quote processor goes on
// changing the record; a field the record lacks stays missing), else by
// get_quote's snapshot query.
py::object checked_quote(PyObject* self, TraderSession& st, const py::object& instrument_id) {
    py::object quote;
    const bool in_book = rates::read_book_quote(st, instrument_id.ptr(), [&](PyObject* held) {
        // A held value that is no dict is copied whole, as there are no fields to pick from it; a
        // dict starts out empty and is filled below.
        PyObject* made = PyDict_Check(held) ? PyDict_New() : records::deep_copy(held);
        if (made == nullptr) throw py::error_already_set();
        // Ownership passes to quote before the fields are read, so a throw in the loop frees the
        // new dict.
        quote = py::reinterpret_steal<py::object>(made);
        if (!PyDict_Check(held)) return;
        for (PyObject* const* key : kCheckedQuoteKeys) {
            PyObject* value = PyDict_GetItemWithError(held, *key);
            if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (value != nullptr) values::dict_set(made, *key, value);
        }
    });
    if (in_book) return quote;
    py::dict ask;
    ask[py::handle(keys::InstrumentID)] = instrument_id;
    // The query has to bring its answer back within this call, because the checks that follow need
    // the prices. A None result is refused by check_order.
    ask[py::handle(keys::wait_return)] = py::bool_(true);
    return rates::quote(self, ask.ptr());
}

// Steps 1 to 8: the refusal text, or nothing when the order may be sent.
std::optional<std::string> check_order(PyObject* self, TraderSession& st, PyObject* i) {
    // This test comes first because the lookups below work on dicts only.
    if (!PyDict_Check(i)) return stamps::long_form() + " -报单失败,报单参数不是字典,报单参数:" + printed(i) + "\n";
    py::object instrument_id = entry_or_null(i, keys::InstrumentID);
    // InstrumentID is not in kRequiredKeys because the instrument lookup needs it earlier. A
    // request lacking both InstrumentID and Volume is therefore reported for InstrumentID, and an
    // unknown instrument is reported ahead of any other missing key.
    if (!instrument_id) return missing_key_text(i, keys::InstrumentID);
    py::object instrument = entry_or_null(st.ProductPropertyDict.ptr(), instrument_id.ptr());
    if (!instrument) return stamps::long_form() + " -报单失败,不支持的合约" + printed(instrument_id) + "\n";

    // Set on the caller's dict before the remaining checks, so a request refused further down
    // keeps the key too.
    set_key(i, keys::wait_return, Py_True);
    for (PyObject* const* key : kRequiredKeys)
        if (!has_key(i, *key)) return missing_key_text(i, *key);

    // Fetched only once the keys are known to be present, so an incomplete request does not cost a
    // snapshot query.
    py::object quote = checked_quote(self, st, instrument_id);
    if (quote.is_none())
        return stamps::long_form() + " -报单失败,未获取到合约行情" + printed(instrument_id) +
               ",报单参数:" + printed_request(i) + "\n";

    // The context collects what the checks share: the order's terms come from the request, the
    // tick and volume limits from the instrument record. It must be filled before request_refusal,
    // order_legs and leg_refusal, which all take it.
    OrderContext c(self, st, i, instrument_id, instrument, quote);
    c.price = required(i, keys::LimitPrice);
    c.volume = required(i, keys::Volume);
    c.direction = required(i, keys::Direction);
    c.offset = required(i, keys::Offset);
    c.advanced = required(i, keys::advanced);
    c.avoid_self_trade = values::truthy(required(i, keys::avoid_self_trade));
    c.tick = required(instrument.ptr(), keys::PriceTick);
    c.max_limit_volume = required(instrument.ptr(), keys::MaxLimitOrderVolume);
    c.min_limit_volume = required(instrument.ptr(), keys::MinLimitOrderVolume);
    c.max_market_volume = required(instrument.ptr(), keys::MaxMarketOrderVolume);
    c.min_market_volume = required(instrument.ptr(), keys::MinMarketOrderVolume);
    // This is the instrument's exchange, not the one the request names.
    c.exchange_id = required(instrument.ptr(), keys::ExchangeID);
    c.combination = values::equals(required(instrument.ptr(), keys::ProductClass).ptr(), keys::combination_class);

    if (std::optional<std::string> refused = request_refusal(c)) return refused;

    // An empty optional means that the code could not be split into legs, which is a refusal of
    // its own and not an order without legs.
    std::optional<std::vector<py::object>> legs = order_legs(c);
    if (!legs) return order_head() + ":组合合约代码无法拆分为两条腿,报单参数:" + printed_request(i) + "\n";
    // The skip stands after the split, so a request with ctp_error set still has to pass the
    // whole-request checks and yield its legs; only the per-leg checks are left out.
    if (has_key(i, keys::ctp_error) && values::truthy(required(i, keys::ctp_error))) return std::nullopt;
    // Each leg is checked with its position and the number of legs, and the first one refused
    // decides the text for the whole order.
    for (std::size_t n = 0; n < legs->size(); ++n)
        if (std::optional<std::string> refused = leg_refusal(c, (*legs)[n], n, legs->size())) return refused;
    return std::nullopt;
}

// The checks with a client's error turned into a refusal: a value that does
// not compare or a service that fails on the request ends in a text.
std::optional<std::string> guarded_checks(PyObject* self, TraderSession& st, PyObject* i) {
    try {
        return check_order(self, st, i);
    } catch (...) {
        // Read inside the handler, while the exception it describes is still the current one.
        const std::string error = client_error_text();
        std::string shown;
        try {
            // Formatting the request can fail on the same bad value that broke the checks; the
            // plain printed form then takes its place, so the refusal can still show the request.
            shown = printed_request(i);
        } catch (...) {
            shown = printed(i);
        }
        return stamps::long_form() + " -报单失败,报单检查出错," + error + ",报单参数:" + shown + "\n";
    }
}

py::object insert_order_method(py::handle self, py::handle i) {
    // The session is looked up outside guarded_checks, so an error from this step is raised to the
    // caller and not turned into a text.
    TraderSession& st = required_session_of(self.ptr());
    if (std::optional<std::string> refused = guarded_checks(self.ptr(), st, i.ptr())) return refusal(st, *refused);
    // Reached only when guarded_checks returned nothing; the request sent is the same dict that
    // was checked, with wait_return already set.
    return send_and_wait(self.ptr(), st, keys::ReqOrderInsert, i.ptr(), kInsertTexts);
}

py::object insert_order_checks(py::handle self, py::handle i) {
    TraderSession& st = required_session_of(self.ptr());
    if (std::optional<std::string> refused = guarded_checks(self.ptr(), st, i.ptr())) return refusal(st, *refused);
    // None stands for a pass, so a caller can tell it from a refusal.
    return py::none();
}

constexpr const char kInsertOrderDoc[] =
    "Check the order request i (a dict) and send it to CTP. Its keys:\n"
    "  InstrumentID      the instrument (text), as in _ProductPropertyDict\n"
    "  ExchangeID        its exchange (text), e.g. 'SHFE'; must be the instrument's\n"
    "  Direction         'Buy' or 'Sell'\n"
    "  Offset            'Open', 'Close' or 'CloseToday'\n"
    "  Volume            lots (int)\n"
    "  LimitPrice        the limit price (number), or None for a market order\n"
    "  advanced          None (with a price: good for the day; without: a market order), 'FAK' or 'FOK'\n"
    "  HedgeFlag         CTP's hedge-flag code: '1' speculation, '2' arbitrage, '3' hedge, '5' market maker,\n"
    "                    '6'/'7' speculation and hedge legs; any other value is refused\n"
    "  OrderMemo         the memo sent with the order (text; '' sends 'ovapi')\n"
    "  avoid_self_trade  True refuses a limit order that would trade against the account's own\n"
    "                    order resting at the best opposite price\n"
    "and optionally:\n"
    "  MinVolume         the minimum volume, sent when an int above 0\n"
    "  ctp_error         True skips the funds and closable-position checks\n"
    "  _signal_quote     the quote the order was decided on (not sent)\n"
    "Returns {order_id: OrderRecord} (OrderStatus 'a') once the order went to CTP, else the text of\n"
    "the refusal, of the failed send, or of a timeout (30 s). What becomes of the order comes later: an\n"
    "{'order': {order_id: OrderRecord}} push on Notify['rtn_queue'] at each change, its OrderStatus\n"
    "'0' all traded, '5' cancelled, '3'/'1' queueing; the same record is _OrderDict[order_id].";

}  // namespace

namespace {

// Adapters from the argument array to the two functions above; a[0] is the single argument i that
// both rows declare.
py::object insert_order_of(PyObject* self, methods::Args a) { return insert_order_method(self, a[0]); }
py::object insert_order_checks_of(PyObject* self, methods::Args a) { return insert_order_checks(self, a[0]); }

constexpr methods::Row kOrderPlacementRows[] = {
    {"insert_order", methods::method<insert_order_of>, {methods::arg("i")}, kInsertOrderDoc},
    {"_insert_order_checks",
     methods::method<insert_order_checks_of>,
     {methods::arg("i")},
     "The checks of insert_order alone: None when i passes them, else the refusal text."},
};

}  // namespace

// A const object at namespace scope is private to its source unless declared extern, and the table
// is used from elsewhere through the header.
extern const methods::Table order_placement_methods{kOrderPlacementRows};

}  // namespace fxlink::trader::orders
