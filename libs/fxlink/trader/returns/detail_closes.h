// The steps every closing fill is made of: which records a close may take
// (the exchange rule), their first-in, first-out order, the detail close step
// over position details and the combination pass over combination records.
// Call with data_lock held (the closing procedures hold it for the whole
// fill); nothing here waits for a query.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <unordered_map>
#include <vector>

#include "trader/rates/fill_ordering.h"
#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// On SHFE and INE a close-today flag ("3") takes what was opened on the
// trading day, "1" and "4" what was opened before; "2" (a force close), "5"
// and "6" take any date, and other flags nothing. Elsewhere every date.
bool passes_exchange_rule(const FillBooks& books, const FillContext& c, PyObject* offset_flag, PyObject* open_date);

// The records in the ordering service's order ("pos": OpenDate, TradeID;
// "pos_combin": the DCE/GFEX combination priority when the books' rules have
// it and `priority` is on, then OpenDate, TradeID, ComTradeID), the very
// records.
std::vector<pybind11::object> ordered(const FillBooks& books, const std::vector<pybind11::object>& records,
                                      rates::OrderingMode mode, bool priority = true);

// Contracts of a position detail (by identity) whose close profit pass 1 of
// the fill being applied booked; the combination passes book only the rest.
using BookedContracts = std::unordered_map<PyObject*, long long>;

// One walk of the detail close step.
struct DetailWalk {
    PyObject* counter = nullptr;  // keys::Volume or keys::TimeFirstVolume
    bool releases_margin = true;
    bool books_profit = true;
    pybind11::object price;             // the close price
    BookedContracts* booked = nullptr;  // pass 1 on DCE/GFEX records its bookings here
};

// A walk over `counter` at the close price `price`.
DetailWalk detail_walk(PyObject* counter, bool releases_margin, bool books_profit, const pybind11::object& price,
                       BookedContracts* booked);

// Takes up to `budget` contracts from the details of `list` in order,
// lowering `budget`: each detail's counter falls by what it gives, its
// margins are prorated to what it keeps (when the walk releases margin), its
// SettlementPrice becomes the close price (when the books' rules say so) and,
// for a non-option (or any instrument when the rules book options' profits),
// its position profits are prorated and the close profit of the contracts
// taken booked, at the detail's own instrument's multiplier.
void close_details(const FillBooks& books, const std::vector<pybind11::object>& list, const DetailWalk& w,
                   long long& budget);

// One walk of the combination pass.
struct CombinationWalk {
    pybind11::object price;
    bool clears_leg_margins = false;    // a spread close: the leg detail's margins become 0.0
    BookedContracts* booked = nullptr;  // DCE/GFEX: profit only for contracts pass 1 did not book
};

// Told of each combination record the walk takes contracts from.
using Touched = std::function<void(PyObject* combination, long long taken)>;

// Takes up to `budget` contracts from the combination records of `list` in
// order: each record's TotalAmt falls by what it gives and its margins are
// prorated to what it keeps; its leg detail gives the same contracts of its
// Volume, takes the close price as SettlementPrice (as close_details) and,
// for a non-option (as close_details), loses its position profits' share and
// books the close profit. A record without its leg detail is still lowered
// (logged). `touched` is told of each record before anything of it changes.
void close_combinations(const FillBooks& books, const std::vector<pybind11::object>& list, const CombinationWalk& w,
                        long long& budget, const Touched& touched);

// Fetches (blocking queries allowed) the margin rates of every non-option
// instrument of the combinations that hold open records of `instruments`,
// so the break-ups read them from the cache under data_lock. Call without
// data_lock.
void prefetch_breakup_rates(Batch& b, const std::vector<pybind11::object>& instruments);

// A log line of the trade-return thread (written, printed).
void fill_log(TraderSession& st, const std::string& text);

}  // namespace fxlink::trader::returns
