#include "trader/rates/position_margin.h"

#include "foundation/class_registry.h"
#include "foundation/held_walk.h"
#include "records/keys/positions.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {

py::object position_margin(TraderSession& st) {
    DataLock lock(st);
    py::object book = st.PositionDict;
    py::object sum = py::int_(0);
    for (py::handle record : walks::dict_values(book)) {
        PyObject* added = PyNumber_Add(sum.ptr(), required(record.ptr(), keys::UseMargin).ptr());
        if (added == nullptr) throw py::error_already_set();
        sum = py::reinterpret_steal<py::object>(added);
    }
    return sum;
}

namespace {

py::object position_margin_of(TraderSession& st, methods::Args) { return position_margin(st); }

constexpr methods::Row kPositionMarginRows[] = {
    {"get_pos_margin", methods::method<position_margin_of>, {}, "Sum of UseMargin over the CTP position book."},
};

}  // namespace

extern const methods::Table position_margin_methods{kPositionMarginRows};

}  // namespace fxlink::trader::rates
