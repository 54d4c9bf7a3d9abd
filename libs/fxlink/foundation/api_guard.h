// The guard of a session's calls into its CTP API object. Every call checks
// the released flag under the guard's lock and runs holding it, so once the
// API is released no call reaches it again, and the release waits for a call
// under way. Calls that block (Join, and Release itself) are never made
// holding the lock: the flag is set or tested under it and the call is made
// outside, so one blocked call never holds up another thread's release.
#pragma once

#include <pybind11/pybind11.h>

#include "foundation/gil_mutex.h"

namespace fxlink::ctp {

class ApiGuard {
public:
    // callable(*args) unless the API is released; an empty object (and no
    // call) once it is. The GIL is released while the lock is waited for.
    // Raises pybind11::error_already_set with what the call raised.
    pybind11::object call(pybind11::handle callable, const pybind11::tuple& args);

    // api.<name>(*args), guarded the same way.
    pybind11::object call_method(pybind11::handle api, const char* name,
                                 const pybind11::tuple& args = pybind11::tuple());

    // api.<name>() for a call that blocks until the API's own thread ends
    // (Join): unless released, made outside the lock. Empty object when the
    // API is released.
    pybind11::object call_blocking(pybind11::handle api, const char* name);

    // Releases the API once: marks it released under the lock, after a call
    // under way has finished, then calls api.Release() outside the lock. True
    // when this call released it, false when it was released already. Raises
    // what Release raises (the API counts as released all the same).
    bool release(pybind11::handle api);

    bool released();

private:
    gil::GilMutex mutex_;
    bool released_ = false;  // guarded by mutex_
};

}  // namespace fxlink::ctp
