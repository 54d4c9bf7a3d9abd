// The end of the process when the front refuses the authentication or the
// login: the CTP API is released and the process exits with code 1 at once,
// after the daily log's entries are written and standard output and error
// are flushed; nothing else is cleaned up.
#pragma once

#include "trader/session/session_state.h"

namespace fxlink::trader {

[[noreturn]] void release_and_exit(TraderSession& st);

// The same exit without an API to release: the daily log's entries are
// written, standard output and error flushed, and the process ends with
// `code` at once.
[[noreturn]] void exit_at_once(int code);

}  // namespace fxlink::trader
