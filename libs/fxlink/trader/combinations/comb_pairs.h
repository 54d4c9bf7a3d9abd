// qry_symbol_comb_uncomb(ExchangeID="DCE") of TraderApi: per exchange, the
// known combinations that two instruments held as plain positions could form
// (symbol_combs: each leg's long and short volume), and the combination
// positions held (symbol_uncombs: long and short combination volume).
//
// A candidate "A&B" of held instruments matches a combination whose leg part
// (the text after the id's last blank) is exactly "A&B". Combinations of
// held legs not yet known are learned by one leg query per unresolved
// instrument (qry_comb_leg); an instrument whose answers already named
// combinations (_CombLegIndex) is resolved. The books are read as copies
// taken under data_lock; no lock is held while a leg query waits.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/method_table.h"

namespace fxlink::trader::combinations {

// Rows of qry_symbol_comb_uncomb (TraderApi).
extern const methods::Table comb_pair_methods;

}  // namespace fxlink::trader::combinations
