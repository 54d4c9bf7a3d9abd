#include "foundation/gil_holder.h"

namespace fxlink::gil {

Holder holder(const PyThreadState* mine) {
#if PY_VERSION_HEX < 0x030C0000
    const PyThreadState* current = _PyThreadState_UncheckedGet();
    if (current == nullptr) return Holder::Nobody;
    // The caller's own state while it does not hold the GIL: the slot is not
    // the holder's.
    return current == mine ? Holder::Unknown : Holder::Someone;
#else
    (void)mine;
    return Holder::Unknown;
#endif
}

}  // namespace fxlink::gil
