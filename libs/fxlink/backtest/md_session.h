// MdBackTestApi: the market-data session of a backtest. It connects to
// nothing and starts no thread; the quotes come from the trading session's
// replay. It keeps the engine's quote sources, creates its log and flow
// directories and announces itself ready with the LoginNotice.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::backtest {

// __init__, ReqBack, _Join.
extern const methods::Table md_session_methods;

}  // namespace fxlink::backtest
