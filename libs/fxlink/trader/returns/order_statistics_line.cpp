#include "trader/returns/order_statistics_line.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "trader/orders/order_risk.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {

std::optional<dailylog::SessionEntry> order_statistics_entry(TraderSession& st, const char* prefix,
                                                             PyObject* instrument_id) {
    if (instrument_id == nullptr) return std::nullopt;
    const int listed = PyDict_Contains(st.ProductPropertyDict.ptr(), instrument_id);
    if (listed < 0) throw py::error_already_set();
    if (!listed) return std::nullopt;
    const std::string head = prefix + values::text_of(instrument_id) + "的报撤单统计";
    py::dict stats;
    try {
        stats = orders::order_risk(st, instrument_id, true);  // on the order-return processor
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return dailylog::SessionEntry{
            stamps::long_form() + head + "无法计算,错误信息:" + boundary::error_text(e) + "\n", true};
    }
    return dailylog::SessionEntry{stamps::long_form() + head + ":" + dailylog::shown(stats) + "\n", false};
}

void log_order_statistics(TraderSession& st, const char* prefix, PyObject* instrument_id) {
    if (auto entry = order_statistics_entry(st, prefix, instrument_id)) session_log(st, entry->message, entry->print);
}

}  // namespace fxlink::trader::returns
