// The rules of the live and the backtest response processors, side by side.
#include "trader/responses/answer_branches.h"

namespace fxlink::trader::responses {

// The header's extern declaration gives this const object external linkage; without that include
// it would be private to this source. The initialisers must follow the member order of
// AnswerRules, and a member left out would silently become false or 0, so a new rule needs a line
// in both objects.
const AnswerRules kLiveRules{
    .backtest = false,
    .error_line_shows_last = true,
    .error_request_by_counter = false,
    .comb_action_error_line = true,
    .marks_empty_answers = true,
    .empty_request_by_counter = false,
    .cache_night_hour = 18,
    .cache_day_hour = 6,
    .day_count = DayCount::Calendar,
    .instrument_extra_fields = true,
    .confirm_clears_details = true,
    .confirm_queues_account = false,
    .detail_sort_by_direction = true,
    .detail_follow_ups_with_snapshots = true,
    .pushes_all_positions = false,
    .float_margin_sums = true,
    .position_line_shows_request = true,
    .subscribes_held_instruments = true,
    .refreshes_spread_view = false,
    .listed_combinations_only = false,
    .raises_com_trade_id = true,
    .new_orders_get_empty_trades = false,
    .empty_rates_answer_zeros = false,
};

// Every member differs from its value in kLiveRules. With DayCount::FromNow at 15:00, an expiry
// today at 00:00 lies 15 hours back and rounds down to -1, and one tomorrow is 9 hours ahead and
// gives 0; DayCount::Calendar gives 0 and 1.
const AnswerRules kBacktestRules{
    .backtest = true,
    .error_line_shows_last = false,
    .error_request_by_counter = true,
    .comb_action_error_line = false,
    .marks_empty_answers = false,
    .empty_request_by_counter = true,
    .cache_night_hour = 20,
    .cache_day_hour = 8,
    .day_count = DayCount::FromNow,
    .instrument_extra_fields = false,
    .confirm_clears_details = false,
    .confirm_queues_account = true,
    .detail_sort_by_direction = false,
    .detail_follow_ups_with_snapshots = false,
    .pushes_all_positions = true,
    .float_margin_sums = false,
    .position_line_shows_request = false,
    .subscribes_held_instruments = false,
    .refreshes_spread_view = true,
    .listed_combinations_only = true,
    .raises_com_trade_id = false,
    .new_orders_get_empty_trades = true,
    .empty_rates_answer_zeros = true,
};

}  // namespace fxlink::trader::responses
