// The market-data login and its retries. The login is sent from
// OnFrontConnected; one that could not be sent (a non-zero return code) is
// sent again after a pause by the market-data sender (the CTP library's
// thread must not wait), at most `_retry_limit` times, each retry logged,
// then a line says the session cannot log in until the next connection. A
// login the front refuses is not retried. The pause and the limit are the
// class attributes `_retry_pause` (1 s) and `_retry_limit` (5) of MdApi,
// which also pace the resending of a refused subscription.
#pragma once

#include <pybind11/pybind11.h>

#include "marketdata/md_state.h"

namespace fxlink::marketdata::login {

// A connection: sends the login (its send line logged, printed when it was
// not sent) and, when it was not sent, schedules its retry.
void send_at_connect(PyObject* self, MdState& st);

// The front answered the login: no retry is due any more.
void answered(MdState& st);

// The item put on _sendReqQryqueue to wake an idle sender for a retry.
bool is_wake(MdState& st, PyObject* item);

// The sender's wait for the login, serving a due retry meanwhile; on a wake
// item it is also called, and returns once no retry is pending. False when
// the session ends meanwhile.
bool wait_serving_retries(PyObject* self, MdState& st, bool until_logged_in);

double pause_seconds(PyObject* self);
long limit(PyObject* self);

// Sleeps about `seconds` with the GIL released; false when the session ends,
// or is logged out meanwhile (when `while_logged_in`).
bool pause(MdState& st, double seconds, bool while_logged_in);

void install_retry_limits(pybind11::handle cls);

}  // namespace fxlink::marketdata::login
