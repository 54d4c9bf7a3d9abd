#include "trader/session/session_state.h"

#include "foundation/instance_state.h"

namespace fxlink::trader {

TraderSession* session_of(PyObject* self) { return state::of<TraderSession>(self); }

}  // namespace fxlink::trader
