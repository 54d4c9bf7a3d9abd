#include "trader/responses/instrument_cache_file.h"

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

py::object polars() { return host().polars; }

}  // namespace

py::object instrument_frame(PyObject* records) {
    py::list rows = py::reinterpret_steal<py::list>(PySequence_List(records));
    if (!rows) throw py::error_already_set();
    return polars().attr("DataFrame")(rows, "infer_schema_length"_a = py::none(), "strict"_a = false);
}

bool cache_is_stale(PyObject* self, const std::string& path) {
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
    for (int hour : {18, 6}) {
        py::object boundary = at(hour);
        if (before(written, boundary) && before(boundary, now)) return true;
    }
    return false;
}

py::object read_cache(const std::string& path) {
    if (host().os.attr("path").attr("getsize")(path).cast<long long>() == 0) return polars().attr("DataFrame")();
    py::object read_csv = polars().attr("read_csv");
    py::list header = read_csv(path, "n_rows"_a = 0).attr("columns");
    py::dict overrides;
    py::object text = polars().attr("Utf8");
    for (const char* name : kTextColumns) {
        py::str column(name);
        if (header.contains(column)) overrides[column] = text;
    }
    py::list nulls;
    nulls.append("null");
    return read_csv(path, "null_values"_a = nulls, "schema_overrides"_a = overrides, "infer_schema_length"_a = 100000);
}

void write_cache(const py::object& frame, const std::string& path) {
    // Empty texts as empty fields, through a temporary file renamed into place.
    write_frame_csv(frame, path);
}

void install_instrument_cache_clock(py::handle cls) { cls.attr("_clock") = host().datetime.attr("now"); }

}  // namespace fxlink::trader::responses
