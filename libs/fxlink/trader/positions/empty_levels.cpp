// _volume_zero of the trading session: the empty-level rules of
// records/empty_levels.h, which the market-data session offers as well.
#include "foundation/class_registry.h"
#include "records/empty_levels.h"

namespace fxlink::trader::positions {
namespace {

const classes::Registration registration("TraderApi", "positions.empty_levels", records::install_volume_zero);

}  // namespace
}  // namespace fxlink::trader::positions
