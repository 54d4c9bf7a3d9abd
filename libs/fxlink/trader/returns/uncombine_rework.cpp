/*
 * Moves volume from combination records back to plain position details. Control runs through
 * uncombine: it gathers the records by leg, sorts each leg's list, plans what each record gives,
 * checks the plan, then carries it out split by split. The plan works on a copy of w.remaining and
 * the books are written only in split_one, so a refusal from the check leaves both untouched. The
 * raw record pointers passed between the steps rely on the `held` vector, which lives in uncombine
 * until the end.
 */
#include "trader/returns/uncombine_rework.h"

#include <algorithm>
#include <vector>

#include "foundation/held_walk.h"
#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/python_numbers.h"
#include "trader/rates/fill_ordering.h"
#include "trader/responses/book_records.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

namespace num = records::numbers;

bool equals_int(PyObject* value, long long n) { return values::equals(value, py::int_(n).ptr()); }

// One combination record and the volume it gives back.
struct Split {
    // Borrowed: the `held` vector in uncombine keeps the record alive until the last split is
    // done.
    PyObject* record;
    long long moved;
    long long left;
};

// The records of the selected combination trades still holding volume, by
// leg (0: LegID 0, 1: LegID 1), each in book order, and each also held in
// `held`: comparing or hashing fields, and the rework after, can run Python
// code that takes a record out of the book.
void gather_leg_records(CombRework& w, std::vector<PyObject*> (&legs)[2], std::vector<py::object>& held) {
    PyObject* book = w.st.PositionCombineDetailDict.ptr();
    py::object combination = return_field(w.rsp, keys::InstrumentID);
    py::object direction = return_field(w.rsp, keys::Direction);
    // Two passes: the first picks trades by their LegID 0 record alone, the second takes both legs
    // of those trades by ComTradeID. A LegID 1 record is therefore never compared with the
    // return's combination or direction.
    py::set trades;
    for (py::handle read : walks::dict_values(book)) {
        PyObject* record = read.ptr();
        if (equals_int(required(record, keys::TotalAmt).ptr(), 0)) continue;
        if (!equals_int(required(record, keys::LegID).ptr(), 0)) continue;
        if (!values::equals(required(record, keys::CombInstrumentID), combination)) continue;
        if (!values::equals(required(record, keys::Direction), direction)) continue;
        trades.add(required(record, keys::ComTradeID));
    }
    for (py::handle read : walks::dict_values(book)) {
        PyObject* record = read.ptr();
        if (!trades.contains(required(record, keys::ComTradeID))) continue;
        if (equals_int(required(record, keys::TotalAmt).ptr(), 0)) continue;
        py::object leg = required(record, keys::LegID);
        if (equals_int(leg.ptr(), 0)) {
            legs[0].push_back(record);
            held.push_back(py::reinterpret_borrow<py::object>(read));
        } else if (equals_int(leg.ptr(), 1)) {
            legs[1].push_back(record);
            held.push_back(py::reinterpret_borrow<py::object>(read));
        }
    }
}

// Oldest first: OpenDate, TradeID, ComTradeID. The candidates share one
// combination, so the DCE/GFEX type priority would be the same for all.
std::vector<PyObject*> oldest_first(const std::vector<PyObject*>& records) {
    rates::OrderingRules rules;
    rules.combination_priority = false;
    const std::vector<std::size_t> order = rates::fill_order(records, rates::OrderingMode::Combination, rules, {});
    std::vector<PyObject*> sorted;
    sorted.reserve(records.size());
    // fill_order yields positions in `records`, not records: an order of 2, 0, 1 puts the third
    // record first.
    for (std::size_t i : order) sorted.push_back(records[i]);
    return sorted;
}

// What each record gives, walking the first-leg list, then the second.
std::vector<Split> plan_splits(CombRework& w, const std::vector<PyObject*> (&legs)[2]) {
    std::vector<Split> splits;
    // A copy, so planning leaves w.remaining as it was. With 5 to give back and records of 3 and
    // 4, the first gives 3 (left 0) and the second 2 (left 2). If the records hold less than
    // asked, the plan covers just what they hold.
    long long remaining[2] = {w.remaining[0], w.remaining[1]};
    for (const std::vector<PyObject*>& list : legs) {
        for (PyObject* record : list) {
            const long long amount = whole_field(record, keys::TotalAmt, "组合持仓明细的TotalAmt");
            if (amount == 0) continue;
            long long& left_of_role = remaining[equals_int(required(record, keys::LegID).ptr(), 0) ? 0 : 1];
            // Catches a leg with nothing to give back from the start; the same test after the
            // subtraction ends the list once the leg is used up. Either way the other leg's list
            // is still considered.
            if (left_of_role <= 0) break;
            const long long moved = std::min(left_of_role, amount);
            splits.push_back({record, moved, std::max(amount - moved, 0LL)});
            left_of_role -= moved;
            if (left_of_role <= 0) break;
        }
        if (remaining[0] <= 0 && remaining[1] <= 0) break;
    }
    return splits;
}

void check_legs_listed(CombRework& w, const std::vector<Split>& splits) {
    for (const Split& s : splits) {
        py::object leg = required(s.record, keys::InstrumentID);
        if (find_instrument(w.st, leg.ptr()) == nullptr)
            throw ReworkRefusal("组合腿合约不在合约表中:" + values::text_of(leg));
        py::str combined = detail_key(s.record, keys::combined_trade_type);
        const int held = PyDict_Contains(w.st.PositionDetailDict.ptr(), combined.ptr());
        if (held < 0) throw py::error_already_set();
        if (held == 0) throw ReworkRefusal("组合腿的组合持仓明细不存在,明细键:" + values::text_of(combined));
    }
}

