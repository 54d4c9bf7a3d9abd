/*
 * Takes closed contracts out of the books and realises their profit. close_details works on
 * position details, close_combinations on combination records and the leg details behind them;
 * each lowers a budget passed by reference and stops once it is spent. ordered sets the sequence
 * of the lists they walk. When both walks share a BookedContracts map, close_details notes the
 * contracts whose profit it booked and close_combinations leaves those out, so the details walk
 * has to come first. prefetch_breakup_rates belongs before the closing lock is taken.
 */
#include "trader/returns/detail_closes.h"

#include <algorithm>
#include <string>

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/position_detail_record.h"
#include "records/python_numbers.h"
#include "trader/rates/rate_queries.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

namespace num = records::numbers;

// X / divisor * factor, in that order.
py::object prorated(const py::object& x, long long divisor, long long factor) {
    // A value of 900 over 3 contracts with 2 left gives 900 / 3 * 2 = 600. The divisor must not be
    // 0, which callers ensure by skipping empty counts first.
    return num::mul(num::div(x, py::int_(divisor)), py::int_(factor));
}

// Books the close profit of `contracts` of detail `r` closed at `price`: by
// date against its OpenPrice when opened on the trading day, else against
// its LastSettlementPrice; by trade against its OpenPrice; at the detail's
// own instrument's multiplier.
void book_close_profit(const FillBooks& books, PyObject* r, long long contracts, const py::object& price) {
    py::object direction = field(r, keys::Direction);
    const bool long_side = is_code(direction.ptr(), '0');
    // A direction that is neither long nor short books nothing, as the sign of the profit would be
    // unknown.
    if (!long_side && !is_code(direction.ptr(), '1')) return;
    py::object multiple = volume_multiple_of(books, field(r, keys::InstrumentID).ptr());
    py::object open_price = field(r, keys::OpenPrice);
    const bool today = values::equals(field(r, keys::OpenDate), books.trading_day());
    py::object base = today ? open_price : field(r, keys::LastSettlementPrice);
    py::int_ n(contracts);
    // A long detail opened on an earlier day at 100, last settled at 110 and closed at 115 with 2
    // contracts and multiplier 10 adds 2 * 5 * 10 = 100 by date and 2 * 15 * 10 = 300 by trade.
    // The short side swaps the operands. Both amounts add to what earlier closes booked.
    py::object by_date = long_side ? num::sub(price, base) : num::sub(base, price);
    py::object by_trade = long_side ? num::sub(price, open_price) : num::sub(open_price, price);
    set_field(r, keys::CloseProfitByDate,
              num::add(field(r, keys::CloseProfitByDate), num::mul(num::mul(n, by_date), multiple)));
    set_field(r, keys::CloseProfitByTrade,
              num::add(field(r, keys::CloseProfitByTrade), num::mul(num::mul(n, by_trade), multiple)));
}

// Whether a close of this instrument books its position and close profits.
bool books_profits_of(const FillBooks& books, PyObject* instrument_id) {
    // With option_profits on, the instrument is not looked up at all.
    return books.option_profits || !is_option_instrument(books, instrument_id);
}

}  // namespace

void fill_log(TraderSession& st, const std::string& text) { responses::log_line(st, text, true); }

bool passes_exchange_rule(const FillBooks& books, const FillContext& c, PyObject* offset_flag, PyObject* open_date) {
    // Where today's positions are not kept apart, each flag may close each detail. Otherwise "2",
    // "5" and "6" ignore the date, "3" needs an OpenDate equal to the trading day, "1" and "4"
    // need a different one, and other flags close nothing.
    if (!c.keeps_today_apart) return true;
    if (is_code(offset_flag, '2') || is_code(offset_flag, '5') || is_code(offset_flag, '6')) return true;
    const bool today = values::equals(open_date, books.trading_day());
    if (is_code(offset_flag, '3')) return today;
    if (is_code(offset_flag, '1') || is_code(offset_flag, '4')) return !today;
    return false;
}

