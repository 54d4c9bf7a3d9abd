// The live session's form of the request pipeline's services: its request
// builder and login chain, its per-request result delivery, its position
// views, trade lookups, instrument index, front limits and refused-login
// exit.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::trader {

class LivePipeline final : public PipelineServices {
public:
    LivePipeline(PyObject* self, TraderSession& st);
    LivePipeline(const LivePipeline&) = delete;
    LivePipeline& operator=(const LivePipeline&) = delete;

    PipelineState& state() { return state_; }

    void req_back(PyObject* data, PyObject* rtn) override;
    void queue_request(PyObject* reqfuncname, PyObject* kw) override;
    PyObject* own_request(PyObject* request_id) override;
    void put_query_result(PyObject* request_id, PyObject* data) override;
    void refresh_positions(PyObject* instrument) override;
    pybind11::list trades_of_order(PyObject* order_id) override;
    bool order_index_follows() override;
    void order_filed(PyObject* order_id, bool index_followed) override;
    void orders_reloaded(PyObject* request_id) override;
    void prime_order_statistics() override;
    void store_instrument(PyObject* id, PyObject* record) override;
    void reindex_instrument(PyObject* id) override;
    pybind11::list instruments_of_product(PyObject* product) override;
    void apply_front_limits() override;
    bool completes_login(PyObject* request_id) override;
    [[noreturn]] void exit_refused_login() override;

private:
    TraderSession& live_;
    PipelineState state_;
};

}  // namespace fxlink::trader
