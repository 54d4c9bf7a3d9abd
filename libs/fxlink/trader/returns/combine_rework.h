// The combine rework (CombDirection "0"): the legs' plain details give their
// volume, oldest first, to their combined details, and each step is recorded
// as a combination record under the action's ComTradeID. The plain details
// give up margin in proportion; the combination records carry the margin,
// priced from the leg rates; the profits follow the exchange's rule
// (positions/moved_volume_profits.h).
#pragma once

#include "trader/returns/comb_rework.h"

namespace fxlink::trader::returns {

// Under data_lock. Before the first change it checks that the id splits at
// its blank and "&" into a known combination type and two legs of the
// instrument table, and that a new ComTradeID of the return reads as a whole
// number without its blanks (ReworkRefusal otherwise). On SHFE and INE the
// return's OffsetFlag chooses the details; one that admits none is logged.
void combine(CombRework& w);

}  // namespace fxlink::trader::returns