std::vector<py::object> ordered(const FillBooks& books, const std::vector<py::object>& records,
                                rates::OrderingMode mode, bool priority) {
    std::vector<PyObject*> raw;
    raw.reserve(records.size());
    for (const py::object& r : records) raw.push_back(r.ptr());
    // A copy, so switching the priority off for this call leaves the books' own rules alone.
    // Priority applies only when both the books and the caller want it.
    rates::OrderingRules rules = books.ordering;
    rules.combination_priority = rules.combination_priority && priority;
    // Holds the table for the lookup below, which fill_order may call while sorting.
    py::object table = books.instruments;
    rates::ExchangeLookup exchange_of = [&](PyObject* instrument_id) {
        return field(field(table.ptr(), instrument_id), keys::ExchangeID);
    };
    std::vector<py::object> out;
    out.reserve(records.size());
    // fill_order gives positions in `raw`, which match those in `records`, so the result is built
    // from owned references.
    for (std::size_t i : rates::fill_order(raw, mode, rules, exchange_of)) out.push_back(records[i]);
    return out;
}

// `booked` is kept as a pointer, so the caller's map must outlive the walk; null means booked
// contracts are not noted.
DetailWalk detail_walk(PyObject* counter, bool releases_margin, bool books_profit, const py::object& price,
                       BookedContracts* booked) {
    DetailWalk w;
    w.counter = counter;
    w.releases_margin = releases_margin;
    w.books_profit = books_profit;
    w.price = price;
    w.booked = booked;
    return w;
}

void close_details(const FillBooks& books, const std::vector<py::object>& list, const DetailWalk& w,
                   long long& budget) {
    for (const py::object& record : list) {
        PyObject* r = record.ptr();
        // The counter field is chosen by the caller, so one walk can count down different volume
        // fields. A count of 0 is skipped, as it would be a divisor below.
        const long long have = count_of(r, w.counter);
        if (have == 0) continue;
        // With 5 held and a budget of 2, 2 are taken and 3 left, and the margins and position
        // profits keep 3/5 of their value. A record smaller than the budget is emptied and the
        // walk goes on.
        const long long taken = std::min(have, budget);
        const long long left = std::max(have - taken, 0LL);
        if (w.releases_margin) {
            set_field(r, keys::Margin, prorated(field(r, keys::Margin), have, left));
            set_field(r, keys::ExchMargin, prorated(field(r, keys::ExchMargin), have, left));
        }
        if (books.close_sets_settlement_price) set_field(r, keys::SettlementPrice, w.price);
        if (w.books_profit && books_profits_of(books, field(r, keys::InstrumentID).ptr())) {
            set_field(r, keys::PositionProfitByDate, prorated(field(r, keys::PositionProfitByDate), have, left));
            set_field(r, keys::PositionProfitByTrade, prorated(field(r, keys::PositionProfitByTrade), have, left));
            book_close_profit(books, r, taken, w.price);
            // Keyed by the detail object itself, which is how close_combinations finds it again
            // through the book.
            if (w.booked != nullptr) (*w.booked)[r] += taken;
        }
        set_field(r, w.counter, py::int_(left));
        // A budget the list cannot cover stays above 0 for the caller to use.
        budget -= taken;
        if (budget <= 0) return;
    }
}

