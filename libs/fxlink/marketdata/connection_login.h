// Connection and login of the market-data session.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "marketdata/md_state.h"

namespace fxlink::marketdata {

// A new login structure with BrokerID, UserID, Password and an empty
// UserProductInfo.
pybind11::object make_login_request(MdState& st);

// OnFrontConnected, OnFrontDisconnected and OnRspUserLogin.
extern const methods::Table connection_login_methods;

}  // namespace fxlink::marketdata
