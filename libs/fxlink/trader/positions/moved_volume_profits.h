// How the four profit fields of the position details follow volume that moves
// between the details of one opening trade: its plain detail (TradeType "0"),
// its combined detail ("4") and a broken-out detail. Combination actions and
// combination break-ups on close both move volume this way.
//
// Either way the sum of each profit field over the details is conserved:
//   DCE, GFEX: the profits stay where they are. The detail the volume leaves
//     keeps its fields; a new destination starts at 0.0, an existing one keeps
//     its own. Only a source that ends with no volume and is removed hands its
//     profits to the detail that took its volume.
//   every other exchange: the prorated share of each field (value / volume
//     before the move * moved volume) leaves the source and joins the
//     destination.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::positions {

enum class ProfitRule { StayWithSource, MoveWithVolume };

// StayWithSource for "DCE" and "GFEX", MoveWithVolume for any other exchange.
ProfitRule profit_rule_for(PyObject* exchange_id);

// PositionProfitByDate, PositionProfitByTrade, CloseProfitByDate,
// CloseProfitByTrade: the order in which the fields are changed.
inline constexpr int kProfitFieldCount = 4;
PyObject* profit_field(int index);

struct ProfitMove {
    PyObject* source;             // the detail the volume leaves
    long long source_volume;      // its volume before the move
    PyObject* destination;        // the detail that takes the volume
    bool destination_is_new;      // made for this move: its own profit fields count for nothing
    long long moved;              // the volume that moves
    bool source_removed = false;  // the source leaves the book after the move
};

// Changes the profit fields of the two details by `rule`. A source without
// volume has no share to prorate: a new destination gets 0.0 and nothing
// else changes. Raises pybind11::error_already_set (a field missing or no
// number) before any field is written.
void move_profits(const ProfitMove& move, ProfitRule rule);

}  // namespace fxlink::trader::positions
