// The order sender (_whilereq_order).
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader {

extern const methods::Table order_sender_methods;

struct TraderSession;

// Hands a PendingRequest of an order or cancel to the order sender. When the
// session is logged in and nothing handed before it is still waiting or being
// sent, the calling thread sends it itself, with the same steps, lines and
// results as the sender thread, and without the two thread switches of the
// hand-off; otherwise it goes on the sender's channel behind the others.
void hand_to_order_sender(TraderSession& st, PyObject* pending);

}  // namespace fxlink::trader
