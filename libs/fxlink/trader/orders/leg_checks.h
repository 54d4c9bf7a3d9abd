// The checks of order placement made for each leg: the quote test of a
// Zhengzhou combination's leg, for an opening order whether the available
// funds cover the leg's margin or premium and its commission, for a closing
// order whether the leg's position, less what alive closing orders hold,
// covers the volume. The values they compare are copied under data_lock,
// where the session's writers change them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trader/orders/order_context.h"

namespace fxlink::trader::orders {

// The legs of the order: the instrument itself, or for a combination
// (ProductClass "3") its two legs, first leg first; nothing when a
// combination id does not split into exactly two legs.
std::optional<std::vector<pybind11::object>> order_legs(const OrderContext& c);

// The text that refuses the order at leg `leg` (position `index` in the
// leg list of `leg_count`), or nothing. Raises pybind11::error_already_set
// where a value does not compare or a service fails.
std::optional<std::string> leg_refusal(OrderContext& c, const pybind11::object& leg, std::size_t index,
                                       std::size_t leg_count);

}  // namespace fxlink::trader::orders
