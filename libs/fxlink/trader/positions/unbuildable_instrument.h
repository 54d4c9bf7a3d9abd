// An instrument whose position record cannot be built: a plain id the
// instrument table lacks, or a combination id whose last word does not split
// into two legs or whose legs the table lacks. A direct call of a position
// view raises KeyError for it; the session's own rebuilds log it and leave
// the instrument's last record as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

class UnbuildableInstrument : public std::exception {
public:
    // `reason` is the log text after " -" (the id is appended).
    UnbuildableInstrument(pybind11::object instrument_id, std::string reason);
    const char* what() const noexcept override { return reason_.c_str(); }
    const pybind11::object& instrument_id() const { return instrument_id_; }

    // Makes KeyError(instrument id) the pending Python error.
    void restore_key_error() const;

    // Writes the session's log line for the skipped instrument.
    void log(TraderSession& st) const;

private:
    pybind11::object instrument_id_;
    std::string reason_;
};

}  // namespace fxlink::trader::positions
