// The subscription pipeline: SubscriptionCommands become SubscriptionRequests
// of at most 200 ids on _sendReqQryqueue, which the market-data sender sends
// under flow control.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "foundation/method_table.h"
#include "marketdata/md_state.h"

namespace fxlink::marketdata {

constexpr size_t kBatchSize = 200;

// Queues one SubscriptionRequest per batch of `ids` (with the command's tag,
// a dict that may be empty) and updates the containers as each batch is
// queued: a subscription takes its ids out of _UnsubQuote and records them as
// requested; an unsubscription takes them out of _Quote and the requested
// ids and puts them in _UnsubQuote.
void queue_batches(MdState& st, const std::vector<pybind11::object>& ids, pybind11::handle tag, bool subscribe);

// The subscription thread and the market-data sender.
extern const methods::Table subscription_pipeline_methods;

}  // namespace fxlink::marketdata
