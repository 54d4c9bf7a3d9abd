// Direct subscriptions, the subscription answers, ReqBack and sendreq.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::marketdata {

void install_subscription_answers(pybind11::handle cls);

}  // namespace fxlink::marketdata
