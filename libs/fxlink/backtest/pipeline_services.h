// The backtest session's form of the request pipeline's services: its
// sendreq, its own request records, its ReqBack, get_position and order
// lookup, a plain instrument table without an index, no front limits, and
// an exit without an API to release.
#pragma once

#include <pybind11/pybind11.h>

#include "backtest/session_state.h"
#include "trader/session/pipeline_state.h"

namespace fxlink::backtest {

class BacktestPipeline final : public trader::PipelineServices {
public:
    BacktestPipeline(PyObject* self, BacktestSession& st);
    BacktestPipeline(const BacktestPipeline&) = delete;
    BacktestPipeline& operator=(const BacktestPipeline&) = delete;

    trader::PipelineState& state() { return state_; }

    void req_back(PyObject* data, PyObject* rtn) override;
    void queue_request(PyObject* reqfuncname, PyObject* kw) override;
    PyObject* own_request(PyObject* request_id) override;
    void put_query_result(PyObject* request_id, PyObject* data) override;
    void refresh_positions(PyObject* instrument) override;
    pybind11::list trades_of_order(PyObject* order_id) override;
    void order_filed(PyObject*, bool) override {}
    void store_instrument(PyObject* id, PyObject* record) override;
    void reindex_instrument(PyObject*) override {}
    pybind11::list instruments_of_product(PyObject* product) override;
    void apply_front_limits() override {}
    [[noreturn]] void exit_refused_login() override;

private:
    BacktestSession& bt_;
    trader::PipelineState state_;
};

}  // namespace fxlink::backtest
