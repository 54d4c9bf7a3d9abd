/*
 * Builds the order texts from the time stamp and the daily log's own printer, and hands a refusal
 * back in the same words that were logged.
 */
#include "trader/orders/order_texts.h"

#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "records/keys/market_data.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {

std::string order_head() { return stamps::long_form() + " -报单"; }

std::string printed(PyObject* value) { return dailylog::shown(value); }

std::string printed_request(PyObject* request) {
    // The key is deleted from the caller's own dict, not from a copy. Anything but a dict is
    // printed as it is.
    if (PyDict_Check(request)) {
        const int held = PyDict_Contains(request, keys::_signal_quote);
        if (held < 0) throw py::error_already_set();
        if (held && PyDict_DelItem(request, keys::_signal_quote) < 0) throw py::error_already_set();
    }
    return dailylog::shown(request);
}

py::object refusal(TraderSession& st, const std::string& text, bool print) {
    session_log(st, text, print);
    return py::str(text);
}

std::string client_error_text() {
    try {
        // Throwing again lets the handler below sort the exception by type; KeyboardInterrupt and
        // SystemExit, for example, are no Exception and go on.
        throw;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return boundary::error_text(e);
    }
}

}  // namespace fxlink::trader::orders
