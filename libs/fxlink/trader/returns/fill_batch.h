// The state of one processing batch of the trade-return thread (the pending
// fills of one order, applied together) and of the fill being applied. The
// fill rules (opening, closing, break-up, spread closes) read and update it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "trader/returns/fill_books.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::returns {

// Instruments in the order they were first added, each once.
class InstrumentSet {
public:
    void add(pybind11::handle instrument);
    const std::vector<pybind11::object>& items() const { return items_; }

private:
    std::vector<pybind11::object> items_;
};

// One pending fill of the batch.
struct PendingFill {
    pybind11::object trade_id;
    pybind11::object record;  // the TradeRecord
    bool applies = true;      // registered in the current connection
};

struct Batch {
    PyObject* self = nullptr;  // the TraderApi instance
    TraderSession* st = nullptr;
    FillBooks books;       // the session's books as the fill rules read them
    pybind11::dict order;  // copy of the OrderRecord of the fill that completed the group
    pybind11::object order_id;
    pybind11::object instrument_id;                               // the order's
    std::vector<pybind11::object> legs;                           // the order's id after its last blank, split at "&"
    std::vector<PendingFill> fills;                               // pending order
    std::vector<std::pair<pybind11::object, long long>> volumes;  // instrument -> filled volume
    pybind11::object price_leg1, price_leg2;
    pybind11::list trades_list;
    InstrumentSet legs_symbols;
    pybind11::object leg2_close_Direction;  // "" until a spread close sets it
    double arrival = 0.0;

    // Spread-open state, made by the spread-open set-up.
    bool spread_open = false;
    pybind11::object comtradeID;
    pybind11::object margin_leg1, margin_leg2, ExchMargin_leg1, ExchMargin_leg2;
    pybind11::list mark1, mark2;

    bool two_legs() const { return legs.size() == 2; }
};

// The values of the fill being applied (its per-fill set-up).
struct FillContext {
    pybind11::object fill;             // the TradeRecord
    pybind11::object position;         // the PositionRecord of its instrument
    pybind11::object volume_multiple;  // of its instrument
    pybind11::object exchange_id;
    bool is_dce = false;             // DCE or GFEX
    bool is_czce = false;            // CZCE
    bool keeps_today_apart = false;  // SHFE or INE (records/exchange_rules.h)
    bool pass_one = false;           // SHFE, INE, DCE, CFFEX or GFEX: pass 1 runs
};

// The per-fill set-up: the position record (get_position, which may query
// rates: call without data_lock), multiplier and exchange flags.
FillContext fill_context(const FillBooks& books, PyObject* fill);

// The trading session's books and rules for the fill rules.
FillBooks live_fill_books(PyObject* self, TraderSession& st);

// True when the field is the one-character code `c` (text compared whole).
bool is_code(PyObject* value, char c);

// record[key], KeyError when missing.
pybind11::object field(PyObject* record, PyObject* key);
inline pybind11::object field(const pybind11::handle& record, PyObject* key) { return field(record.ptr(), key); }

// record[key] = value.
void set_field(PyObject* record, PyObject* key, const pybind11::handle& value);
inline void set_field(const pybind11::handle& record, PyObject* key, const pybind11::handle& value) {
    set_field(record.ptr(), key, value);
}

// An integer field (a volume or counter). TypeError for one that is no int.
long long count_of(PyObject* record, PyObject* key);

// The instrument table's record of `instrument_id`; KeyError when missing.
pybind11::object instrument_record(const FillBooks& books, PyObject* instrument_id);
pybind11::object instrument_record(TraderSession& st, PyObject* instrument_id);

// The instrument's OptionsType marks an option. KeyError when the table lacks it.
bool is_option_instrument(const FillBooks& books, PyObject* instrument_id);

// The instrument's VolumeMultiple. KeyError when the table lacks it.
pybind11::object volume_multiple_of(const FillBooks& books, PyObject* instrument_id);

}  // namespace fxlink::trader::returns
