// Opening fills: a plain fill becomes a PositionDetailRecord with its margin;
// a fill of one leg of a spread-open order a leg detail without margin and a
// PositionCombineDetailRecord of the order's combination, whose margin the
// distribution after the batch's fills puts on the dearer leg. A detail or
// combination record already under its key is left as it is.
#pragma once

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// Gives the order its ComTradeID (found again through its leg-1 combination
// records, else drawn from _ComTradeID) and starts the leg margin totals.
void spread_open_setup(Batch& b);

// OffsetFlag "0", TradeType not "4": the detail with its opening margins.
void plain_open(const FillBooks& books, const FillContext& c);

// The detail of a combination leg's opening fill: no margin of its own.
void leg_detail_open(const FillBooks& books, const FillContext& c);

// OffsetFlag "0", TradeType "4", the fill of a leg of the order's two. Runs
// the spread-open set-up first when the batch has not.
void leg_open(Batch& b, const FillContext& c);

// After the batch's fills: the combination margin on the records the batch's
// fills of the dearer leg made (leg 1 on a tie), by their TotalAmt. Nothing
// when the batch filled no volume.
void spread_open_distribution(Batch& b);

}  // namespace fxlink::trader::returns
