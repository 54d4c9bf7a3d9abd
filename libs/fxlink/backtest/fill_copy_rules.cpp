// The backtest's fill steps on the trading session's fill rules: the opening
// detail, the close of one instrument and the spread close of a leg-1 fill,
// each close in one data_lock hold, and the combination break-up that
// follows a combination close.
#include <string>
#include <vector>

#include "backtest/chronological_sort.h"
#include "backtest/fill_copy.h"
#include "backtest/mapping_access.h"
#include "foundation/held_lock.h"
#include "foundation/held_walk.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/calls.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/position_detail_record.h"
#include "records/python_numbers.h"
#include "trader/returns/closing_fills.h"
#include "trader/returns/combination_breakup.h"
#include "trader/returns/detail_closes.h"
#include "trader/returns/opening_fills.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace num = records::numbers;
using trader::returns::BreakupRates;
using trader::returns::CloseCandidates;
using trader::returns::CombinationWalk;
using trader::returns::detail_walk;
using trader::returns::FillBooks;
using trader::returns::FillContext;
using trader::returns::is_code;
using Records = std::vector<py::object>;

// sendreq(reqfuncname, kw): the session's own, which a backtest leaves empty.
void send_request(const FillCopy& f, PyObject* name, const py::dict& kw) {
    py::handle(f.self).attr("sendreq")(py::arg("reqfuncname") = py::handle(name), py::arg("kw") = kw);
}

// What a combination close tells the break-up of one combination entry it
// drew from: the combination, its open date and leg, and the other leg's
// entries that held contracts then, in book order.
struct LegClose {
    // Owned references, so the values and entries stay usable after the closes have changed the
    // book they came from.
    py::object comtrade_id, open_date, leg_id;
    py::object other_leg_id;
    Records other_entries;
};

// Matches one leg of one combination. The leg is passed apart from `lc`, so the same record can be
// asked about its own leg or the other one.
bool same_combination(PyObject* r, const LegClose& lc, const py::object& leg_id) {
    return values::equals(item(r, keys::ComTradeID), lc.comtrade_id) &&
           values::equals(item(r, keys::OpenDate), lc.open_date) && values::equals(item(r, keys::LegID), leg_id);
}

// Contracts the entries of one leg of the combination hold now.
long long combined(const FillBooks& books, const LegClose& lc, const py::object& leg_id) {
    // Read from the book as it stands, so the result drops as closes and break-ups take contracts
    // out; 0 when no entry matches.
    long long total = 0;
    for (py::handle held : walks::dict_values(books.combinations.ptr())) {
        PyObject* r = held.ptr();
        if (same_combination(r, lc, leg_id)) total += trader::returns::count_of(r, keys::TotalAmt);
    }
    return total;
}

// Records, before a combination entry is closed, what its break-up needs;
// logs a leg detail that holds fewer contracts than the entry gives.
struct LegCloses {
    // A reference to the fill's books: this object must not outlive them.
    const FillBooks& books;
    std::vector<LegClose> entries;

    // close_entries hands it to the combination walk as a callback, with the entry and the
    // contracts to be taken from it. Each call adds one record, and break_up later works through
    // them in that order.
    void operator()(PyObject* c, long long taken) {
        LegClose lc;
        lc.comtrade_id = item(c, keys::ComTradeID);
        lc.open_date = item(c, keys::OpenDate);
        lc.leg_id = item(c, keys::LegID);
        // The legs are numbered 0 and 1: leg 1 is paired with 0, any other value with 1.
        lc.other_leg_id = py::int_(values::equals(lc.leg_id, py::int_(1)) ? 0 : 1);
        for (py::handle record : walks::dict_values(books.combinations.ptr())) {
            PyObject* r = record.ptr();
            // An entry already at 0 has nothing to give up, so it is not kept as a source for the
            // break-up.
            if (!same_combination(r, lc, lc.other_leg_id) || trader::returns::count_of(r, keys::TotalAmt) == 0)
                continue;
            lc.other_entries.push_back(py::reinterpret_borrow<py::object>(record));
        }
        py::str leg_key = records::leg_detail_key(c, "4");
        // A leg detail missing from the book is passed over without a log line; one with 2
        // contracts when 3 are taken is logged.
        PyObject* leg = dict_get(books.details, leg_key.ptr());
        if (leg != nullptr && trader::returns::count_of(leg, keys::Volume) < taken)
            books.log(" -腿持仓明细数量少于平仓数量,数量记为0,明细键:" + values::text_of(leg_key) + "\n");
        entries.push_back(std::move(lc));
    }
};

