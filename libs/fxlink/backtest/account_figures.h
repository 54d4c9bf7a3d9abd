// The account figures the quote thread and the fill booking both recompute,
// by one rule: profits summed over the position records, then balance,
// available funds and risk ratio from the account's own values.
#pragma once

#include "backtest/session_state.h"

namespace fxlink::backtest {

// PositionProfit and float_profit of the account: over every record of
// _Position in map order, from the integer 0, the held sides' (non-zero
// volume) position_profit_X and float_profit_X.
void sum_position_profits(BacktestSession& st);

// Balance = PreBalance + PositionProfit + CloseProfit + CashIn - Commission;
// Available = Balance - (0 when PositionProfit < 0, else PositionProfit) -
// CurrMargin - FrozenMargin - FrozenCommission - FrozenCash - DeliveryMargin;
// risk_ratio = CurrMargin / Balance, 0.0 when Balance is 0. Left to right;
// the three are computed before any is written.
void settle_balance(BacktestSession& st);

}  // namespace fxlink::backtest
