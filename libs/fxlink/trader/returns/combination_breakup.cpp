/*
 * Takes contracts that lost their partner out of a combination by shifting volume and margin
 * between Python dicts in the shared books. Both closing entry points work out a leg id and a
 * contract budget and hand them to break_up_leg, which orders the matching records and runs
 * break_up_entry on them until the budget is spent. break_up_entry changes the leg detail and its
 * broken-out detail first, then shrinks the combination record. The dicts are edited in place, so
 * a later hit or id sees the counts an earlier one left.
 */
#include "trader/returns/combination_breakup.h"

#include <algorithm>
#include <string>

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/position_detail_record.h"
#include "records/python_numbers.h"
#include "trader/positions/moved_volume_profits.h"
#include "trader/rates/rate_queries.h"
#include "trader/returns/detail_closes.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

namespace num = records::numbers;

// Moves `moved` contracts of the leg detail into its broken-out detail.
void move_to_broken_out(const FillBooks& books, const FillContext& c, PyObject* combination, PyObject* leg,
                        long long moved) {
    py::object instrument_id = field(combination, keys::InstrumentID);
    const bool option = is_option_instrument(books, instrument_id.ptr());
    const BreakupRates rates = books.breakup_rates(combination, leg, option);
    py::object multiple = volume_multiple_of(books, instrument_id.ptr());
    py::int_ n(moved);
    // Margin is priced per contract and then multiplied by the count. With OpenPrice 4000,
    // multiplier 10, by_money 0.1, by_volume 2 and 3 contracts, it is (40000 * 0.1 + 2) * 3 =
    // 12006. The exchange margin has no per-contract amount added.
    py::object notional = num::mul(field(leg, keys::OpenPrice), multiple);
    py::object margin = num::mul(num::add(num::mul(notional, rates.by_money), rates.by_volume), n);
    py::object exch_margin = num::mul(num::mul(notional, rates.exchange), n);

    // Read before anything is written, because the profit move below needs the leg's count as it
    // was before the contracts left. A zero count gives no share to prorate by, which is logged
    // while the volume and margin still move.
    const long long volume = count_of(leg, keys::Volume);
    const positions::ProfitRule rule = positions::profit_rule_for(c.exchange_id.ptr());
    if (rule == positions::ProfitRule::MoveWithVolume && volume == 0)
        books.log(" -腿持仓明细数量为0,拆分组合不转移盈亏,明细键:" +
                  values::text_of(records::leg_detail_key(combination, "4")) + "\n");

    // The same record fields with code "0" instead of "4" name the plain detail, so repeated
    // break-ups of one opening trade gather in one broken-out detail.
    py::str key = records::leg_detail_key(combination, "0");
    PyObject* book = books.details.ptr();
    PyObject* existing = PyDict_GetItemWithError(book, key.ptr());
    if (existing == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object broken;
    const bool made = existing == nullptr;
    if (made) {
        // The copy takes over OpenPrice, OpenDate and the other fields of the leg. It is shallow,
        // and since the fields below are replaced rather than changed inside, the leg keeps its
        // own values.
        broken = py::reinterpret_steal<py::object>(PyDict_Copy(leg));
        if (!broken) throw py::error_already_set();
        set_field(broken, keys::TimeFirstVolume, py::int_(0));
        set_field(broken, keys::Volume, n);
        set_field(broken, keys::TradeType, py::handle(keys::zero_code));
        set_field(broken, keys::Margin, margin);
        set_field(broken, keys::ExchMargin, exch_margin);
    } else {
        broken = py::reinterpret_borrow<py::object>(existing);
        set_field(broken, keys::Volume, py::int_(count_of(existing, keys::Volume) + moved));
        set_field(broken, keys::Margin, num::add(field(broken, keys::Margin), margin));
        set_field(broken, keys::ExchMargin, num::add(field(broken, keys::ExchMargin), exch_margin));
    }
    // The leg detail stays in the book, whatever volume it keeps.
    positions::move_profits({leg, volume, broken.ptr(), made, moved}, rule);
    // A new detail enters the book only once it is filled in, so an exception on the way leaves no
    // half-built entry there.
    if (made && PyDict_SetItem(book, key.ptr(), broken.ptr()) < 0) throw py::error_already_set();
    set_field(leg, keys::Volume, py::int_(std::max(volume - moved, 0LL)));
}

}  // namespace

BreakupRates cached_breakup_rates(PyObject* self, PyObject* c, PyObject* leg, bool option) {
    BreakupRates r;
    if (option) {
        r.by_money = field(leg, keys::MarginRateByMoney);
        r.by_volume = field(leg, keys::MarginRateByVolume);
        // An option's exchange margin uses the same by-money rate as its own margin.
        r.exchange = r.by_money;
        return r;
    }
    // This runs inside the fill's lock, so it relies on prefetch_breakup_rates having asked for
    // these rates beforehand.
    py::dict rates = rates::symbol_margin_rates(self, field(c, keys::InstrumentID).ptr(), false);
    // Any Direction other than "0" is rated as short.
    const bool long_side = is_code(field(c, keys::Direction).ptr(), '0');
    r.by_money = field(rates, long_side ? keys::LongMarginRatioByMoney : keys::ShortMarginRatioByMoney);
    r.by_volume = field(rates, long_side ? keys::LongMarginRatioByVolume : keys::ShortMarginRatioByVolume);
    r.exchange = field(rates, long_side ? keys::LongMarginRatio : keys::ShortMarginRatio);
    return r;
}