// The break-up after a combination close: for each entry drawn from, the
// contracts by which the other leg of its combination (same ComTradeID and
// OpenDate) now exceeds its own leg move out of the combination, from the
// other leg's entries in book order.
void break_up(FillCopy& f, const FillContext& c, const std::vector<LegClose>& closes) {
    // Must run after all closes of the fill, under the same data_lock hold, since it compares what
    // the two legs hold once the closes are done.
    for (const LegClose& lc : closes) {
        // Example: both legs held 5 and the close took 2 from this one, so 5 - 3 = 2 contracts of
        // the other leg lost their partner. Had both legs been closed by 2, the surplus would be 0
        // and nothing would move. Taken afresh for each record, so contracts moved out for an
        // earlier record are not counted twice.
        long long surplus = combined(f.books, lc, lc.other_leg_id) - combined(f.books, lc, lc.leg_id);
        for (const py::object& entry : lc.other_entries) {
            if (surplus <= 0) break;
            PyObject* r = entry.ptr();
            // The entry held contracts when it was recorded, but a later close or an earlier
            // break-up may have emptied it since.
            if (trader::returns::count_of(r, keys::TotalAmt) == 0) {
                f.books.log(
                    " -组合持仓明细数量已为0,拆分时略过,组合键:" + values::text_of(records::combination_key(r)) + "\n");
                continue;
            }
            py::str leg_key = records::leg_detail_key(r, "4");
            PyObject* leg = dict_get(f.books.details, leg_key.ptr());
            // The leg detail has to cover just what this entry can give up: with a surplus of 2
            // and an entry of 5, fewer than 2 contracts are logged.
            if (leg != nullptr && trader::returns::count_of(leg, keys::Volume) <
                                      std::min(surplus, trader::returns::count_of(r, keys::TotalAmt)))
                f.books.log(" -腿持仓明细数量少于拆分数量,数量记为0,明细键:" + values::text_of(leg_key) + "\n");
            // The call reports how many contracts it moved; the rest of the surplus goes on to the
            // next entry.
            surplus -= trader::returns::break_up_entry(f.books, f.legs_symbols, c, r, surplus);
        }
    }
}

// The closes write the record filed under the key a candidate's own fields
// make: a candidate that is not filed under it is a KeyError.
void require_filed(const FillBooks& books, const Records& details, const Records& combinations) {
    // Raised with the missing key itself, as a Python dict lookup would do. Callers run this check
    // before their first close, so a misfiled candidate stops the fill with no entry closed.
    auto require = [](const py::object& book, const py::str& key) {
        if (dict_get(book, key.ptr()) != nullptr) return;
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    };
    for (const py::object& d : details) {
        // The key is the five fields joined without separators: rb2510, 20250102, 0, 123 and 0
        // make rb25102025010201230. The order of the fields matters, as another order makes
        // another key.
        std::string mark;
        for (PyObject* k : {keys::InstrumentID, keys::OpenDate, keys::Direction, keys::TradeID, keys::TradeType})
            mark += values::text_of(item(d, k));
        require(books.details, py::str(mark));
    }
    for (const py::object& c : combinations) require(books.combinations, records::combination_key(c.ptr()));
}

void require_filed(const FillBooks& books, const CloseCandidates& cand) {
    require_filed(books, cand.details, cand.combinations);
}

// Closes entries of `list` in the order given until `budget` is spent. The budget is the caller's
// own variable, so consecutive calls share it and a later list gets just what the earlier ones
// left. `booked` may be null.
void close_entries(FillCopy& f, const Records& list, const py::object& price, trader::returns::BookedContracts* booked,
                   long long& budget, LegCloses& closes) {
    if (budget <= 0) return;
    CombinationWalk w;
    w.price = price;
    w.clears_leg_margins = true;
    w.booked = booked;
    // The lambda passes `closes` on by reference; a copy would collect the records and lose them
    // before break_up reads them.
    trader::returns::close_combinations(f.books, list, w, budget,
                                        [&](PyObject* comb, long long taken) { closes(comb, taken); });
}

