// Per-instrument order statistics of the account (OrderRiskStats), computed
// on demand from the books under data_lock: orders sent and ended with volume
// left, lots opened and traded, self-trades, the information count, the
// order-to-trade ratio and repeated orders.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/grown_book.h"
#include "foundation/method_table.h"
#include "trader/orders/order_book_index.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::orders {

// get_order_risk: {cancel_count, open_volume, order_count, self_trade_count,
// order_exe, otr, repeat, repeat_open, repeat_close}, all 0 while the order
// book is empty. Otherwise the instrument's record in the instrument table
// decides the rules (an option is counted with every option of its
// underlying); KeyError naming the instrument when the table lacks it.
// Changes nothing, logs nothing. `writers_only` on the session's own
// threads (OrderBookIndex). Raises pybind11::error_already_set.
pybind11::dict order_risk(TraderSession& st, PyObject* instrument_id, bool writers_only = false);

// The order figures of the statistics kept per requested instrument as
// running sums over its matched orders, each order's part kept beside them:
// a call reads again only the orders whose dict changed since (its version
// tag, dict_versions.h), takes out the parts of orders no longer matched,
// and costs otherwise a look at each matched order's tag: where the orders
// matched are those of the last call in the same places (with new ones
// after them), in a walk beside the last call's list. Used under
// data_lock.
class OrderRiskSums {
public:
    OrderRiskSums();
    ~OrderRiskSums();
    OrderRiskSums(const OrderRiskSums&) = delete;
    OrderRiskSums& operator=(const OrderRiskSums&) = delete;

    struct Totals {
        long long order_count = 0, cancel_count = 0, has_volume = 0, repeat_open = 0, repeat_close = 0;
        pybind11::object open_volume;
    };

    // The figures over `matched` (dict records, in book order) for the
    // requested str id. False when an order's figures cannot be kept as
    // sums (a VolumeTraded that is no int): the caller then counts every
    // order itself. Raises pybind11::error_already_set (an unhashable
    // repeat key, say), the sums then dropped.
    bool totals(PyObject* requested, const std::vector<PyObject*>& matched, Totals& out);

    // The same, after totals() was given the places of `matched` in the
    // index (`places`), for the reads that follow: a read of the session's
    // threads then takes only the places the index's journal noted since
    // (orders stored or changed by the writers), and `matches` decides
    // whether each counts. False when the journal cannot tell (the index
    // built again, a mark too old) or a record cannot be kept as sums: the
    // caller then reads the matched orders. Raises
    // pybind11::error_already_set, the sums then dropped.
    void placed(PyObject* requested, const OrderBookIndex& index, const std::vector<std::size_t>& places);
    bool totals_since(PyObject* requested, OrderBookIndex& index, PyObject* book,
                      const std::function<bool(PyObject*)>& matches, Totals& out);

    // The self-trade count over the trades of `trades` (a dict of trade
    // records) whose InstrumentID equals the requested id, in book order,
    // kept from one call to the next: when the book only grew since (its
    // earlier records the same dicts, unchanged by their version tags) only
    // the trades added are read; otherwise all of them. Raises
    // pybind11::error_already_set, the kept count then dropped.
    // With `journal` (a read of the session's threads), the trades its
    // writers stored are taken from it (grown_book.h).
    long long self_trades(PyObject* requested, PyObject* trades, bool czce_ids_must_read,
                          const dicts::StoreJournal* journal = nullptr);

private:
    struct Sums;
    Sums& sums_of(PyObject* requested);
    pybind11::dict slot_of_;  // requested id -> slot
    std::vector<std::unique_ptr<Sums>> sums_;
};

// The books the statistics read and the lock that guards them.
struct RiskBooks {
    pybind11::object data_lock;
    pybind11::object orders;       // order_id -> OrderRecord
    pybind11::object trades;       // trade_id -> TradeRecord
    pybind11::object instruments;  // InstrumentID -> ProductPropertyRecord
    // The orders' index, or nullptr: the orders are then found by a walk
    // over the book.
    OrderBookIndex* index = nullptr;
    // The kept sums of the orders' figures, or nullptr: every order is then
    // read.
    OrderRiskSums* sums = nullptr;
    // The index is read as the session's own writers left it (the session's
    // threads; OrderBookIndex).
    bool writers_only = false;
    // The trade book's writers' journal, read with `writers_only`.
    const dicts::StoreJournal* trade_stores = nullptr;
};

// Where the backtest's statistics differ from the trading session's.
struct RiskRules {
    // An option's orders and trades are those of every option of its
    // underlying; false: an option is counted as any other instrument.
    bool options_by_underlying = true;
    // An order counts also when its id is named in the requested one (the
    // legs of a requested combination).
    bool legs_of_requested = false;
    // otr of matched orders none of which is finished with a fill: false, by
    // exchange (SHFE/INE order_exe - 1.0, CFFEX 1, others 3); true, 1 on
    // SHFE/INE or for a requested id holding "T" (TF, TS, TL, T), others 3.
    bool unfilled_ratio_by_code = false;
    // A CZCE TradeID that reads as no whole number raises (ValueError)
    // instead of pairing with nothing.
    bool czce_ids_must_read = false;
    // repeat_open and repeat_close follow repeat in the result.
    bool open_and_close = true;
};

// The statistics over `books` by `rules`; order_risk(st, id) is
// order_risk(the session's books, id, RiskRules{}).
pybind11::dict order_risk(const RiskBooks& books, PyObject* instrument_id, const RiskRules& rules);

// Whether an order on `instrument_id` counts for the `requested` futures or
// combination id: the requested id begins that id or follows a blank or "&"
// in it (the instrument itself, a combination with it as a leg, an option
// whose id starts with it; not "jm2605" for "m2605"). Ids that are not both
// texts count when equal. The backtest's statistics count by the same rule.
// Raises pybind11::error_already_set.
bool names_instrument(PyObject* instrument_id, PyObject* requested);

// Rows of get_order_risk (TraderApi).
extern const methods::Table order_risk_methods;

}  // namespace fxlink::trader::orders