long long break_up_entry(const FillBooks& books, InstrumentSet& legs_symbols, const FillContext& c, PyObject* r,
                         long long budget) {
    legs_symbols.add(field(r, keys::CombInstrumentID));
    legs_symbols.add(field(r, keys::InstrumentID));
    // TotalAmt is the divisor of both margins below, hence the rule that it must not be 0. With
    // TotalAmt 5, Margin 1000 and budget 2, 2 contracts move, 3 stay and Margin becomes 1000 / 5 *
    // 3 = 600.
    const long long amount = count_of(r, keys::TotalAmt);
    const long long moved = std::min(budget, amount);
    const long long left = std::max(amount - moved, 0LL);
    py::str leg_key = records::leg_detail_key(r, "4");
    PyObject* leg = PyDict_GetItemWithError(books.details.ptr(), leg_key.ptr());
    if (leg == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // Without a leg detail the record still shrinks and the contracts still count as moved, so the
    // caller's budget falls as usual.
    if (leg == nullptr) {
        books.log(" -组合持仓明细没有对应的腿持仓明细,拆分时只调整组合持仓明细,明细键:" + values::text_of(leg_key) +
                  "\n");
    } else {
        // The lookup gives a borrowed reference; this one keeps the leg alive while its fields and
        // the book are written.
        py::object held = py::reinterpret_borrow<py::object>(leg);
        move_to_broken_out(books, c, r, leg, moved);
    }
    set_field(r, keys::Margin, num::mul(num::div(field(r, keys::Margin), py::int_(amount)), py::int_(left)));
    set_field(r, keys::ExchMargin, num::mul(num::div(field(r, keys::ExchMargin), py::int_(amount)), py::int_(left)));
    set_field(r, keys::TotalAmt, py::int_(left));
    return moved;
}

void break_up_leg(Batch& b, const FillContext& c, PyObject* comtrade_id, long long leg_id, long long& budget) {
    // Matches are collected as owned references first, so the walk over the book has ended before
    // any record is changed.
    std::vector<py::object> records;
    {
        py::int_ leg(leg_id);
        for (py::handle held : walks::dict_values(b.books.combinations.ptr())) {
            PyObject* r = held.ptr();
            if (!values::equals(field(r, keys::ComTradeID).ptr(), comtrade_id)) continue;
            // Skipping empty records keeps break_up_entry from dividing by zero.
            if (!values::equals(field(r, keys::LegID), leg) || count_of(r, keys::TotalAmt) == 0) continue;
            records.push_back(py::reinterpret_borrow<py::object>(r));
        }
    }
    for (const py::object& record : ordered(b.books, records, rates::OrderingMode::Combination, false)) {
        // An entry moves no more than the budget it is given, so the budget stops at 0. Whatever
        // the records cannot cover stays in `budget`, and both callers here drop it.
        budget -= break_up_entry(b.books, b.legs_symbols, c, record.ptr(), budget);
        if (budget <= 0) return;
    }
}

void break_up_after_plain_close(Batch& b, const FillContext& c, const std::vector<HitCombination>& hits) {
    for (const HitCombination& hit : hits) {
        long long budget = hit.taken;
        if (budget > 0) break_up_leg(b, c, hit.comtrade_id.ptr(), hit.other_leg, budget);
    }
}

void break_up_after_spread_close(Batch& b, const FillContext& c, const std::vector<py::object>& comtrade_ids) {
    for (const py::object& id : comtrade_ids) {
        // Combined contracts are summed per leg over the records of this id. If leg 0 holds 5 and
        // leg 1 holds 3, leg 0 is broken up by 2. Equal sums, including two empty legs, mean the
        // contracts are still paired and nothing moves.
        long long held[2] = {0, 0};
        for (py::handle record : walks::dict_values(b.books.combinations.ptr())) {
            PyObject* r = record.ptr();
            if (!values::equals(field(r, keys::ComTradeID), id)) continue;
            const long long amount = count_of(r, keys::TotalAmt);
            if (amount == 0) continue;
            py::object leg = field(r, keys::LegID);
            if (values::equals(leg, py::int_(0)))
                held[0] += amount;
            else if (values::equals(leg, py::int_(1)))
                held[1] += amount;
        }
        if (held[0] == held[1]) continue;
        const long long leg_id = held[0] > held[1] ? 0 : 1;
        long long budget = held[0] > held[1] ? held[0] - held[1] : held[1] - held[0];
        break_up_leg(b, c, id.ptr(), leg_id, budget);
    }
}

}  // namespace fxlink::trader::returns
