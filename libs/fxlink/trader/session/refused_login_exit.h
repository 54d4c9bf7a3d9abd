// The end of the process when the front refuses the authentication or the
// login: the CTP API is released and the process exits with code 1 at once,
// after standard output and error are flushed; nothing else is cleaned up.
#pragma once

#include "trader/session/session_state.h"

namespace fxlink::trader {

[[noreturn]] void release_and_exit(TraderSession& st);

}  // namespace fxlink::trader