// Single details come first; on DCE and CZCE what they leave of the volume is taken from
// combination entries, and the combinations left lopsided by that are broken up. The lock is held
// from choosing the candidates to the end, so the entries chosen are the ones closed.
void close_one_instrument(FillCopy& f, const FillContext& c) {
    if (!c.pass_one && !c.is_czce) return;  // no pass for the exchange: nothing is closed
    const FillBooks& books = f.books;
    locks::HeldLock lock(books.data_lock);
    py::object instrument_id = item(f.rsp, keys::InstrumentID);
    py::object direction = item(f.rsp, keys::Direction);
    CloseCandidates cand = trader::returns::close_candidates(books, c, instrument_id.ptr(), direction.ptr(), false);
    require_filed(books, cand);
    const long long volume = trader::returns::count_of(f.rsp.ptr(), keys::Volume);
    py::object price = item(f.rsp, keys::Price);
    trader::returns::BookedContracts booked;
    // Returns the contracts still to be closed after the details: the budget for the combination
    // entries below.
    long long budget = trader::returns::close_detail_passes(books, c, cand, volume, price, booked);
    // On other exchanges the close ends with the details, and a remaining budget is dropped.
    if (!c.is_dce && !c.is_czce) return;
    LegCloses closes{books, {}};
    // `booked` was filled by the detail passes above. It is handed on for DCE; CZCE's combination
    // walk gets none.
    close_entries(f, cand.combinations, price, c.is_dce ? &booked : nullptr, budget, closes);
    break_up(f, c, closes.entries);
}

