// The snapshot writer (_save_data): rewrites the order file on each "order"
// SaveTrigger, and the trade, position-detail and combination-detail files on
// each "trade", under data_lock; ends on the StopSentinel. A file that cannot
// be written is logged and the writer goes on with the next one.
#include "trader/responses/snapshot_writer.h"

#include <pybind11/pybind11.h>

#include "foundation/class_registry.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys.h"
#include "trader/responses/snapshot_files.h"
#include "trader/session/live_pipeline.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

struct WriterPaths {
    std::string order, trade, position_detail, position_combine;
};

bool is_text(PyObject* item, PyObject* text) {
    if (!PyUnicode_Check(item)) return false;
    int equal = PyObject_RichCompareBool(item, text, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

void handle_trigger(PipelineState& st, const WriterPaths& paths, PyObject* item) {
    if (is_text(item, keys::trade)) {
        DataLock lock(st);
        if (values::truthy(st.TradeDict)) trade_snapshot(st, paths.trade, true);
        if (values::truthy(st.PositionDetailDict)) position_detail_snapshot(st, paths.position_detail, false);
        if (values::truthy(st.PositionCombineDetailDict)) combination_detail_snapshot(st, paths.position_combine);
    } else if (is_text(item, keys::order)) {
        DataLock lock(st);
        if (values::truthy(st.OrderDict)) order_snapshot(st, paths.order);
    }
}

PyObject* save_data(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        const WriterPaths paths{snapshot_path(*st, kOrderCsv), snapshot_path(*st, kTradeCsv),
                                snapshot_path(*st, kPositionDetailTradeCsv),
                                snapshot_path(*st, kPositionCombineTradeCsv)};
        LivePipeline pipeline(self, *st);
        return workers::run(st->save_data_queue.ptr(),
                            [&](PyObject* item) { handle_trigger(pipeline.state(), paths, item); });
    });
}

PyMethodDef save_data_def = {"_save_data", save_data, METH_NOARGS,
                             "Snapshot writer: rewrites the CSV snapshots on each SaveTrigger."};

}  // namespace

void install_snapshot_writer(py::handle cls) { classes::add_native_method(cls, &save_data_def); }

}  // namespace fxlink::trader::responses
