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
    // 0 + each UseMargin in the book's order, with Python's results, kept
    // natively while the terms allow (no float object per position).
    py::int_ zero(0);
    records::numbers::Sum sum(zero);
    for (py::handle record : walks::dict_values(book)) {
        py::object margin = required(record.ptr(), keys::UseMargin);
        sum.add(margin);
    }
    return sum.result();
}

namespace {

py::object position_margin_of(TraderSession& st, methods::Args) { return position_margin(st); }

constexpr methods::Row kPositionMarginRows[] = {
    {"get_pos_margin", methods::method<position_margin_of>, {}, "Sum of UseMargin over the CTP position book."},
};

}  // namespace

extern const methods::Table position_margin_methods{kPositionMarginRows};

}  // namespace fxlink::trader::rates
