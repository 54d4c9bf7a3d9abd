#include "backtest/session_end.h"

#include <pybind11/pybind11.h>

#include <vector>

#include "foundation/error_boundary.h"
#include "foundation/worker_stop.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* exit_hook(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        stop_workers(*st);
        Py_RETURN_NONE;
    });
}

PyMethodDef exit_hook_def = {"TraderBackTestApi_exit", exit_hook, METH_NOARGS,
                             "Stops the backtest session's workers before the interpreter finalises."};

}  // namespace

void stop_workers(BacktestSession& st) {
    st.stopping.store(true);
    const std::vector<workers::ChannelReader> readers{
        {st.quote_processor, st.quote_queue},       {st.query_sender, st.sendReqQryqueue},
        {st.query_sender, st.response_acks},  // ends its wait for an answer
        {st.response_processor, st.sendOnRspqueue}, {st.snapshot_writer, st.save_data_queue},
        {st.exception_reader, st.exception_queue},
    };
    workers::post_stop_sentinels(readers);
    workers::join_and_drop(readers,
                           {st.replay_feeder, st.quote_processor, st.command_thread, st.query_sender,
                            st.response_processor, st.snapshot_writer, st.exception_reader},
                           workers::kStopSeconds);
}

void register_session_exit_hook(PyObject* self) { workers::register_exit_hook(self, &exit_hook_def); }

}  // namespace fxlink::backtest
