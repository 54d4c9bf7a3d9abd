/*
 * Finds the session state behind a Python object and marks a session shut down.
 */
#include "trader/session/session_state.h"

#include "foundation/instance_state.h"

namespace fxlink::trader {

TraderSession* session_of(PyObject* self) { return state::of<TraderSession>(self); }

void shut_down_session(TraderSession& st) {
    // The flag is set before the wake, so a woken worker already finds it true.
    st.shut_down.store(true);
    st.login_wait.wake();
}

}  // namespace fxlink::trader
