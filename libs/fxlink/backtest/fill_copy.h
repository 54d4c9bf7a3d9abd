// One fill of the backtest's trade-return processor (_checkOnRtnTrade), and
// the steps that apply it to the books. The rules are the trading session's
// fill rules (trader/returns) over the backtest's books; the backtest differs
// where its own rules do: one trade is one fill, only a spread's leg-1 fill
// closes (both legs), a combination leg opens with no margin and no
// combination record, a close leaves SettlementPrice alone and books options'
// profits, a combination close zeroes the leg detail's margins, candidates
// have no combination-type priority, and broken-out contracts are rated by
// get_symbol_marginrate.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "trader/returns/fill_batch.h"
#include "trader/returns/fill_books.h"

namespace fxlink::backtest {

struct FillCopy {
    PyObject* self = nullptr;  // the TraderBackTestApi instance
    BacktestSession* st = nullptr;
    pybind11::object rsp;       // the TradeRecord
    pybind11::object trade_id;  // its key in _TradeDict
    pybind11::dict order;       // copy of its OrderRecord
    pybind11::object order_id;
    double t = 0.0;  // when the processor took the trade return
    trader::returns::FillBooks books;
    trader::returns::InstrumentSet legs_symbols;  // the instruments refreshed after the fill
};

// The backtest session's books and rules for the fill rules. Before the
// first quote sets the session's TradingDay, the fill's own TradingDay is the
// trading day.
trader::returns::FillBooks backtest_fill_books(PyObject* self, BacktestSession& st, PyObject* fill);

// Applies the fill to the position books: an opening fill's detail, a close
// of one instrument, or a spread close when it is leg 1's fill. Raises
// pybind11::error_already_set; data_lock is released on the way out.
void apply_fill_copy(FillCopy& f);

// What every fill ends with: the pushes of the instruments touched, the
// account recomputed and pushed when its snapshot is older than the fill,
// the re-queries (which a backtest does not send), the trade push and the
// "trade" SaveTrigger.
void refresh_after_fill(FillCopy& f);

// A log line of the backtest's return processors (written, printed).
void copy_log(BacktestSession& st, const std::string& text);

}  // namespace fxlink::backtest
