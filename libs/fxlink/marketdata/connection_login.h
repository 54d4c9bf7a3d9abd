// Connection and login of the market-data session.
#pragma once

#include <pybind11/pybind11.h>

#include "marketdata/md_state.h"

namespace fxlink::marketdata {

// A new login structure with BrokerID, UserID, Password and an empty
// UserProductInfo.
pybind11::object make_login_request(MdState& st);

// OnFrontConnected, OnFrontDisconnected and OnRspUserLogin.
void install_connection_login(pybind11::handle cls);

}  // namespace fxlink::marketdata
