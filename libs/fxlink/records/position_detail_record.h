// The two detail books' records: PositionDetailRecord (one opening trade of
// one instrument, plain or a combination leg) and PositionCombineDetailRecord
// (one leg trade of a two-leg combination), their book keys, and the records
// an opening fill makes. Keys are the fields' texts joined without
// separators, blanks inside the fields kept.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::records {

// InstrumentID + OpenDate + Direction + TradeID + TradeType, a TradeType of
// "#" or "" counting as "0" (the record keeps its own). KeyError for a
// missing field.
pybind11::str detail_key(PyObject* detail);

// The detail key of the position detail that carries a combination record's
// leg: its InstrumentID + OpenDate + Direction + TradeID + `trade_type` ("4"
// for the leg detail, "0" for the detail broken out of it).
pybind11::str leg_detail_key(PyObject* combination, const char* trade_type);

// ComTradeID + OpenDate + LegID + TradeID.
pybind11::str combination_key(PyObject* combination);

// The margins and rates an opening fill's detail starts with.
struct OpeningMargins {
    pybind11::object margin, exch_margin;            // floats
    pybind11::object rate_by_money, rate_by_volume;  // from the position record, by direction
};

// The 29 fields of a detail opened by `fill` (a TradeRecord), in CTP's order.
// `two_counters`: the fill's exchange keeps TimeFirstVolume (DCE, GFEX).
pybind11::dict detail_from_fill(PyObject* fill, const OpeningMargins& m, bool two_counters);

// The 21 fields, in name order, of the combination record of a leg fill.
pybind11::dict combination_from_fill(PyObject* fill, PyObject* com_trade_id, PyObject* comb_instrument_id, int leg_id,
                                     PyObject* rate_by_money);

}  // namespace fxlink::records
