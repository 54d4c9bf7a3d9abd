// The position builder (_get_position): a new PositionRecord of one
// instrument, or of a two-leg combination (an id holding "&"), from the
// instrument table, the rates, the position details, the latest quotes and
// the frozen volumes. It stores nothing; the position views keep the result.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "records/position_record.h"
#include "trader/positions/position_parts.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// _get_position(InstrumentID, block): rates by `block` (no query when false)
// before data_lock is taken for the detail scan. UnbuildableInstrument for an
// instrument it cannot build; other errors of the books as KeyError.
pybind11::dict build_position(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block);

// The record assembly the builder forms share: the 38 keys with the identity,
// the chosen margin rates and `values`, then the instrument's FrozenPosition
// and `setup.commission` merged in (an option's two strike rates appended).
pybind11::dict assemble_position(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup,
                                 const records::MarginRateChoice& rates, const PositionValues& values);

// One builder form: the record of `instrument_id`, its rates by `block`.
using PositionForm = pybind11::dict (*)(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block);

// The method of a builder form, called (InstrumentID, block=True), its
// arguments bound: runs `form` and raises KeyError(InstrumentID) for an
// UnbuildableInstrument.
PyObject* position_method(PositionForm form, PyObject* self, TraderSession& st, methods::Args a);

// _get_position.
extern const methods::Table position_builder_methods;

}  // namespace fxlink::trader::positions
