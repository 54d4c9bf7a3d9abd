/*
 * Carries an instrument id and a log text to the handler that catches it, which turns them into a
 * pending KeyError or a session log line.
 */
#include "trader/positions/unbuildable_instrument.h"

#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {

UnbuildableInstrument::UnbuildableInstrument(py::object instrument_id, std::string reason)
    : instrument_id_(std::move(instrument_id)), reason_(std::move(reason)) {}

void UnbuildableInstrument::restore_key_error() const { PyErr_SetObject(PyExc_KeyError, instrument_id_.ptr()); }

void UnbuildableInstrument::log(TraderSession& st) const {
    // The id follows the reason directly, so any separator must end the reason.
    session_log(st, stamps::long_form() + " -" + reason_ + dailylog::shown(instrument_id_) + "\n");
}

}  // namespace fxlink::trader::positions
