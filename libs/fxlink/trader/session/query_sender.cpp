// The query sender (_whilereq): sends every request of the "ReqQry" family,
// one in flight at a time. For each PendingRequest it waits for flow
// control, sends, waits for the ResponseAcks of that request until its last
// one, and tells a waiting caller the RequestOutcome. It also turns the
// start-up spinner and ends the process when the front refuses the
// authentication or the login.
#include "trader/session/query_sender.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "foundation/class_registry.h"
#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/error_info.h"
#include "records/keys.h"
#include "trader/session/api_guard.h"
#include "trader/session/refused_login_exit.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/sender_steps.h"
#include "trader/session/session_log.h"
#include "trader/session/startup_spinner.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

constexpr const char kDisconnected[] = "Disconnected";

// The wait for each ResponseAck: the class attribute _answer_wait (120 s),
// read when each wait starts, so a test can shorten it.
constexpr double kAnswerWait = 120.0;

double answer_wait_seconds(PyObject* self) { return py::handle(self).attr("_answer_wait").cast<double>(); }

bool is_disconnected(const py::handle& ack) {
    return PyUnicode_Check(ack.ptr()) && PyUnicode_CompareWithASCIIString(ack.ptr(), kDisconnected) == 0;
}

// Acks left from earlier requests: a "Disconnected" put after a request was
// done (or not sent) must not end the wait of the next one.
void discard_stale_acks(TraderSession& st) {
    py::object channel = st.response_acks;
    while (!values::truthy(channel.attr("empty")())) channel.attr("get_nowait")();
}

void set_on_road(PyObject* record, bool on_road) { set_key(record, keys::on_road, on_road ? Py_True : Py_False); }

// Waits for the acks of request `n` until its last one. Success when that
// last answer carried no error, Failed when it did (an empty answer carries
// the empty marker); Unanswered when the wait failed (no ack within the
// limit, the front dropped, a malformed ack), which is logged.
results::Outcome wait_for_answer(PyObject* self, TraderSession& st, const PendingRequest& p, const py::object& n,
                                 bool no_log) {
    PyObject* record = p.record.ptr();
    try {
        const double limit = answer_wait_seconds(self);
        py::object info = py::none();
        bool last = false;
        while (!last) {
            py::object ack = st.response_acks.attr("get")("timeout"_a = limit);
            if (is_disconnected(ack)) throw std::runtime_error(kDisconnected);
            info = ack[py::handle(keys::pRspInfo)];
            py::object ack_id = ack[py::handle(keys::nRequestID)];
            py::object ack_last = ack[py::handle(keys::bIsLast)];
            if (values::equals(ack_id.ptr(), n.ptr())) {
                last = values::truthy(ack_last);
                if (last) {
                    if (!no_log)
                        session_log(st,
                                    stamps::long_form() + " -" + values::text_of(p.operation) +
                                        ":收到响应/回报,bIsLast:" + values::text_of(ack_last) +
                                        ",nRequestID:" + values::text_of(n) + ",rspinfo:" + values::text_of(info) +
                                        ",参数:" + dailylog::shown(p.record.ptr()),
                                    false);
                    py::object name = required(record, keys::reqfuncname);
                    const bool login = values::equals(name.ptr(), keys::ReqUserLogin);
                    if ((login || values::equals(name.ptr(), keys::ReqAuthenticate)) &&
                        records::is_error_info(info.ptr()))
                        release_and_exit(st);
                    if (login) st.spinner = py::str("|");
                }
            }
            turn_spinner(st);
        }
        return records::is_error_info(info.ptr()) ? results::Outcome::Failed : results::Outcome::Success;
    } catch (py::error_already_set&) {
    } catch (std::runtime_error&) {
    }
    session_log(st, stamps::long_form() + " -" + values::text_of(p.operation) + ":执行出错,数据丢失,参数:" +
                        dailylog::shown(p.record.ptr()) + ",请求编号:" + values::text_of(n) + "\n");
    return results::Outcome::Unanswered;
}

void send_one(PyObject* self, TraderSession& st, PyObject* item) {
    PendingRequest p = unpack_pending(item);
    PyObject* record = p.record.ptr();
    wait_for_admission(st, record);
    discard_stale_acks(st);

    py::object n = required(record, keys::nRequestID);
    const long long id = n.cast<long long>();
    st.last_query.store(id);
    set_on_road(record, true);
    const bool no_log = flag_set(record, keys::no_log);
    const bool wait_return = flag_set(record, keys::wait_return);

    py::object code = call_api(st, p.method, py::make_tuple(p.structure, n));
    if (!code) {  // the API has been released: nothing is sent any more
        std::string line = released_line(p.operation.ptr(), n.ptr(), record);
        session_log(st, line, true);
        if (wait_return) results::put_outcome(st, id, results::Outcome::Unanswered);
        set_on_road(record, false);
        return;
    }
    std::string line = send_line(p.operation.ptr(), code.ptr(), n.ptr(), record);
    if (!no_log) session_log(st, line, false);
    py::int_ zero(0);
    if (!values::equals(code.ptr(), zero.ptr())) {
        if (wait_return) results::put_outcome(st, id, results::Outcome::Unanswered);
        if (!no_log) host().print(line);
        set_on_road(record, false);
        return;
    }
    const results::Outcome outcome = wait_for_answer(self, st, p, n, no_log);
    if (wait_return) results::put_outcome(st, id, outcome);
    count_sent_request(st, record);
    set_on_road(record, false);
}

// A fault of one send (a malformed item, a failing log) ends the sender with
// the error set: its WorkThread reports it and the fatal-error shutdown follows.
PyObject* whilereq(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        return workers::run(st->sendReqQryqueue.ptr(), [&](PyObject* item) { send_one(self, *st, item); });
    });
}

PyMethodDef whilereq_def = {"_whilereq", whilereq, METH_NOARGS,
                            "Query sender: send each query within flow control, one in flight at a time."};

}  // namespace

void install_query_sender(py::handle cls) {
    classes::add_native_method(cls, &whilereq_def);
    cls.attr("_answer_wait") = py::float_(kAnswerWait);
}

}  // namespace fxlink::trader
