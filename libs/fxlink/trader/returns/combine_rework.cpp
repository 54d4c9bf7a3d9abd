/*
 * Applies a combine return to the books in two phases. classify, gather, next_trade_number and
 * plan settle the leg rules, the eligible details, the id and the volume of each step without
 * changing a position or combination record; combine_one then carries out the steps one by one.
 * The volume wanted for each leg arrives in w.remaining, which plan lowers as it hands volume out.
 * A refusal in the first phase therefore leaves both books as they were, and the session's
 * ComTradeID counter is stored only after the last step.
 */
#include "trader/returns/combine_rework.h"

#include <algorithm>
#include <vector>

#include "foundation/held_walk.h"
#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/exchange_rules.h"
#include "records/instrument_kind.h"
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

// The pieces of text.split(separator), when there are exactly two.
bool split_two(PyObject* text, const char* separator, py::object& first, py::object& second) {
    // A value that is not text yields false instead of an exception, so the caller can refuse it
    // with the value shown. The outputs are assigned only when there are exactly two pieces.
    if (!PyUnicode_Check(text)) return false;
    py::list parts = py::reinterpret_steal<py::list>(PyUnicode_Split(text, py::str(separator).ptr(), -1));
    if (!parts) throw py::error_already_set();
    if (PyList_GET_SIZE(parts.ptr()) != 2) return false;
    first = parts[0];
    second = parts[1];
    return true;
}

// The first leg is always taken in the action's direction, so only the second needs a flag. False
// means that leg is held in the other direction.
struct Combination {
    py::object type, legs[2];
    bool same_direction = false;  // the second leg is held in the action's direction
};

