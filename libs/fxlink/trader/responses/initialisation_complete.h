// Completion of initialisation: the last step of the login chain, at the
// first last account answer while the session is logged out.
#pragma once

#include "trader/responses/answer_branches.h"

namespace fxlink::trader::responses {

// The floating profit of the open position details at start-up, priced at
// the latest quote when its last price lies within the limits, else at the
// detail's settlement price; also sets PositionProfitByTrade and
// PositionProfitByDate of the non-option details. A detail whose instrument
// is not in the instrument table is left out. Call with data_lock held.
pybind11::object startup_float_profit(PipelineState& st);

// Sets _is_login, stops the spinner, refreshes the position views, pushes
// "pos" (when there are positions) and "account", sends the LoginNotice and
// prints " -初始化完成". Call with data_lock held.
void complete_initialisation(ResponseContext& ctx);

}  // namespace fxlink::trader::responses
