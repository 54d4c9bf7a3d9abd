/*
 * Builds polars expressions and frames through the Python API to sort rows by textual dates and to
 * stack two frames of unequal width. The sorters cast their columns to text first, so whole-number
 * dates parse like written ones. The stacker fills the narrower frame until both share one column
 * list. The functions at the end unpack borrowed arguments for the method table, which also holds
 * the default column names.
 */
#include "trader/responses/frame_helpers.h"

#include "foundation/frame_terms.h"
#include "foundation/host.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::responses {
namespace {

py::object as_text(const py::object& expr) { return expr.attr("cast")(frames::polars().attr("String")); }

// The fill value of a column the narrower frame lacks, by the wider frame's
// type of it; None for every type without a fill of its own.
py::object fill_value(const py::object& dtype) {
    py::object p = frames::polars();
    auto is = [&](const char* name) { return dtype.equal(p.attr(name)); };
    if (is("Int64") || is("UInt64")) return py::int_(0);
    if (is("Float64")) return py::float_(0.0);
    if (is("String")) return py::str("");
    if (is("Boolean")) return py::bool_(false);
    return py::none();
}

}  // namespace

py::object sort_by_datetime(const py::object& df, const py::object& date_col, const py::object& time_col) {
    py::object p = frames::polars();
    py::list parts;
    parts.append(as_text(frames::col(date_col)));
    parts.append(p.attr("lit")(" "));
    parts.append(as_text(frames::col(time_col)));
    // Columns holding 20250115 and "09:30:00" give the key "20250115 09:30:00". Strict parsing
    // makes a malformed text raise instead of turning into a null that would sort first.
    py::object key = p.attr("concat_str")(parts).attr("str").attr("to_datetime")("%Y%m%d %H:%M:%S", "strict"_a = true);
    // Rows with equal keys keep their incoming order, which matters because the key resolves only
    // whole seconds.
    return df.attr("sort")(key, "nulls_last"_a = false, "maintain_order"_a = true);
}

py::object sort_by_date(const py::object& df, const py::object& date_col, RowlessFrame rowless) {
    // This test comes before any column access, so a rowless frame without the date column passes
    // under AsIs. Under Converted it goes on to get_column, which raises when the column is
    // absent.
    if (rowless == RowlessFrame::AsIs && df.attr("height").cast<Py_ssize_t>() == 0) return df;
    py::object column = df.attr("get_column")(date_col);
    // One empty text is enough to hand the whole frame back unsorted and unconverted, since the
    // strict parse below would raise on it. The type is tested first so that only text columns are
    // compared with a text.
    if (column.attr("dtype").equal(frames::polars().attr("String")) &&
        column.attr("__eq__")("").attr("any")().cast<bool>())
        return df;
    // The expression keeps the column's name, so with_columns replaces the column where it stands
    // and the sort below compares real dates.
    py::object dates = as_text(frames::col(date_col)).attr("str").attr("to_date")("%Y%m%d", "strict"_a = true);
    py::object converted = df.attr("with_columns")(dates);
    return converted.attr("sort")(date_col, "nulls_last"_a = false, "maintain_order"_a = true);
}

py::object align_and_vstack(const py::object& df1, const py::object& df2) {
    // Width is the number of columns, not their names. With equal counts df1 leads, so its rows
    // come first; otherwise df2's rows may precede df1's.
    const bool first_wider = py::len(df1.attr("columns")) >= py::len(df2.attr("columns"));
    const py::object& wider = first_wider ? df1 : df2;
    const py::object& narrower = first_wider ? df2 : df1;

    py::list targets = wider.attr("columns");
    py::object schema = wider.attr("schema");
    py::set present(narrower.attr("columns"));
    const Py_ssize_t height = narrower.attr("height").cast<Py_ssize_t>();
    py::list fills;
    for (py::handle name : targets) {
        if (present.contains(name)) continue;
        py::object dtype = schema[name];
        // Each fill is a full-length column of the wider frame's own type, because vstack refuses
        // columns whose types differ. Columns present in both frames are not cast, so a type
        // mismatch there raises.
        fills.append(frames::polars()
                         .attr("repeat")(fill_value(dtype), height, "dtype"_a = dtype, "eager"_a = true)
                         .attr("alias")(name));
    }
    py::object filled = py::len(fills) ? narrower.attr("with_columns")(fills) : narrower;
    // vstack pairs columns by position, hence the same select on both sides. A column found only
    // in the narrower frame is dropped here.
    return wider.attr("select")(targets).attr("vstack")(filled.attr("select")(targets));
}

namespace {

py::object borrowed_frame(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

py::object sort_by_datetime_of(PyObject*, methods::Args a) {
    return sort_by_datetime(borrowed_frame(a[0]), borrowed_frame(a[1]), borrowed_frame(a[2]));
}

py::object sort_by_date_of(PyObject*, methods::Args a) {
    // The method form passes no RowlessFrame, so it takes the AsIs default.
    return sort_by_date(borrowed_frame(a[0]), borrowed_frame(a[1]));
}

py::object align_and_vstack_of(PyObject*, methods::Args a) {
    return align_and_vstack(borrowed_frame(a[0]), borrowed_frame(a[1]));
}

using methods::arg;
using methods::opt;

constexpr methods::Row kFrameHelperRows[] = {
    {"sort_by_datetime",
     methods::method<sort_by_datetime_of>,
     {arg("df"), opt("date_col", "TradeDate"), opt("time_col", "TradeTime")},
     "Rows ascending by trade date and time."},
    {"sort_by_date",
     methods::method<sort_by_date_of>,
     {arg("df"), opt("date_col", "ExpireDate")},
     "Rows ascending by a %Y%m%d date column."},
    {"align_and_vstack",
     methods::method<align_and_vstack_of>,
     {arg("df1"), arg("df2")},
     "Both frames' rows under the wider frame's columns."},
};

}  // namespace

extern const methods::Table frame_helper_methods{kFrameHelperRows};

}  // namespace fxlink::trader::responses
