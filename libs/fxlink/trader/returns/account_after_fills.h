// The account after a batch of fills, before the broker's next account
// answer: frozen funds and position margin refreshed, the batch's
// commissions and option premiums added, profits and option value summed
// over every position detail, and the balances and ratios derived. Whatever
// may query is computed first, without data_lock; then, in one hold, the
// account is written and pushed only if its snapshot is still older than the
// batch (an account answer meanwhile is not counted twice).
#pragma once

#include "trader/returns/fill_batch.h"

namespace fxlink::trader::returns {

// True when the account was recomputed and pushed.
bool recompute_account(Batch& b);

}  // namespace fxlink::trader::returns
