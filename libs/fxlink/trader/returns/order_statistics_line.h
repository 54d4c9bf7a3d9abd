// The order-statistics line the order-return processor writes after an
// order return or an error return: the instrument's OrderRiskStats as a dict,
// logged and not printed, for instruments of the instrument table only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "foundation/daily_log.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::returns {

// Writes "{now}{prefix}{instrument}的报撤单统计:{stats}\n" when the table holds
// `instrument_id` (nullptr: none). Statistics that cannot be formed are
// logged as one line instead, and the caller goes on.
void log_order_statistics(TraderSession& st, const char* prefix, PyObject* instrument_id);

// The same line as an entry, for a caller that writes it together with its
// own; none when no line is due.
std::optional<dailylog::SessionEntry> order_statistics_entry(TraderSession& st, const char* prefix,
                                                             PyObject* instrument_id);

}  // namespace fxlink::trader::returns