// "SP a&b" gives type SP with legs a and b. A second blank or a second "&" makes three pieces and
// is refused. The type is judged only after both legs were found, so an unknown leg is reported
// before an unknown type.
Combination classify(CombRework& w) {
    py::object id = return_field(w.rsp, keys::InstrumentID);
    Combination c;
    py::object leg_text;
    if (!split_two(id.ptr(), " ", c.type, leg_text) || !split_two(leg_text.ptr(), "&", c.legs[0], c.legs[1]))
        throw ReworkRefusal("组合合约代码不是\"类型 腿1&腿2\"的形式:" + values::repr_of(id));
    PyObject* first = nullptr;
    for (int i = 0; i < 2; ++i) {
        PyObject* record = find_instrument(w.st, c.legs[i].ptr());
        if (record == nullptr) throw ReworkRefusal("组合腿合约不在合约表中:" + values::text_of(c.legs[i]));
        if (i == 0) first = record;
    }
    PyObject* type = c.type.ptr();
    for (const char* opposite : {"SP", "SPC", "BLS", "BES", "OPL"})
        if (values::is_text(type, opposite)) return c;
    for (const char* same : {"STD", "STG"})
        if (values::is_text(type, same)) {
            c.same_direction = true;
            return c;
        }
    // These two types do not fix the second leg's direction themselves; the first leg's option
    // type does. A call puts the second leg in the opposite direction, a put in the same one, and
    // a code that is neither falls through to the refusal.
    if (values::is_text(type, "BFO") || values::is_text(type, "PRT")) {
        PyObject* options_type = PyDict_GetItemWithError(first, keys::OptionsType);
        if (options_type == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (records::is_call_code(options_type)) return c;
        if (records::is_put_code(options_type)) {
            c.same_direction = true;
            return c;
        }
    }
    throw ReworkRefusal("无法识别的组合类型:" + values::repr_of(c.type));
}

// Which details of SHFE and INE the return's OffsetFlag admits by their
// OpenDate; every detail on the other exchanges.
struct Admission {
    // Today admits details whose OpenDate equals the trading day, Earlier admits the others.
    // OpenDate is read only for these two rules.
    enum { All, Today, Earlier, None } rule = All;
    py::object trading_day;

    bool admits(PyObject* detail) const {
        if (rule == All) return true;
        if (rule == None) return false;
        const bool today = values::equals(required(detail, keys::OpenDate), trading_day);
        return rule == Today ? today : !today;
    }
};

Admission admission(CombRework& w) {
    Admission a;
    py::object exchange = return_field(w.rsp, keys::ExchangeID);
    // Returning here leaves the rule at All without reading OffsetFlag, which matters only where
    // today's positions are kept apart.
    if (!records::keeps_today_apart(exchange.ptr())) return a;
    a.trading_day = w.st.TradingDay;
    py::object flag = return_field(w.rsp, keys::OffsetFlag);
    if (values::is_text(flag.ptr(), "3"))
        a.rule = Admission::Today;
    else if (values::is_text(flag.ptr(), "1") || values::is_text(flag.ptr(), "4"))
        a.rule = Admission::Earlier;
    else if (values::is_text(flag.ptr(), "5") || values::is_text(flag.ptr(), "6"))
        a.rule = Admission::All;
    else {
        // An unknown flag is no refusal: gather then finds no details, plan makes no steps, and
        // combine still stores the counter.
        a.rule = Admission::None;
        responses::log_line(w.st,
                            " -申请组合回报的开平标志OffsetFlag为" + values::repr_of(flag) + ",交易所" +
                                values::text_of(exchange) + "无可组合的持仓明细:" + dailylog::shown(w.rsp) + "\n",
                            true);
    }
    return a;
}

// The plain details of each leg that may be combined, oldest first, each
// also held in `held`: comparing fields, and the rework after, can run
// Python code that takes a detail out of the book.
void gather(CombRework& w, const Combination& c, std::vector<PyObject*> (&legs)[2], std::vector<py::object>& held) {
    // Worked out once before the walk, so an unusable flag is logged once and not for each detail.
    const Admission admitted = admission(w);
    py::object direction = return_field(w.rsp, keys::Direction);
    for (py::handle record : walks::dict_values(w.st.PositionDetailDict.ptr())) {
        PyObject* detail = record.ptr();
        if (values::equals(required(detail, keys::TradeType), keys::combined_trade_type)) continue;
        if (values::equals(required(detail, keys::Volume), py::int_(0))) continue;
        py::object instrument = required(detail, keys::InstrumentID);
        const bool same = values::equals(required(detail, keys::Direction), direction);
        // For an SP action in Direction "0", leg 0 takes details in "0" and leg 1 takes details in
        // the other direction; for STD both take "0". The else-if lets a detail join one leg at
        // most, even if both legs name the same instrument, so its volume cannot be offered twice.
        if (values::equals(instrument, c.legs[0]) && same && admitted.admits(detail)) {
            legs[0].push_back(detail);
            held.push_back(py::reinterpret_borrow<py::object>(record));
        } else if (values::equals(instrument, c.legs[1]) && same == c.same_direction && admitted.admits(detail)) {
            legs[1].push_back(detail);
            held.push_back(py::reinterpret_borrow<py::object>(record));
        }
    }
    for (std::vector<PyObject*>& list : legs) {
        // fill_order returns positions in the list, not the details, so each list is rebuilt from
        // them. The raw pointers stay valid through `held`.
        const std::vector<std::size_t> order =
            rates::fill_order(list, rates::OrderingMode::Position, rates::OrderingRules{}, {});
        std::vector<PyObject*> sorted;
        for (std::size_t i : order) sorted.push_back(list[i]);
        list = std::move(sorted);
    }
}

// The ComTradeID of the action and the counter's value after it: the
// return's own when it is new to the book, else the next local number.
struct TradeNumber {
    py::object id;
    long long counter;
};

// Combination records are searched for the return's id, so this has to run before combine_one adds
// records under that same id.
TradeNumber next_trade_number(CombRework& w) {
    py::object given = return_field(w.rsp, keys::ComTradeID);
    const long long current = w.st.ComTradeID.load();
    bool known = false;
    for (py::handle record : walks::dict_values(w.st.PositionCombineDetailDict))
        if ((known = values::equals(required(record.ptr(), keys::ComTradeID), given))) break;
    // An empty id or one already in the book is replaced: with the counter at 41 the action gets
    // id "42" and the counter becomes 42.
    if (!values::truthy(given) || known) return {py::str(std::to_string(current + 1)), current + 1};

    // The whole number the id reads as once its blanks are gone.
    long long number = 0;
    bool whole = false;
    if (PyUnicode_Check(given.ptr())) {
        // Blanks are dropped only to read the number; the id itself is returned as it came. "  57"
        // reads as 57 but is recorded with its blanks.
        py::object bare = given.attr("replace")(" ", "");
        PyObject* parsed = PyLong_FromUnicodeObject(bare.ptr(), 10);
        if (parsed == nullptr) {
            // A text that does not parse leaves a Python error set. It is cleared here so that the
            // refusal below is the only failure the caller sees.
            PyErr_Clear();
        } else {
            int overflow = 0;
            // A number too large for long long is refused just like text that is no number, since
            // the counter could not hold it.
            number = PyLong_AsLongLongAndOverflow(parsed, &overflow);
            Py_DECREF(parsed);
            whole = overflow == 0;
        }
    }
    if (!whole) throw ReworkRefusal("组合成交编号ComTradeID不是整数:" + values::repr_of(given));
    // The counter never moves backwards: with the counter at 100, id 57 leaves it at 100 and id
    // 130 raises it to 130.
    return {given, std::max(number, current)};
}

// `detail` is a borrowed pointer, kept alive by the `held` list in combine until the steps have
// run.
struct Step {
    PyObject* detail;
    long long moved;
    int leg_id;
};

// Volume is handed out in list order until a leg's need is met. With 5 wanted and details of 3 and
// 4, the steps move 3 and 2. No step moves more than its detail holds.
std::vector<Step> plan(CombRework& w, const std::vector<PyObject*> (&legs)[2]) {
    std::vector<Step> steps;
    for (int leg_id = 0; leg_id < 2; ++leg_id) {
        // A reference, so what the details could not cover stays visible in w.remaining
        // afterwards.
        long long& remaining = w.remaining[leg_id];
        for (PyObject* detail : legs[leg_id]) {
            const long long volume = whole_field(detail, keys::Volume, "持仓明细的Volume");
            // combine_one divides the detail's margins by its Volume, so an empty detail must not
            // become a step.
            if (volume == 0) continue;
            if (remaining <= 0) break;
            const long long moved = std::min(remaining, volume);
            steps.push_back({detail, moved, leg_id});
            remaining -= moved;
            if (remaining <= 0) break;
        }
    }
    return steps;
}

// The combination record of one step, its 21 keys in their order.
py::dict combination_record(CombRework& w, PyObject* plain, const py::object& id, int leg_id, const LegRates& rates,
                            const LegMargins& priced, long long moved) {
    // Account and exchange fields come from the return, while Direction, InstrumentID, OpenDate
    // and TradeID come from the plain detail. Direction has to, because the second leg can be held
    // against the action's direction.
    PyObject* rsp = w.rsp;
    py::dict r;
    auto put = [&r](PyObject* key, const py::handle& value) { r[py::handle(key)] = value; };
    put(keys::Margin, priced.margin);
    put(keys::ExchMargin, priced.exch_margin);
    put(keys::TotalAmt, py::int_(moved));
    put(keys::BrokerID, return_field(rsp, keys::BrokerID));
    put(keys::ComTradeID, id);
    put(keys::CombInstrumentID, return_field(rsp, keys::InstrumentID));
    put(keys::Direction, required(plain, keys::Direction));
    put(keys::ExchangeID, return_field(rsp, keys::ExchangeID));
    put(keys::HedgeFlag, return_field(rsp, keys::HedgeFlag));
    put(keys::InstrumentID, required(plain, keys::InstrumentID));
    put(keys::InvestUnitID, return_field(rsp, keys::InvestUnitID));
    put(keys::InvestorID, return_field(rsp, keys::InvestorID));
    put(keys::LegID, py::int_(leg_id));
    put(keys::LegMultiple, py::int_(1));
    put(keys::MarginRateByMoney, rates.by_money);
    put(keys::MarginRateByVolume, rates.by_volume);
    put(keys::OpenDate, required(plain, keys::OpenDate));
    put(keys::SettlementID, return_field(rsp, keys::SettlementID));
    // The group id repeats the action's ComTradeID, so both legs' records share it.
    put(keys::TradeGroupID, id);
    put(keys::TradeID, required(plain, keys::TradeID));
    put(keys::TradingDay, return_field(rsp, keys::TradingDay));
    return r;
}

// Rates, price and the old Volume are all read before the first write. Profits move next, then the
// plain detail gives up margin and volume, and the combination record is stored last.
void combine_one(CombRework& w, const Step& s, const py::object& id) {
    TraderSession& st = w.st;
    PyObject* plain = s.detail;
    PyObject* details = st.PositionDetailDict.ptr();
    py::object leg = required(plain, keys::InstrumentID);
    // The instrument comes from a detail that matched one of the legs classify had already found
    // in the table.
    py::object multiple = required(find_instrument(st, leg.ptr()), keys::VolumeMultiple);
    const LegRates rates = leg_rates(w, leg.ptr(), required(plain, keys::Direction).ptr(), plain);
    const LegMargins priced = leg_margins(required(plain, keys::OpenPrice).ptr(), multiple.ptr(), rates, s.moved);
    const long long volume = whole_field(plain, keys::Volume, "持仓明细的Volume");

    py::str combined_key = detail_key(plain, keys::combined_trade_type);
    PyObject* found = PyDict_GetItemWithError(details, combined_key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // Held: a write that lets an old value go can run its __del__.
    const py::object held_found = py::reinterpret_borrow<py::object>(found);
    if (found == nullptr) {
        // The deep copy keeps the new detail from sharing nested values with the plain one. Its
        // margins are reset to 0 because the copied amounts belong to the plain detail, while the
        // combined contracts' margin goes into the combination record.
        py::object combined = records::deep_copied(plain);
        set_key(combined.ptr(), keys::TimeFirstVolume, py::int_(0).ptr());
        set_key(combined.ptr(), keys::Volume, py::int_(s.moved).ptr());
        set_key(combined.ptr(), keys::TradeType, keys::combined_trade_type);
        set_key(combined.ptr(), keys::Margin, py::int_(0).ptr());
        set_key(combined.ptr(), keys::ExchMargin, py::int_(0).ptr());
        // The profit move is given the plain detail's Volume from before this step, and runs
        // before the combined detail is put in the book.
        move_detail_profits(w, plain, volume, combined.ptr(), true, s.moved);
        store_entry(w, details, combined_key.ptr(), combined.ptr());
    } else {
        // An existing combined detail gains volume and its profit share only; its margins are left
        // alone for the same reason as above.
        const long long combined_volume = whole_field(found, keys::Volume, "组合持仓明细的Volume");
        write_field(w, found, keys::Volume, py::int_(combined_volume + s.moved));
        move_detail_profits(w, plain, volume, found, false, s.moved);
    }

    // The plain detail loses the moved contracts' share. With Margin 900, Volume 3 and 2 moved,
    // 900 - 900 / 3 * 2 = 300 remains for the last contract.
    py::int_ total(volume), moved(s.moved);
    for (PyObject* key : {keys::Margin, keys::ExchMargin}) {
        py::object value = required(plain, key);
        write_field(w, plain, key, num::sub(value, num::mul(num::div(value, total), moved)));
    }
    write_field(w, plain, keys::Volume, py::int_(volume - s.moved));

    py::dict record = combination_record(w, plain, id, s.leg_id, rates, priced, s.moved);
    // OpenDate, LegID and TradeID tell apart the steps of one action, which share the ComTradeID.
    py::str key =
        responses::joined_fields(record.ptr(), {keys::ComTradeID, keys::OpenDate, keys::LegID, keys::TradeID});
    store_entry(w, st.PositionCombineDetailDict.ptr(), key.ptr(), record.ptr());
}

}  // namespace

void combine(CombRework& w) {
    const Combination c = classify(w);
    std::vector<PyObject*> legs[2];
    std::vector<py::object> held;  // the details in `legs`
    gather(w, c, legs, held);
    const TradeNumber number = next_trade_number(w);
    const std::vector<Step> steps = plan(w, legs);
    for (const Step& s : steps) combine_one(w, s, number.id);
    // An exception in a step skips this store, so the counter keeps its old value. With no steps
    // at all it is still stored.
    w.st.ComTradeID.store(number.counter);
}

}  // namespace fxlink::trader::returns
