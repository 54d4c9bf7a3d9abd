#include "trader/responses/instrument_cache_file.h"

#include <string>
#include <utility>

#include "foundation/host.h"
#include "trader/responses/snapshot_files.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::responses {
namespace {

// Columns read as text whatever they hold.
constexpr const char* kTextColumns[] = {
    "CombinationType",  "InstLifePhase",          "ProductClass", "OptionsType",
    "PosiDirection",    "PositionDate",           "CreateDate",   "OpenDate",
    "ExpireDate",       "StartDelivDate",         "EndDelivDate", "PositionType",
    "PositionDateType", "MaxMarginSideAlgorithm", "InstrumentID", "ExchangeInstID",
};

// The date text the session adds (eight digits, or an empty text): read as
// text too, so that it keeps the type it had when it was written.
constexpr const char* kDerivedTextColumns[] = {"last_day_pre_expire_month"};

// Columns every row needs for the table to serve, and those of them that
// must hold a value in every row.
constexpr const char* kNeededColumns[] = {
    "InstrumentID", "ExchangeID",     "ProductID", "ProductClass",
    "OptionsType",  "VolumeMultiple", "PriceTick", "ExpireDate",
};
constexpr const char* kValueInEveryRow[] = {"InstrumentID", "ProductClass", "VolumeMultiple", "PriceTick"};

// Integer columns the session adds to the CTP fields.
constexpr const char* kDerivedIntegerColumns[] = {"expire_rest_days", "pre_expire_days"};

py::object polars() { return host().polars; }

[[noreturn]] void refuse_cache(const std::string& reason) {
    PyErr_SetString(PyExc_ValueError, reason.c_str());
    throw py::error_already_set();
}

std::string repr_of(const py::handle& value) { return py::repr(value).cast<std::string>(); }

// The header of the file (an empty list for a file without one) and the
// number of data rows, after checking that no column name repeats and that
// every row has as many fields as the header: a row cut short, or one with
// fields to spare, refuses the file.
std::pair<py::list, long long> checked_rows(const std::string& path) {
    py::object file = py::module_::import("builtins").attr("open")(path, "encoding"_a = "utf-8", "newline"_a = "");
    py::list header;
    long long rows = 0;
    try {
        py::object reader = py::module_::import("csv").attr("reader")(file);
        py::object iterator = reader.attr("__iter__")();
        PyObject* first = PyIter_Next(iterator.ptr());
        if (first == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            header = py::reinterpret_steal<py::list>(first);
            py::set seen;
            for (py::handle name : header) {
                if (seen.contains(name)) refuse_cache("duplicated column " + repr_of(name));
                seen.add(name);
            }
            const auto width = static_cast<Py_ssize_t>(py::len(header));
            while (PyObject* row = PyIter_Next(iterator.ptr())) {
                Py_ssize_t fields = PyList_Size(py::reinterpret_steal<py::object>(row).ptr());  // dropped once read
                ++rows;
                if (fields != width) {
                    refuse_cache("line " + py::str(reader.attr("line_num")).cast<std::string>() + " has " +
                                 std::to_string(fields) + " fields, the header " + std::to_string(width));
                }
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return {header, rows};
}

bool is_integer_type(const py::object& dtype) { return dtype.attr("is_integer")().cast<bool>(); }
bool is_number_type(const py::object& dtype) { return dtype.attr("is_numeric")().cast<bool>(); }

// The numeric kind of each numeric field of the binding's instrument
// structure, from the defaults of a new one: 'i' for 0, 'f' for 0.0.
py::dict numeric_instrument_fields() {
    py::dict kinds;
    py::object structure = host().tdapi.attr("CThostFtdcInstrumentField")();
    for (py::handle name : py::module_::import("builtins").attr("dir")(structure)) {
        std::string text = name.cast<std::string>();
        if (text.empty() || text[0] < 'A' || text[0] > 'Z') continue;
        py::object value = structure.attr(name);
        if (PyBool_Check(value.ptr())) continue;
        if (PyLong_Check(value.ptr())) {
            kinds[name] = "i";
        } else if (PyFloat_Check(value.ptr())) {
            kinds[name] = "f";
        }
    }
    return kinds;
}

// The columns the table needs are present, the numeric ones numeric (an
// integer field integer) or wholly empty, and the needed values are there in
// every row.
void check_columns(const py::object& frame) {
    py::list columns = frame.attr("columns");
    py::object schema = frame.attr("schema");
    const auto height = frame.attr("height").cast<long long>();
    for (const char* name : kNeededColumns) {
        if (!columns.contains(py::str(name))) refuse_cache(std::string("column '") + name + "' is missing");
    }
    auto all_null = [&](const py::str& column) {
        return frame[column].attr("null_count")().cast<long long>() == height;
    };
    auto check_type = [&](const py::str& column, bool integer) {
        py::object dtype = schema[column];
        if (integer ? is_integer_type(dtype) : is_number_type(dtype)) return;
        if (all_null(column)) return;
        refuse_cache("column " + repr_of(column) + " holds " + py::str(dtype).cast<std::string>() + " where " +
                     (integer ? "whole numbers" : "numbers") + " belong");
    };
    for (auto item : numeric_instrument_fields()) {
        py::str column = py::reinterpret_borrow<py::str>(item.first);
        if (columns.contains(column)) check_type(column, item.second.cast<std::string>() == "i");
    }
    for (const char* name : kDerivedIntegerColumns) {
        py::str column(name);
        if (columns.contains(column)) check_type(column, true);
    }
    for (const char* name : kValueInEveryRow) {
        py::str column(name);
        const auto missing = frame[column].attr("null_count")().cast<long long>();
        if (missing > 0) {
            refuse_cache(std::string("column '") + name + "' is empty in " + std::to_string(missing) + " of " +
                         std::to_string(height) + " rows");
        }
    }
}

}  // namespace

py::object instrument_frame(PyObject* records) {
    py::list rows = py::reinterpret_steal<py::list>(PySequence_List(records));
    if (!rows) throw py::error_already_set();
    return polars().attr("DataFrame")(rows, "infer_schema_length"_a = py::none(), "strict"_a = false);
}

bool cache_is_stale(PyObject* self, const std::string& path, int night_hour, int day_hour) {
    py::object datetime = host().datetime;
    py::object written = datetime.attr("fromtimestamp")(host().os.attr("path").attr("getmtime")(path));
    // Read from the class, so a plain function set there is called unbound.
    py::object now = py::type::handle_of(py::handle(self)).attr("_clock")();
    py::object day = host().timedelta("days"_a = 1);
    auto at = [&](int hour) {
        return now.attr("replace")("hour"_a = hour, "minute"_a = 0, "second"_a = 0, "microsecond"_a = 0);
    };
    auto before = [](const py::object& a, const py::object& b) { return a.attr("__lt__")(b).cast<bool>(); };
    if (!before(now - written, day)) return true;
    for (int hour : {night_hour, day_hour}) {
        py::object boundary = at(hour);
        if (before(written, boundary) && before(boundary, now)) return true;
    }
    return false;
}

py::object read_cache(const std::string& path) {
    auto [header, rows] = checked_rows(path);
    if (rows == 0) return polars().attr("DataFrame")();
    py::object read_csv = polars().attr("read_csv");
    py::dict overrides;
    py::object text = polars().attr("Utf8");
    auto read_as_text = [&](const char* name) {
        py::str column(name);
        if (header.contains(column)) overrides[column] = text;
    };
    for (const char* name : kTextColumns) read_as_text(name);
    for (const char* name : kDerivedTextColumns) read_as_text(name);
    py::list nulls;
    nulls.append("null");
    py::object frame =
        read_csv(path, "null_values"_a = nulls, "schema_overrides"_a = overrides, "infer_schema_length"_a = 100000);
    if (frame.attr("height").cast<long long>() != rows) {
        refuse_cache("the file holds " + std::to_string(rows) + " rows, " +
                     py::str(frame.attr("height")).cast<std::string>() + " of them read");
    }
    check_columns(frame);
    return frame;
}

void set_aside(const std::string& path) { host().os.attr("replace")(path, path + kSetAsideSuffix); }

void write_cache(const py::object& frame, const std::string& path) {
    // Empty texts quoted, so that they read back as empty texts, not nulls.
    write_frame_csv(frame, path, EmptyTexts::Quoted);
}

void install_instrument_cache_clock(py::handle cls) { cls.attr("_clock") = host().datetime.attr("now"); }

}  // namespace fxlink::trader::responses
