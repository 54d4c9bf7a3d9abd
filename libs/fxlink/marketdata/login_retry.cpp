/*
 * Sends the market-data login and turns a send that failed into a timed retry. send_at_connect and
 * serve_due both go through send; when that reports failure, schedule stores a due time and wakes
 * the sender, whose wait_serving_retries loop later calls serve_due. The pending flag, retry count
 * and due time are shared between these threads under login_retry_mutex, which is held just for
 * reading or changing them, not while sending or logging.
 */
#include "marketdata/login_retry.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "marketdata/api_guard.h"
#include "marketdata/connection_login.h"

namespace py = pybind11;

namespace fxlink::marketdata::login {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRetryPause = 1.0;
constexpr long kRetryLimit = 5;

// A negative pause counts as zero: -2.0 gives a due time of now, so the retry is served on the
// next pass.
Clock::duration duration_of(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Sends the login; true when it was sent (or when the API is released, so
// there is nothing to retry).
bool send(MdState& st) {
    py::object request = make_login_request(st);
    const long long number = ++st.request_id;
    py::object code = call_api_method(st, "ReqUserLogin", py::make_tuple(request, number), "ReqUserLogin");
    // An empty result means no call was made, which counts as sent so that no retry is scheduled.
    if (!code) return true;
    const bool sent = values::equals(code.ptr(), py::int_(0).ptr());
    log_line(st, stamps::long_form() + " -请求登录行情账户:" + result_text(code) + "\n", !sent);
    return sent;
}

// After a login that was not sent: the next retry, or the line that ends them.
void schedule(PyObject* self, MdState& st) {
    // The Python attributes are read before the mutex is taken, because attribute lookup can run
    // Python code and give up the GIL while another thread waits for the mutex.
    const long most = limit(self);
    const double wait = pause_seconds(self);
    long retries;
    {
        std::lock_guard<std::mutex> guard(st.login_retry_mutex);
        retries = st.login_retries;
        // With a limit of 5, counts 0 to 4 schedule another retry and count 5 ends them, so one
        // connection makes at most six sends: the first and five retries.
        st.login_retry_pending = retries < most;
        st.login_retry_due = Clock::now() + duration_of(wait);
    }
    if (retries >= most) {
        log_line(st,
                 stamps::long_form() + " -行情登录请求无法发出,已重试" + std::to_string(retries) +
                     "次;重新连接后将重新登录\n",
                 true);
        return;
    }
    log_line(st,
             stamps::long_form() + " -行情登录请求未发出,第" + std::to_string(retries + 1) + "次重试(共" +
                 std::to_string(most) + "次),暂停" + values::text_of(py::float_(wait)) + "秒\n",
             true);
    st.login_retry_cv.notify_all();
    st.send_queue.attr("put")(st.login_wake);  // an idle sender takes it and serves the retry
}

// Sends the retry when one is due; false when none is pending.
bool serve_due(PyObject* self, MdState& st) {
    {
        std::lock_guard<std::mutex> guard(st.login_retry_mutex);
        if (!st.login_retry_pending || st.is_login.load()) return false;
        // A retry that is not yet due still counts as pending, so the caller keeps its short waits
        // instead of leaving the loop.
        if (Clock::now() < st.login_retry_due) return true;
        // The retry is claimed and counted before sending, so a failed send reaches schedule with
        // the new count and can set the flag again.
        st.login_retry_pending = false;
        ++st.login_retries;
    }
    if (!send(st)) schedule(self, st);
    return true;
}

}  // namespace

void send_at_connect(PyObject* self, MdState& st) {
    {
        std::lock_guard<std::mutex> guard(st.login_retry_mutex);
        // Clearing the old retry first gives each connection the full allowance and drops a due
        // time left from the previous one.
        st.login_retry_pending = false;
        st.login_retries = 0;
    }
    if (!send(st)) schedule(self, st);
}

void answered(MdState& st) {
    std::lock_guard<std::mutex> guard(st.login_retry_mutex);
    st.login_retry_pending = false;
}

// Compares identity, not equality, so a queued request cannot pass for the wake item whatever its
// contents.
bool is_wake(MdState& st, PyObject* item) { return item == st.login_wake.ptr(); }

bool wait_serving_retries(PyObject* self, MdState& st, bool until_logged_in) {
    while (!st.is_login.load()) {
        if (st.ended.load()) return false;
        const bool pending = serve_due(self, st);
        if (!pending && !until_logged_in) return true;
        if (!pending) return st.login_wait.wait(st.is_login, st.ended);  // nothing to serve: the shared wait
        // Other threads need the GIL to deliver the login answer. The inner scope gives up the
        // mutex before the GIL is taken back; otherwise this thread could hold the mutex while
        // waiting for a GIL holder that wants it. The one-second cap bounds how long a moved due
        // time goes unseen.
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(st.login_retry_mutex);
            const Clock::time_point until = std::min(Clock::now() + std::chrono::seconds(1), st.login_retry_due);
            st.login_retry_cv.wait_until(lock, until, [&st] { return st.is_login.load() || st.ended.load(); });
        }
        Py_END_ALLOW_THREADS
    }
    return true;
}

double pause_seconds(PyObject* self) { return py::handle(self).attr("_retry_pause").cast<double>(); }
long limit(PyObject* self) { return py::handle(self).attr("_retry_limit").cast<long>(); }

bool pause(MdState& st, double seconds, bool while_logged_in) {
    const Clock::time_point until = Clock::now() + duration_of(seconds);
    while (Clock::now() < until) {
        if (st.ended.load() || (while_logged_in && !st.is_login.load())) return false;
        // Sleeping in slices of at most 50 ms lets a long pause notice a logout or the session's
        // end soon after it happens.
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
        Py_END_ALLOW_THREADS
    }
    // Checks once more, since the state can change during the last slice and a zero pause skips
    // the loop altogether.
    return !st.ended.load() && (!while_logged_in || st.is_login.load());
}

void install_retry_limits(py::handle cls) {
    cls.attr("_retry_pause") = py::float_(kRetryPause);
    cls.attr("_retry_limit") = py::int_(kRetryLimit);
}

}  // namespace fxlink::marketdata::login
