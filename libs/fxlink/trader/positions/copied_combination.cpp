// The combination branch of _get_position3: a two-leg combination's values
// from deep copies of its leg details. Every copy takes its side from its own
// leg and Direction (leg 1 bought or leg 2 sold: long; leg 1 sold or leg 2
// bought: short); the volumes count leg 1 only, the second leg's costs are
// subtracted from the first leg's.
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/position_detail_record.h"
#include "records/python_numbers.h"
#include "records/spread_quote.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/copied_position.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

using values::borrowed;

// The leg-1/leg-2, buy/sell selection of a copied leg detail.
struct Selection {
    // Both members are plain pointers: leg refers to the caller's Legs, which must outlive the
    // selection.
    PyObject* direction;
    const py::str* leg;
};

bool selected(const py::object& d, const Selection& s) {
    return values::equals(required(d.ptr(), keys::Direction), py::handle(s.direction)) &&
           values::equals(required(d.ptr(), keys::InstrumentID), *s.leg);
}

}  // namespace

// Sums in separate passes over one set of copies, so all quantities agree with each other although
// the lock is not held throughout. Twin prices and quotes are looked up later and may be newer
// than the copies. Without leg details v is left untouched; there is no fallback to the position
// summaries here.
void sum_copied_combination(TraderSession& st, PyObject* combination_id, const Legs& legs, PositionValues& v) {
    // The multiplier of the profits: leg 1's when leg 2's is not 0, else NaN.
    py::object multiple;
    {
        DataLock lock(st);
        py::object second = entry_of(st.ProductPropertyDict.ptr(), legs.second.ptr());
        if (!second) throw py::key_error(py::str(legs.second));
        py::object first = entry_of(st.ProductPropertyDict.ptr(), legs.first.ptr());
        if (!first) throw py::key_error(py::str(legs.first));
        py::int_ zero(0);
        // Multiples of 10 for leg 1 and 0 for leg 2 give NaN, while 0 and 5 give 0: leg 2 is
        // tested but leg 1's value is used.
        multiple = num::not_equal(required(second.ptr(), keys::VolumeMultiple).ptr(), zero.ptr())
                       ? required(first.ptr(), keys::VolumeMultiple)
                       : borrowed(num::nan());
    }

    const std::vector<py::object> copies = twinned_leg_details(st, combination_id, true);
    if (copies.empty()) return;

    // An empty selection list takes every copy; otherwise one matching selection is enough. The
    // total starts at the integer 0, which is also the result when nothing matches.
    auto sum = [&](auto&& take, std::initializer_list<Selection> any_of, bool today_only = false) {
        py::object total = py::int_(0);
        for (const py::object& d : copies) {
            bool chosen = any_of.size() == 0;
            for (const Selection& s : any_of) chosen = chosen || selected(d, s);
            if (!chosen) continue;
            if (today_only && !values::equals(required(d.ptr(), keys::OpenDate), st.TradingDay)) continue;
            total = num::add(total, take(d));
        }
        return total;
    };
    auto field = [](PyObject* key) { return [key](const py::object& d) { return required(d.ptr(), key); }; };
    // The leg's position detail as it is now; NaN costs once it is gone.
    auto cost = [&](bool position) {
        return [&st, position](const py::object& d) -> py::object {
            // The key is built from the copy but looked up in the live book, and each lookup takes
            // the lock anew, so the twin may have gone since the copies were made.
            py::object twin = locked_entry(st, st.PositionDetailDict, records::leg_detail_key(d.ptr(), "4").ptr());
            // One NaN makes the whole cost sum NaN, and with it the average price, rather than a
            // price that silently lacks a leg.
            if (!twin) return borrowed(num::nan());
            py::object amount = required(d.ptr(), keys::TotalAmt);
            const bool today = values::equals(required(d.ptr(), keys::OpenDate), st.TradingDay);
            // The open price serves for the open cost in any case and for the position cost of
            // what was opened today; an older holding's position cost uses the last settlement
            // price.
            PyObject* price_key = position && !today ? keys::LastSettlementPrice : keys::OpenPrice;
            return num::mul(amount, required(twin.ptr(), price_key));
        };
    };
    const Selection leg1_buy{keys::zero_code, &legs.first}, leg1_sell{keys::sell_code, &legs.first};
    const Selection leg2_buy{keys::zero_code, &legs.second}, leg2_sell{keys::sell_code, &legs.second};
    const bool listed = locked_contains(st, st.ProductPropertyDict, combination_id);
    py::int_ zero(0);

    v.margin = sum(field(keys::Margin), {});
    v.exch_margin = sum(field(keys::ExchMargin), {});
    v.pos_long = sum(field(keys::TotalAmt), {leg1_buy});
    v.pos_long_today = sum(field(keys::TotalAmt), {leg1_buy}, true);
    v.pos_long_his = num::sub(v.pos_long, v.pos_long_today);
    // Guards the divisions below. With no leg 1 bought, a sold leg 2 still counts in v.margin but
    // does not reach margin_long.
    const bool has_long = num::not_equal(v.pos_long.ptr(), zero.ptr());
    if (has_long) {
        v.margin_long = sum(field(keys::Margin), {leg1_buy, leg2_sell});
        if (listed) {
            // Leg 1 bought 2 at 3000 and leg 2 sold 2 at 2950 give (6000 - 5900) / 2 = 50.
            v.open_price_long =
                num::div(num::sub(sum(cost(false), {leg1_buy}), sum(cost(false), {leg2_sell})), v.pos_long);
            // If the same lots are from an earlier day and last settled at 3010 and 2955, this
            // gives (6020 - 5910) / 2 = 55.
            v.position_price_long =
                num::div(num::sub(sum(cost(true), {leg1_buy}), sum(cost(true), {leg2_sell})), v.pos_long);
        }
    }
    v.pos_short = sum(field(keys::TotalAmt), {leg1_sell});
    v.pos_short_today = sum(field(keys::TotalAmt), {leg1_sell}, true);
    v.pos_short_his = num::sub(v.pos_short, v.pos_short_today);
    const bool has_short = num::not_equal(v.pos_short.ptr(), zero.ptr());
    if (has_short) {
        v.margin_short = sum(field(keys::Margin), {leg1_sell, leg2_buy});
        if (listed) {
            // Still leg 1 minus leg 2, so the price has the same sense on both sides: sold 2 at
            // 3000 against bought 2 at 2950 is again 50.
            v.open_price_short =
                num::div(num::sub(sum(cost(false), {leg1_sell}), sum(cost(false), {leg2_buy})), v.pos_short);
            v.position_price_short =
                num::div(num::sub(sum(cost(true), {leg1_sell}), sum(cost(true), {leg2_buy})), v.pos_short);
        }
    }

    // The spread quote of copies of the two legs' quotes taken together.
    py::object quote1, quote2;
    {
        DataLock lock(st);
        py::object q1 = entry_of(st.Quote.ptr(), legs.first.ptr());
        py::object q2 = entry_of(st.Quote.ptr(), legs.second.ptr());
        // The quotes are copied as a pair or not at all, which is why testing quote1 alone is
        // enough below.
        if (q1 && q2) {
            quote1 = records::deep_copied(q1.ptr());
            quote2 = records::deep_copied(q2.ptr());
        }
    }
    if (!quote1) return;
    py::dict spread = records::spread_quote(quote1.ptr(), quote2.ptr(), records::kLiveSpread);
    mark_profits(v, required(spread.ptr(), keys::BidPrice1), required(spread.ptr(), keys::AskPrice1), multiple);
}

}  // namespace fxlink::trader::positions
