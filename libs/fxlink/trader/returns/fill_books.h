// What the fill rules (opening details, the detail and combination close
// steps, one combination entry's break-up) read and write of a session, and
// the few points where the trading session's rules and the backtest's
// differ. The trading session builds its form from its state; the backtest
// builds its own, so both apply fills by the same rules.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "trader/rates/fill_ordering.h"

namespace fxlink::trader::returns {

// The margin rates of contracts broken out of a combination.
struct BreakupRates {
    pybind11::object by_money, by_volume, exchange;
};

struct FillBooks {
    PyObject* self = nullptr;       // the session instance (get_position)
    pybind11::object data_lock;     // the session's re-entrant lock
    pybind11::object details;       // _PositionDetailDict
    pybind11::object combinations;  // _PositionCombineDetailDict
    pybind11::object instruments;   // _ProductPropertyDict

    // The trading day a close compares open dates with (read at each use).
    std::function<pybind11::object()> trading_day;
    // A log line of the fill rules (written and printed).
    std::function<void(const std::string&)> log;
    // The seller's margin of one option contract at `price`; may query.
    std::function<pybind11::object(PyObject* instrument_id, PyObject* price)> option_margin;
    // The rates of contracts broken out of combination record `combination`
    // whose leg detail is `leg`; `option` tells an option instrument. Called
    // with data_lock held: answers without waiting.
    std::function<BreakupRates(PyObject* combination, PyObject* leg, bool option)> breakup_rates;

    // How candidates are ordered (the trading session's: combination priority on).
    rates::OrderingRules ordering;
    // Stores a new position detail under its key unless the book holds the
    // key (under data_lock); empty: the rules store it themselves.
    std::function<void(PyObject* key, PyObject* record)> store_detail;
    // The details that are not settled (positions/detail_index.h) which a
    // close of `instrument_id` may take from, in the book's order, the
    // others being closed and zeroed; false: the rules walk the book.
    std::function<bool(PyObject* instrument_id, std::vector<pybind11::object>& out)> open_details;
    // A close writes its price into the closed detail's SettlementPrice.
    bool close_sets_settlement_price = true;
    // A close prorates an option detail's position profits and books its
    // close profit, as a future's; false: options' profits stay untouched.
    bool option_profits = false;
};

// The books of a session `st` of either kind: its instance `self`, its
// data_lock and its detail, combination and instrument books. The session
// adds its own trading day, log, rates and rules.
template <class Session>
FillBooks books_of_session(PyObject* self, Session& st) {
    FillBooks books;
    books.self = self;
    books.data_lock = st.data_lock;
    books.details = st.PositionDetailDict;
    books.combinations = st.PositionCombineDetailDict;
    books.instruments = st.ProductPropertyDict;
    return books;
}

}  // namespace fxlink::trader::returns
