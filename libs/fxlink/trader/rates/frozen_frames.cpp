/*
 * Computes frozen positions, margin and commission with polars expressions over a frame of orders.
 * The position and commission figures filter the session's order frame under the data lock, while
 * margin builds its own frame from the filtered order list. Margin and commission then go through
 * the distinct instruments, because multiple and rates differ between them, build a per-row amount
 * as an expression and let total_of reduce it to one number. Nothing here catches an exception, so
 * a failure on one instrument ends the whole call.
 */
#include "trader/rates/frozen_frames.h"

#include <cmath>

#include "foundation/class_registry.h"
#include "foundation/frame_terms.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/exchange_rules.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "trader/orders/order_lookups.h"
#include "trader/rates/commission_rules.h"
#include "trader/rates/frozen_positions.h"
#include "trader/rates/rate_queries.h"
#include "trader/responses/book_frames.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::rates {
namespace {

// Builds a polars expression; nothing is compared until a filter evaluates it, so the result can
// be combined with others by & and ~ first.
py::object is_in(PyObject* column, std::initializer_list<const char*> items) {
    return frames::col(column).attr("is_in")(frames::texts(items));
}

// Calls __eq__ by name because == on pybind11 handles compares pointers and gives a bool, where a
// polars expression is needed.
py::object equal_to(PyObject* column, const py::handle& value) { return frames::col(column).attr("__eq__")(value); }

py::object volume_sum(const py::object& rows) {
    return rows.attr("get_column")(py::handle(keys::VolumeTotal)).attr("sum")();
}

// A FrozenPosition value: the VolumeTotal sum of `rows` frames::when it has any.
void set_sum(py::dict& frozen, PyObject* key, const py::object& rows) {
    // Without rows the entry keeps what zero_frozen_position gave it. The sum is assigned, not
    // added, so a later call with the same key and rows to sum replaces the earlier value.
    if (frames::height(rows) > 0) frozen[py::handle(key)] = volume_sum(rows);
}

// A buy that closes reduces a short position and a sell a long one, hence buys fill the short keys
// and sells the long keys. A sell with offset "4" and 2 lots left gives long_frozen_his = 2 on an
// exchange of the SHFE group, and long_frozen_today = 2 elsewhere.
py::dict frozen_pos2(py::handle self, py::handle instrument_id) {
    TraderSession& st = required_session_of(self);
    DataLock lock(st);
    py::dict frozen = zero_frozen_position();
    py::object frame = order_data(st);
    if (frames::height(frame) == 0) return frozen;
    py::object rows =
        frame.attr("filter")(equal_to(keys::InstrumentID, instrument_id) & is_in(keys::OrderStatus, {"1", "3", "a"}));
    // Exchanges of this group have today's and earlier positions frozen separately; the offset
    // decides which of the two an order belongs to.
    py::object apart = rows.attr("filter")(frames::col(keys::ExchangeID).attr("is_in")(records::shfe_group_ids()));
    py::object buy = equal_to(keys::Direction, keys::zero_code);
    py::object sell = equal_to(keys::Direction, keys::sell_code);
    py::object today = apart.attr("filter")(equal_to(keys::CombOffsetFlag, keys::close_today_code));
    py::object history = apart.attr("filter")(is_in(keys::CombOffsetFlag, {"1", "4"}));
    set_sum(frozen, keys::short_frozen_today, today.attr("filter")(buy));
    set_sum(frozen, keys::long_frozen_today, today.attr("filter")(sell));
    set_sum(frozen, keys::short_frozen_his, history.attr("filter")(buy));
    set_sum(frozen, keys::long_frozen_his, history.attr("filter")(sell));
    // The ~ negates the whole is_in call, so this is the complement of `apart`. With no split by
    // day here, the closing offsets listed go to the today keys together. Opening orders match
    // none of the filters and freeze no position.
    py::object others = rows.attr("filter")(~frames::col(keys::ExchangeID).attr("is_in")(records::shfe_group_ids()) &
                                            is_in(keys::CombOffsetFlag, {"1", "3", "4"}));
    set_sum(frozen, keys::short_frozen_today, others.attr("filter")(buy));
    set_sum(frozen, keys::long_frozen_today, others.attr("filter")(sell));
    return frozen;
}

py::object table_record(TraderSession& st, const py::handle& instrument_id) {
    return required(st.ProductPropertyDict.ptr(), instrument_id.ptr());
}

// The aggregate makes the selection one row by one column, the shape that item() needs. Rows worth
// 10 and 15 give 25.0.
double total_of(const py::object& rows, const py::object& per_row) {
    py::object value = rows.attr("select")(per_row.attr("sum")().attr("alias")("total_sum")).attr("item")();
    return value.cast<double>();
}

// Sums margin over opening orders alone, buys and sells added together with no netting between
// them.
double frozen_margin2(py::handle self, py::handle instrument_id, py::handle block_value) {
    TraderSession& st = required_session_of(self);
    const bool block = values::truthy(block_value);
    orders::OrderFilter filter;
    filter.instrument_id = instrument_id.ptr();
    filter.status = keys::Alive;
    filter.offset = keys::Open;
    // With infer_schema_length None polars reads all rows to settle the column types. By default
    // it looks at the first rows only, and a price column starting with whole numbers could then
    // clash with a fraction further down.
    py::object frame =
        frames::polars().attr("DataFrame")(orders::symbol_orders(st, filter), "infer_schema_length"_a = py::none());
    // A frame made from an empty list has no columns, so get_column below would raise.
    if (frames::height(frame) == 0) return 0.0;
    double total = 0.0;
    // unique() promises no order, so the instruments may be added in a different sequence from
    // call to call; at most the last digits of the float total vary.
    py::list instruments = frame.attr("get_column")(py::handle(keys::InstrumentID)).attr("unique")().attr("to_list")();
    py::object buy = equal_to(keys::Direction, keys::zero_code);
    py::object volume = frames::col(keys::VolumeTotal);
    py::object price = frames::col(keys::LimitPrice);
    for (py::handle s : instruments) {
        py::object record = table_record(st, s);
        py::object multiple = required(record.ptr(), keys::VolumeMultiple);
        py::object rows = frame.attr("filter")(equal_to(keys::InstrumentID, s));
        py::object per_row;
        if (records::is_option(record.ptr())) {
            // `price` is the LimitPrice column expression, not a number, so one call serves all
            // rows of the instrument. These getters must therefore treat it with arithmetic alone:
            // testing an expression's truth, as an if would, raises in polars.
            py::object premium = self.attr("get_option_royalty")(s, price);
            py::object margin = self.attr("get_option_magin")(s, price, "UnderlyingPrice"_a = 0, "HedgeFlag"_a = "1",
                                                              "block"_a = block);
            // An option buyer is charged the premium and a seller the margin: 2 lots bought at a
            // premium of 300 a lot count 600.
            per_row = frames::when(buy).attr("then")(volume * premium).attr("otherwise")(volume * margin);
        } else {
            py::dict rates = symbol_margin_rates(self.ptr(), s.ptr(), block);
            py::object long_money = rates[py::handle(keys::LongMarginRatioByMoney)];
            py::object short_money = rates[py::handle(keys::ShortMarginRatioByMoney)];
            const double first = PyFloat_AsDouble(long_money.ptr());
            // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure; the pending
            // Python error tells them apart.
            if (first == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            // NaN marks the by-money ratio as absent. The long value decides for both sides, so
            // the long and short ratios come from the same pair of fields.
            if (std::isnan(first)) {
                long_money = rates[py::handle(keys::LongMarginRatio)];
                short_money = rates[py::handle(keys::ShortMarginRatio)];
            }
            // Money part plus a fixed amount per lot. At price 3500, multiple 10, ratio 0.1 and no
            // fixed amount a lot takes 3500, so 3 lots take 10500.
            py::object long_lot = price * multiple * long_money + rates[py::handle(keys::LongMarginRatioByVolume)];
            py::object short_lot = price * multiple * short_money + rates[py::handle(keys::ShortMarginRatioByVolume)];
            per_row = frames::when(buy).attr("then")(volume * long_lot).attr("otherwise")(volume * short_lot);
        }
        total += total_of(rows, per_row);
    }
    return total;
}

// One lot's commission as an expression over the price column. At price 4000, multiple 10,
// by_money 0.0001 and by_volume 1.5 it gives 4 + 1.5 = 5.5.
py::object pair_lot(const py::object& price, const py::object& multiple, const RatePair& pair) {
    return price * multiple * py::float_(pair.by_money) + py::float_(pair.by_volume);
}

double frozen_commission2(py::handle self, py::handle instrument_id, py::handle block_value) {
    TraderSession& st = required_session_of(self);
    const bool block = values::truthy(block_value);
    py::object rows;
    {
        // The lock covers reading and filtering the shared frame. The filter yields a frame of its
        // own, so the rate lookups below, which may query when `block` is set, run after the lock
        // is released.
        DataLock lock(st);
        py::object frame = order_data(st);
        if (frames::height(frame) == 0) return 0.0;
        py::object kept = is_in(keys::OrderStatus, {"1", "3", "a"});
        // An empty id adds no condition, so the total covers the whole account.
        if (values::truthy(instrument_id)) kept = kept & equal_to(keys::InstrumentID, instrument_id);
        rows = frame.attr("filter")(kept);
    }
    if (frames::height(rows) == 0) return 0.0;
    double total = 0.0;
    py::list instruments = rows.attr("get_column")(py::handle(keys::InstrumentID)).attr("unique")().attr("to_list")();
    py::object price = frames::col(keys::LimitPrice);
    py::object offset = frames::col(keys::CombOffsetFlag);
    for (py::handle s : instruments) {
        py::object record = table_record(st, s);
        py::object multiple = required(record.ptr(), keys::VolumeMultiple);
        py::dict rate_values = commission_rates_for(self.ptr(), s.ptr(), record.ptr(), block);
        const CommissionRates rates = read_commission_rates(rate_values.ptr());
        // The pair for closing orders outside the SHFE group: not opening, today not kept apart,
        // not close-today. It depends on no row, so it is worked out once per instrument.
        const RatePair larger = frozen_order_pair(rates, false, false, false);
        // The first matching condition wins. An opening order takes the open rates on any
        // exchange; a closing one on an SHFE-group exchange takes close_today or close by its
        // offset; the remaining orders take `larger`.
        py::object per_lot = frames::when(offset.attr("__eq__")(py::handle(keys::zero_code)))
                                 .attr("then")(pair_lot(price, multiple, rates.open))
                                 .attr("when")(frames::col(keys::ExchangeID).attr("is_in")(records::shfe_group_ids()))
                                 .attr("then")(frames::when(offset.attr("__eq__")(py::handle(keys::close_today_code)))
                                                   .attr("then")(pair_lot(price, multiple, rates.close_today))
                                                   .attr("otherwise")(pair_lot(price, multiple, rates.close)))
                                 .attr("otherwise")(pair_lot(price, multiple, larger));
        // The volume is multiplied in row by row before the sum, since both the price and the
        // chosen rates can differ between orders of one instrument.
        total +=
            total_of(rows.attr("filter")(equal_to(keys::InstrumentID, s)), per_lot * frames::col(keys::VolumeTotal));
    }
    return total;
}

}  // namespace

namespace {

py::dict frozen_pos2_of(PyObject* self, methods::Args a) { return frozen_pos2(self, a[0]); }
double frozen_margin2_of(PyObject* self, methods::Args a) { return frozen_margin2(self, a[0], a[1]); }
double frozen_commission2_of(PyObject* self, methods::Args a) { return frozen_commission2(self, a[0], a[1]); }

using methods::opt;

// The position getter requires its InstrumentID, as it matches one exact id; the two money getters
// default to an empty id and to no blocking.
constexpr methods::Row kFrozenFrameRows[] = {
    {"get_frozen_pos2",
     methods::method<frozen_pos2_of>,
     {methods::arg("InstrumentID")},
     "FrozenPosition of the instrument from the order frame: exact id, today only by close-today on SHFE/INE."},
    {"get_frozen_margin2",
     methods::method<frozen_margin2_of>,
     {opt("InstrumentID", ""), opt("block", false)},
     "获取冻结保证金,按多空活动开仓单保证金求和,默认多空开仓单都占用保证金,不考虑保证金优惠\n"
     "Args:\n"
     "    InstrumentID: 合约代码,如rb2601,不填则查询账户冻结保证金\n"
     "Return:\n"
     "    保证金之和"},
    {"get_frozen_commission2",
     methods::method<frozen_commission2_of>,
     {opt("InstrumentID", ""), opt("block", false)},
     "Frozen commission of the active orders over the order frame."},
};

}  // namespace

extern const methods::Table frozen_frame_methods{kFrozenFrameRows};

}  // namespace fxlink::trader::rates
