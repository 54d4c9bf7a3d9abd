// The wait of the workers that hold an item until the session is logged in.
#pragma once

#include "trader/session/session_state.h"

namespace fxlink::trader {

// Polls `_is_login` once a second (GIL released while sleeping) until it is
// true; returns false instead when the session has shut down (its login
// never comes back).
bool wait_for_login(TraderSession& st);

}  // namespace fxlink::trader
