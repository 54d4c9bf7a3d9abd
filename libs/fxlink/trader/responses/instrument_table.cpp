// The instrument table's start-up load and its two answer branches,
// OnRspQryInstrument and OnRspQryClassifiedInstrument: each record is stored
// under its id (or merged into the stored one, whose cached rates survive)
// and taken into the table's index by product;
// at the last answer the frame is rebuilt, ProductProperty.csv rewritten and
// the instrument ids pushed.
#include "trader/responses/instrument_table.h"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/instrument_cache_file.h"
#include "trader/responses/instrument_records.h"
#include "trader/responses/snapshot_writes.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

bool frame_is_empty(const py::object& frame) { return frame.attr("is_empty")().cast<bool>(); }

void query_instruments(PipelineState& st) {
    py::dict kw;
    st.services.queue_request(keys::ReqQryInstrument, kw.ptr());
}

void push_instruments(PipelineState& st) {
    py::set ids(st.ProductPropertyDict.attr("keys")());
    push(st, keys::instruments, ids.ptr());
}

// Stores `record` under its id, or merges it into the stored record.
void store_listed_record(PipelineState& st, PyObject* record) {
    py::object id = required(record, keys::InstrumentID);
    PyObject* table = st.ProductPropertyDict.ptr();
    PyObject* stored = PyDict_GetItemWithError(table, id.ptr());
    if (stored == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        st.services.store_instrument(id.ptr(), record);
    } else {
        if (PyDict_Update(stored, record) < 0) throw py::error_already_set();
        st.services.reindex_instrument(id.ptr());
    }
}

// The rows of the cache frame as records of the table, replacing any stored
// under the same id. Every row is taken before the first is stored, so a
// failure leaves the table as it was.
void fill_from_frame(PipelineState& st, const py::object& frame) {
    py::list rows = frame.attr("to_dicts")();
    std::vector<py::object> ids;
    ids.reserve(py::len(rows));
    for (py::handle row : rows) {
        py::object id = required(row.ptr(), keys::InstrumentID);
        if (id.is_none()) {
            PyErr_SetString(PyExc_KeyError, "InstrumentID");
            throw py::error_already_set();
        }
        ids.push_back(std::move(id));
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        st.services.store_instrument(ids[i].ptr(), PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i)));
}

// The reason a cache file failed, and where the file went.
std::string failure_text(const py::error_already_set& e, const std::string& path) {
    std::string reason = py::str(e.value()).cast<std::string>();
    try {
        set_aside(path);
    } catch (py::error_already_set& moved) {
        reason +=
            " (" + std::string(kSetAsideSuffix) + " not made: " + py::str(moved.value()).cast<std::string>() + ")";
    }
    return reason;
}

// The cache written; a write that fails is told once (the table serves all
// the same, and the next start, finding no fresh file, queries again).
void write_instrument_cache(ResponseContext& ctx) {
    PipelineState& st = ctx.st;
    std::string error;
    try {
        write_cache(st.ProductPropertyData, ctx.product_property_csv);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = boundary::error_text(e);
    }
    const std::string line =
        st.snapshots->other_files.report(ctx.product_property_csv, error, "合约属性缓存文件", "下次启动重新查询合约");
    if (!line.empty()) session_log(st, line);
}

void last_instrument_answer(ResponseContext& ctx) {
    PipelineState& st = ctx.st;
    st.ProductPropertyData = instrument_frame(st.ProductPropertyDict.attr("values")().ptr());
    write_instrument_cache(ctx);
    push_instruments(st);
}

}  // namespace

void on_instrument(ResponseContext& ctx, const Answer& answer) {
    DataLock lock(ctx.st);
    if (answer.rsp != Py_None) {
        add_instrument_fields(answer.rsp, ctx.rules.day_count, ctx.rules.instrument_extra_fields, ctx.self);
        store_listed_record(ctx.st, answer.rsp);
    }
    if (answer.is_last) last_instrument_answer(ctx);
}

void on_classified_instrument(ResponseContext& ctx, const Answer& answer) {
    DataLock lock(ctx.st);
    if (answer.rsp != Py_None) store_listed_record(ctx.st, answer.rsp);
    if (answer.is_last) last_instrument_answer(ctx);
}

void load_instrument_table(ResponseContext& ctx) {
    PipelineState& st = ctx.st;
    const std::string& path = ctx.product_property_csv;
    if (!frame_is_empty(st.ProductPropertyData)) return;
    if (!host().os.attr("path").attr("isfile")(path).cast<bool>() ||
        cache_is_stale(ctx.self, path, ctx.rules.cache_night_hour, ctx.rules.cache_day_hour)) {
        query_instruments(st);
        return;
    }
    DataLock lock(st);
    try {
        st.ProductPropertyData = read_cache(path);
        if (frame_is_empty(st.ProductPropertyData)) {
            query_instruments(st);
            return;
        }
        fill_from_frame(st, st.ProductPropertyData);
    } catch (py::error_already_set& e) {
        // The table stays empty, so the query (and a later chain) reloads it;
        // the file is set aside for whoever looks into it.
        st.ProductPropertyData = host().polars.attr("DataFrame")();
        std::string reason = failure_text(e, path);
        session_log(st, stamps::long_form() + " -本地读取合约属性失败,重新请求,错误原因:\n" + reason + "\n");
        query_instruments(st);
        return;
    }
    push_instruments(st);
}

}  // namespace fxlink::trader::responses
