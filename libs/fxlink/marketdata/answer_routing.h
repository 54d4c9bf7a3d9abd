// Answer routing of the market-data session: ReqBack puts a message on one
// of the client's reply channels in Notify.
#pragma once

#include <pybind11/pybind11.h>

#include "marketdata/md_state.h"

namespace fxlink::marketdata {

// `data` itself (no copy) on Notify's rtn_queue when `rtn`, else on its
// ans_queue; nothing when Notify lacks that channel.
void req_back(MdState& st, pybind11::handle data, bool rtn);

}  // namespace fxlink::marketdata
