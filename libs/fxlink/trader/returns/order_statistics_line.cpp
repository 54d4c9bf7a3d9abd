#include "trader/returns/order_statistics_line.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "trader/orders/order_risk.h"
#include "trader/responses/book_records.h"

namespace py = pybind11;

namespace fxlink::trader::returns {

void log_order_statistics(TraderSession& st, const char* prefix, PyObject* instrument_id) {
    if (instrument_id == nullptr) return;
    const int listed = PyDict_Contains(st.ProductPropertyDict.ptr(), instrument_id);
    if (listed < 0) throw py::error_already_set();
    if (!listed) return;
    const std::string head = prefix + values::text_of(instrument_id) + "的报撤单统计";
    py::dict stats;
    try {
        stats = orders::order_risk(st, instrument_id, true);  // on the order-return processor
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        responses::log_line(st, head + "无法计算,错误信息:" + boundary::error_text(e) + "\n", true);
        return;
    }
    responses::log_line(st, head + ":" + dailylog::shown(stats) + "\n", false);
}

}  // namespace fxlink::trader::returns