void close_combinations(const FillBooks& books, const std::vector<py::object>& list, const CombinationWalk& w,
                        long long& budget, const Touched& touched) {
    for (const py::object& record : list) {
        PyObject* c = record.ptr();
        const long long amount = count_of(c, keys::TotalAmt);
        if (amount == 0) continue;
        const long long taken = std::min(budget, amount);
        const long long left = std::max(amount - taken, 0LL);
        py::str leg_key = records::leg_detail_key(c, "4");
        // Called before the record changes, so the callback still sees the old TotalAmt. It also
        // runs for a record without a leg detail.
        touched(c, taken);
        PyObject* r = PyDict_GetItemWithError(books.details.ptr(), leg_key.ptr());
        if (r == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // Wrapping a null pointer gives an empty object, which is the test for a missing leg;
        // otherwise this keeps the leg alive during the writes.
        py::object leg = py::reinterpret_borrow<py::object>(r);
        if (!leg) {
            books.log(" -组合持仓明细没有对应的腿持仓明细,只调整组合持仓明细,明细键:" + values::text_of(leg_key) +
                      ",组合键:" + values::text_of(records::combination_key(c)) + "\n");
        } else {
            // The leg's margins are set to zero here, not prorated; the record's own margins are
            // prorated below.
            if (w.clears_leg_margins) {
                set_field(r, keys::Margin, py::float_(0.0));
                set_field(r, keys::ExchMargin, py::float_(0.0));
            }
            if (books.close_sets_settlement_price) set_field(r, keys::SettlementPrice, w.price);
            const long long volume = count_of(r, keys::Volume);
            if (books_profits_of(books, field(c, keys::InstrumentID).ptr())) {
                // Only contracts not yet booked by the details walk count here. With 5 taken and 3
                // noted for this leg, 3 are covered, the note falls to 0 and 2 remain to be
                // booked.
                long long unbooked = taken;
                if (w.booked != nullptr) {
                    auto it = w.booked->find(r);
                    if (it != w.booked->end()) {
                        const long long covered = std::min(unbooked, it->second);
                        it->second -= covered;
                        unbooked -= covered;
                    }
                }
                if (unbooked > 0) {
                    // A leg with no volume cannot be prorated, so its position profits stay, yet
                    // the close profit of the contracts is still booked.
                    if (volume == 0) {
                        books.log(" -腿持仓明细数量为0,不分摊持仓盈亏,明细键:" + values::text_of(leg_key) + "\n");
                    } else {
                        for (PyObject* k : {keys::PositionProfitByDate, keys::PositionProfitByTrade}) {
                            py::object x = field(r, k);
                            // The divisor is the leg's own Volume, which can differ from the
                            // record's TotalAmt. A profit of 500 over 5 contracts with 2 unbooked
                            // becomes 500 - 500 / 5 * 2 = 300.
                            set_field(r, k, num::sub(x, prorated(x, volume, unbooked)));
                        }
                    }
                    book_close_profit(books, r, unbooked, w.price);
                }
            }
            set_field(r, keys::Volume, py::int_(std::max(volume - taken, 0LL)));
        }
        // The record shrinks whether or not a leg was found, and its contracts come off the budget
        // either way.
        set_field(c, keys::Margin, prorated(field(c, keys::Margin), amount, left));
        set_field(c, keys::ExchMargin, prorated(field(c, keys::ExchMargin), amount, left));
        set_field(c, keys::TotalAmt, py::int_(left));
        budget -= taken;
        if (budget <= 0) return;
    }
}

// Closing one leg can break up the other, so rates are needed for instruments that are not being
// closed. The first pass collects the ids of live combinations touching the given instruments, the
// second all leg instruments under those ids: closing a in "a&b" asks for both a and b.
void prefetch_breakup_rates(Batch& b, const std::vector<py::object>& instruments) {
    TraderSession& st = *b.st;
    InstrumentSet wanted;
    {
        DataLock lock(st);
        py::set combinations;
        PyObject* book = st.PositionCombineDetailDict.ptr();
        for (py::handle held : walks::dict_values(book)) {
            PyObject* c = held.ptr();
            if (count_of(c, keys::TotalAmt) == 0) continue;
            py::object instrument = field(c, keys::InstrumentID);
            for (const py::object& i : instruments)
                if (values::equals(instrument, i)) combinations.add(field(c, keys::ComTradeID));
        }
        for (py::handle held : walks::dict_values(book)) {
            PyObject* c = held.ptr();
            if (combinations.contains(field(c, keys::ComTradeID))) wanted.add(field(c, keys::InstrumentID));
        }
    }
    // The first lock has been released by now. It is taken again just to fetch an owned reference
    // to each instrument's record, so no rate query runs while this function holds it.
    for (const py::object& instrument : wanted.items()) {
        py::object record;
        {
            DataLock lock(st);
            PyObject* r = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), instrument.ptr());
            if (r == nullptr && PyErr_Occurred()) throw py::error_already_set();
            record = py::reinterpret_borrow<py::object>(r);
        }
        // Options are left out because cached_breakup_rates reads their rates from the leg detail.
        // An instrument missing from the table is skipped too.
        if (!record || records::is_option(record.ptr())) continue;
        // The result is dropped; the call is made so that the rates are in the cache when the
        // break-up reads them.
        rates::symbol_margin_rates(b.self, instrument.ptr(), true);
    }
}

}  // namespace fxlink::trader::returns