// Leg 2's close price: the volume-weighted price of the order's leg-2 trades
// in its trades_list; without any, the fill's price (logged).
py::object leg2_price(FillCopy& f, const py::object& leg2) {
    // The stored order is read here, not the fill's copy `f.order`, so trades added to it since
    // the copy was made count too.
    PyObject* stored = dict_get(f.st->OrderDict, f.order_id.ptr());
    PyObject* trades = stored != nullptr
                           ? PyDict_Check(stored) ? PyDict_GetItemWithError(stored, keys::trades_list) : nullptr
                           : nullptr;
    // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup; just
    // the second leaves an error set, and that one is raised.
    if (trades == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // Sums start as Python ints and go through Python arithmetic, so the fields' own number types
    // decide the type of the result.
    py::object amount = py::int_(0), volume = py::int_(0);
    if (trades != nullptr && PyList_Check(trades)) {
        // A copy of the list: comparing a field can run Python code that
        // empties the order's own list.
        for (py::handle trade : walks::snapshot_of_list(trades)) {
            // The list holds trades of both legs; leg 1's must not enter the average.
            if (!values::equals(item(trade, keys::InstrumentID), leg2)) continue;
            py::object lots = item(trade, keys::Volume);
            amount = num::add(amount, num::mul(lots, item(trade, keys::Price)));
            volume = num::add(volume, lots);
        }
    }
    // Example: 2 lots at 3000 and 1 at 3003 give 9003 / 3 = 3001. A volume of 0 falls through to
    // the fill's price, which also avoids a division by zero.
    if (values::truthy(volume)) return num::div(amount, volume);
    copy_log(*f.st, " -价差合约第二腿没有成交记录,第二腿按本次成交价平仓,order_id:" + values::text_of(f.order_id) +
                        ",第二腿:" + values::text_of(leg2) + "\n");
    return item(f.rsp, keys::Price);
}

// With `own` true keeps the entries opened under this spread's id, with false the others. The two
// calls split a list without overlap, and each keeps its order.
Records own_entries(const Records& entries, const py::object& spread_id, bool own) {
    Records out;
    for (const py::object& e : entries)
        if (values::equals(item(e, keys::CombInstrumentID), spread_id) == own) out.push_back(e);
    return out;
}

// Closes both legs for the volume of leg 1's fill, each at its own price and with its own budget.
// The steps follow close_one_instrument: details, then combination entries, then the break-up, all
// in one lock hold.
void close_spread(FillCopy& f, const FillContext& c) {
    // The fill names a single leg, so the spread's id has to come from the order.
    py::object spread_id = item(f.order, keys::InstrumentID);
    std::vector<py::object> legs = records::leg_list(spread_id.ptr());
    if (legs.size() != 2) {
        PyErr_SetString(PyExc_ValueError, ("价差合约代码不是两腿组合: " + values::text_of(spread_id)).c_str());
        throw py::error_already_set();
    }
    if (!values::equals(item(f.rsp, keys::InstrumentID), legs[0])) return;  // leg 2's fill closes nothing
    if (!c.pass_one && !c.is_czce) return;
    const FillBooks& books = f.books;
    locks::HeldLock lock(books.data_lock);
    py::object price1 = item(f.rsp, keys::Price);
    // Worked out from the leg-2 trades the order lists at this moment; a leg-2 trade that arrives
    // later does not change this close.
    py::object price2 = leg2_price(f, legs[1]);
    py::object direction = item(f.rsp, keys::Direction);
    CloseCandidates leg1 = trader::returns::close_candidates(books, c, legs[0].ptr(), direction.ptr(), false);
    // Looked up with the fill's direction, which is leg 1's; the last argument is what sets leg
    // 2's lookup apart.
    CloseCandidates leg2 = trader::returns::close_candidates(books, c, legs[1].ptr(), direction.ptr(), true);
    // Both legs are checked before either is closed, so a misfiled leg-2 entry cannot leave leg 1
    // closed alone.
    require_filed(books, leg1);
    require_filed(books, leg2);
    const long long volume = trader::returns::count_of(f.rsp.ptr(), keys::Volume);
    trader::returns::BookedContracts booked;
    trader::returns::BookedContracts* dce_booked = c.is_dce ? &booked : nullptr;

    // One budget per leg: a shortage of details on one leg does not reduce what is closed on the
    // other.
    long long budget1 = volume, budget2 = volume;
    if (c.pass_one) {
        // DCE's first pass counts down TimeFirstVolume, the other exchanges' Volume. DCE's Volume
        // gets its own walk further down.
        PyObject* counter = c.is_dce ? keys::TimeFirstVolume : keys::Volume;
        trader::returns::close_details(books, leg1.details, detail_walk(counter, !c.is_dce, true, price1, dce_booked),
                                       budget1);
        trader::returns::close_details(books, leg2.details, detail_walk(counter, !c.is_dce, true, price2, dce_booked),
                                       budget2);
    }
    if (!c.is_dce && !c.is_czce) return;
    // The full volume again, not the rest of the first pass. For a DCE fill of 3, the first pass
    // spends 3 on TimeFirstVolume and the next walk must spend the same 3 on Volume; without the
    // reset it would find a budget of 0.
    budget1 = budget2 = volume;
    // Details come before combination entries: with a fill of 5 and 3 contracts here, the
    // combinations are asked for 2.
    trader::returns::close_details(books, leg1.plain_details,
                                   detail_walk(keys::Volume, true, c.is_czce, price1, nullptr), budget1);
    trader::returns::close_details(books, leg2.plain_details,
                                   detail_walk(keys::Volume, true, c.is_czce, price2, nullptr), budget2);
    LegCloses closes{books, {}};
    if (c.is_dce) {
        // On DCE the entries opened under this very spread go first, and those of other
        // combinations holding the same leg are used for what is left.
        close_entries(f, own_entries(leg1.combinations, spread_id, true), price1, dce_booked, budget1, closes);
        close_entries(f, own_entries(leg1.combinations, spread_id, false), price1, dce_booked, budget1, closes);
        close_entries(f, own_entries(leg2.combinations, spread_id, true), price2, dce_booked, budget2, closes);
        close_entries(f, own_entries(leg2.combinations, spread_id, false), price2, dce_booked, budget2, closes);
    } else {
        // CZCE takes the entries in the candidates' order, whatever spread they belong to.
        close_entries(f, leg1.combinations, price1, nullptr, budget1, closes);
        close_entries(f, leg2.combinations, price2, nullptr, budget2, closes);
    }
    // Waits until both legs are closed. Run between them, it would see leg 1 down by 2 and move 2
    // of leg 2's contracts out of the combination, the very ones leg 2's close is about to take.
    break_up(f, c, closes.entries);
}

// TradeType 4 marks a leg of a combination and gets a leg detail; other opening fills get a plain
// one.
void open_position(FillCopy& f, const FillContext& c) {
    if (is_code(item(f.rsp, keys::TradeType).ptr(), '4'))
        trader::returns::leg_detail_open(f.books, c);
    else
        trader::returns::plain_open(f.books, c);
    // Tested on the order, since the fill's own InstrumentID is a single leg even when a spread
    // was ordered.
    py::object order_instrument = item(f.order, keys::InstrumentID);
    if (records::is_combination_id(order_instrument.ptr())) {
        py::dict kw;
        kw[py::handle(keys::CombInstrumentID)] = order_instrument;
        kw[py::handle(keys::no_back)] = py::handle(Py_True);
        send_request(f, keys::ReqQryInvestorPositionCombineDetail, kw);
    }
}

}  // namespace

