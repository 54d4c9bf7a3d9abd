#include "foundation/host.h"

namespace fxlink {

Host& host() {
    // Never destroyed: its objects must outlive interpreter finalisation order.
    static Host* instance = new Host();
    return *instance;
}

}  // namespace fxlink
