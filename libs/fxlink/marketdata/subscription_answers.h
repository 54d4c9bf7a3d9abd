// Direct subscriptions, the subscription answers, ReqBack and sendreq.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::marketdata {

extern const methods::Table subscription_answer_methods;

}  // namespace fxlink::marketdata
