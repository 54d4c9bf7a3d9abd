// The uncombine rework (CombDirection "1"): the combination records of the
// return's combination and direction give back volume, oldest first, to the
// plain details of their opening trades. Each record taken shrinks with its
// margins; its combined detail gives the volume to the plain detail (made
// from it when missing, margins priced from the leg rates); the profits
// follow the exchange's rule (positions/moved_volume_profits.h).
#pragma once

#include "trader/returns/comb_rework.h"

namespace fxlink::trader::returns {

// Under data_lock. Before the first change it checks that every record it
// will take has its leg in the instrument table and its combined detail
// (ReworkRefusal otherwise). A combined detail already at Volume 0 gives no
// profit share and stays at 0; that is logged.
void uncombine(CombRework& w);

}  // namespace fxlink::trader::returns