void copy_log(BacktestSession& st, const std::string& text) { session_log(st, stamps::long_form() + text); }

// Starts from the session's books and replaces the rules that differ. The callbacks keep `self`
// and `st` as bare pointers without a reference, so the books must not outlive either.
FillBooks backtest_fill_books(PyObject* self, BacktestSession& st, PyObject* fill) {
    FillBooks books = trader::returns::books_of_session(self, st);
    BacktestSession* session = &st;
    py::object fill_day = item(fill, keys::TradingDay);
    // Evaluated at each call, so a TradingDay set after the books were made is picked up. The
    // fill's day is held by the callback itself.
    books.trading_day = [session, fill_day] { return session->TradingDay ? session->TradingDay : fill_day; };
    books.log = [session](const std::string& text) { copy_log(*session, text); };
    books.option_margin = [self](PyObject* instrument_id, PyObject* price) {
        return py::handle(self).attr("get_option_magin")(py::handle(instrument_id), py::handle(price),
                                                         py::arg("UnderlyingPrice") = 0, py::arg("HedgeFlag") = "1",
                                                         py::arg("block") = true);
    };
    // The rates come from the entry's own InstrumentID; the other two arguments are ignored.
    books.breakup_rates = [self](PyObject* combination, PyObject*, bool) {
        py::object rates = py::handle(self).attr("get_symbol_marginrate")(item(combination, keys::InstrumentID),
                                                                          py::arg("block") = true);
        // Direction 0 takes the Long ratios, any other value the Short ones.
        const bool long_side = is_code(item(combination, keys::Direction).ptr(), '0');
        BreakupRates r;
        r.by_money = item(rates, long_side ? keys::LongMarginRatioByMoney : keys::ShortMarginRatioByMoney);
        r.by_volume = item(rates, long_side ? keys::LongMarginRatioByVolume : keys::ShortMarginRatioByVolume);
        r.exchange = item(rates, long_side ? keys::LongMarginRatio : keys::ShortMarginRatio);
        return r;
    };
    books.ordering = kOrderingRules;
    books.close_sets_settlement_price = false;
    books.option_profits = true;
    return books;
}

void apply_fill_copy(FillCopy& f) {
    // Added before the fill is sorted out, so the instrument is refreshed even when the fill
    // closes nothing, as with leg 2 of a spread.
    f.legs_symbols.add(item(f.rsp, keys::InstrumentID));
    FillContext c = trader::returns::fill_context(f.books, f.rsp.ptr());
    // The offset is tested before the trade type: an opening combination leg also has TradeType 4
    // and must not reach close_spread.
    if (is_code(item(f.rsp, keys::OffsetFlag).ptr(), '0')) {
        open_position(f, c);
    } else if (is_code(item(f.rsp, keys::TradeType).ptr(), '4')) {
        close_spread(f, c);
    } else {
        close_one_instrument(f, c);
    }
}

}  // namespace fxlink::backtest
