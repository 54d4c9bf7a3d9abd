#include "trader/rates/position_margin.h"

#include "foundation/class_registry.h"
#include "foundation/held_walk.h"
#include "records/keys/positions.h"
#include "records/python_numbers.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {

py::object position_margin(TraderSession& st) {
    DataLock lock(st);
    py::object book = st.PositionDict;
    // 0 + each UseMargin in the book's order, kept natively while the terms
    // are exact floats and ints (no float object per position); from the
    // first other term on, through the number protocol (its own __radd__).
    py::int_ zero(0);
    records::numbers::Sum sum(zero);
    py::object taken_up;
    for (py::handle record : walks::dict_values(book)) {
        py::object margin = required(record.ptr(), keys::UseMargin);
        if (!taken_up && (PyFloat_CheckExact(margin.ptr()) || PyLong_CheckExact(margin.ptr()))) {
            sum.add(margin);
            continue;
        }
        if (!taken_up) taken_up = sum.result();
        PyObject* added = PyNumber_Add(taken_up.ptr(), margin.ptr());
        if (added == nullptr) throw py::error_already_set();
        taken_up = py::reinterpret_steal<py::object>(added);
    }
    return taken_up ? taken_up : sum.result();
}

namespace {

py::object position_margin_of(TraderSession& st, methods::Args) { return position_margin(st); }

constexpr methods::Row kPositionMarginRows[] = {
    {"get_pos_margin", methods::method<position_margin_of>, {}, "Sum of UseMargin over the CTP position book."},
};

}  // namespace

extern const methods::Table position_margin_methods{kPositionMarginRows};

}  // namespace fxlink::trader::rates