void split_one(CombRework& w, const Split& s) {
    TraderSession& st = w.st;
    PyObject* record = s.record;
    PyObject* details = st.PositionDetailDict.ptr();
    py::object leg = required(record, keys::InstrumentID);
    // The lookup result is used without a null test because check_legs_listed has already refused
    // a leg missing from the instrument table.
    py::object multiple = required(find_instrument(st, leg.ptr()), keys::VolumeMultiple);
    // One record leads to both details: the two keys differ in the trade type passed to
    // detail_key.
    py::str combined_key = detail_key(record, keys::combined_trade_type);
    py::str plain_key = detail_key(record, keys::zero_code);
    py::object combined = required(details, combined_key.ptr());
    const LegRates rates = leg_rates(w, leg.ptr(), required(record, keys::Direction).ptr(), combined.ptr());
    const long long volume = whole_field(combined.ptr(), keys::Volume, "组合持仓明细的Volume");
    // Priced for the moved volume only, so the result can be added to a plain detail that already
    // holds margin.
    const LegMargins priced =
        leg_margins(required(combined.ptr(), keys::OpenPrice).ptr(), multiple.ptr(), rates, s.moved);
    if (volume == 0)
        responses::log_line(st,
                            " -拆分组合:组合持仓明细数量为0,盈亏不按比例转移,数量保持为0,明细键:" +
                                values::text_of(combined_key) + "\n",
                            true);

    PyObject* found = PyDict_GetItemWithError(details, plain_key.ptr());
    // A null result means either an absent key or a failed lookup; only the pending Python error
    // tells them apart.
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found == nullptr) {
        // The deep copy keeps the changes below off the combined detail. The new detail gets its
        // volume, margins and profits before store_entry files it, so a failure on the way leaves
        // no half-filled entry in the book.
        py::object plain = records::deep_copied(combined.ptr());
        set_key(plain.ptr(), keys::TimeFirstVolume, py::int_(0).ptr());
        set_key(plain.ptr(), keys::Volume, py::int_(s.moved).ptr());
        set_key(plain.ptr(), keys::TradeType, keys::zero_code);
        set_key(plain.ptr(), keys::Margin, priced.margin.ptr());
        set_key(plain.ptr(), keys::ExchMargin, priced.exch_margin.ptr());
        move_detail_profits(w, combined.ptr(), volume, plain.ptr(), true, s.moved);
        store_entry(w, details, plain_key.ptr(), plain.ptr());
    } else {
        // The lookup gave a borrowed pointer; this reference keeps the detail alive while the
        // field work below runs.
        py::object plain = py::reinterpret_borrow<py::object>(found);
        const long long plain_volume = whole_field(found, keys::Volume, "持仓明细的Volume");
        // Both sums are formed before the first write, so a missing margin field raises while this
        // detail is still unchanged.
        py::object margin = num::add(required(found, keys::Margin), priced.margin);
        py::object exch_margin = num::add(required(found, keys::ExchMargin), priced.exch_margin);
        write_field(w, found, keys::Volume, py::int_(plain_volume + s.moved));
        write_field(w, found, keys::Margin, margin);
        write_field(w, found, keys::ExchMargin, exch_margin);
        move_detail_profits(w, combined.ptr(), volume, found, false, s.moved);
    }
    // Written after the profits have moved, which were given the volume from before this split.
    // The floor keeps it from going negative: 2 held with 3 moved gives 0.
    write_field(w, combined.ptr(), keys::Volume, py::int_(std::max(volume - s.moved, 0LL)));

    const long long amount = whole_field(record, keys::TotalAmt, "组合持仓明细的TotalAmt");
    py::int_ total(amount), left(s.left);
    // Margins shrink in proportion to the volume kept: 900 on a TotalAmt of 3 with 1 left becomes
    // 900 / 3 * 1 = 300. The divisor is not zero, since plan_splits skips records whose amount is
    // 0.
    py::object margin = num::mul(num::div(required(record, keys::Margin), total), left);
    py::object exch_margin = num::mul(num::div(required(record, keys::ExchMargin), total), left);
    write_field(w, record, keys::Margin, margin);
    write_field(w, record, keys::ExchMargin, exch_margin);
    write_field(w, record, keys::TotalAmt, left);
}

}  // namespace

void uncombine(CombRework& w) {
    std::vector<PyObject*> legs[2];
    std::vector<py::object> held;  // the records in `legs`
    gather_leg_records(w, legs, held);
    for (std::vector<PyObject*>& list : legs) list = oldest_first(list);
    const std::vector<Split> splits = plan_splits(w, legs);
    check_legs_listed(w, splits);
    for (const Split& s : splits) split_one(w, s);
    // Lowered only after all splits have gone through, so an exception in split_one leaves the
    // counts as they were. What the records could not cover stays here: 5 asked with 3 held leaves
    // 2.
    for (const Split& s : splits) w.remaining[equals_int(required(s.record, keys::LegID).ptr(), 0) ? 0 : 1] -= s.moved;
}

}  // namespace fxlink::trader::returns
