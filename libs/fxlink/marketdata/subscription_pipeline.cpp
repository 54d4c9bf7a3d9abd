// The subscription thread (_SubscribeMarketData) and the market-data sender
// (_whilereq). Both hold their current item while the session is logged out,
// skip a malformed item with a log line and stay alive.
#include "marketdata/subscription_pipeline.h"

#include <mutex>
#include <string>

#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "marketdata/api_guard.h"
#include "marketdata/login_retry.h"
#include "records/flow_wait.h"
#include "records/keys/calls.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"

namespace py = pybind11;

namespace fxlink::marketdata {
namespace {

// An error raised by the lookup, for example for an unhashable key, is thrown and not taken for
// "absent".
bool contains(PyObject* container, PyObject* key) {
    int r = PySequence_Contains(container, key);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The ids of a command's list that are non-empty texts (as exact str); each
// other entry is dropped with a log line.
std::vector<py::object> valid_ids(MdState& st, py::handle list, py::handle command) {
    std::vector<py::object> ids;
    // Works on a copy: the list belongs to the client, who may change it from another thread while
    // the entries are being checked and logged.
    py::list snapshot = py::reinterpret_steal<py::list>(PySequence_List(list.ptr()));
    if (!snapshot) throw py::error_already_set();
    for (py::handle id : snapshot) {
        // For ["a", "", 5] the result is ["a"], with one log line each for the empty text and the
        // number.
        if (PyUnicode_Check(id.ptr()) && PyUnicode_GET_LENGTH(id.ptr()) > 0) {
            // A str subclass may bring its own hash and equality, which would upset the dicts and
            // the set the ids are kept in, so it is converted to a plain str.
            py::object exact = PyUnicode_CheckExact(id.ptr())
                                   ? py::reinterpret_borrow<py::object>(id)
                                   : py::reinterpret_steal<py::object>(PyUnicode_FromObject(id.ptr()));
            if (!exact) throw py::error_already_set();
            ids.push_back(std::move(exact));
        } else {
            log_line(st,
                     stamps::long_form() + " -订阅指令中的合约代码无效,已跳过:" + dailylog::shown_repr(id) +
                         ",指令:" + dailylog::shown_repr(command) + "\n",
                     true);
        }
    }
    return ids;
}

void handle_command(MdState& st, py::handle item) {
    if (!PyDict_Check(item.ptr())) {
        log_line(st, stamps::long_form() + " -订阅指令无效,已跳过:" + dailylog::shown_repr(item) + "\n", true);
        return;
    }
    PyObject* command = item.ptr();
    // Subscribe takes precedence: when a command has both keys, UnSubscribe is not acted on. A
    // dict with neither is ignored without a log line.
    const bool subscribe = contains(command, keys::Subscribe);
    if (!subscribe && !contains(command, keys::UnSubscribe)) return;
    PyObject* key = subscribe ? keys::Subscribe : keys::UnSubscribe;
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetItem(command, key));
    if (!value) throw py::error_already_set();
    // A bare id is wrapped and written back into the client's dict: {'Subscribe': 'x'} becomes
    // {'Subscribe': ['x']}. Only a real list counts, so a tuple of ids is wrapped as one entry,
    // which valid_ids then drops as not being a text.
    if (!PyList_Check(value.ptr())) {
        py::list one;
        one.append(value);
        if (PyObject_SetItem(command, key, one.ptr()) < 0) throw py::error_already_set();
        value = one;
    }
    std::vector<py::object> ids = valid_ids(st, value, item);

    std::vector<py::object> candidates;
    {
        // Held for the selection only; queue_batches below takes the same mutex itself, so it must
        // be free again by then.
        std::lock_guard<gil::GilMutex> guard(st.cache_mutex);
        for (py::object& id : ids) {
            bool quoted = contains(st.quote.ptr(), id.ptr());
            // With quotes for a and with a and b requested, subscribing [a, b, c] keeps b and c: b
            // has no quote yet and is asked for again. Unsubscribing the same list keeps a and b,
            // since c was never requested or quoted.
            bool wanted = subscribe ? !quoted : (quoted || contains(st.requested.ptr(), id.ptr()));
            if (wanted) candidates.push_back(id);
        }
    }
    // Carries the client's ReqID, if it gave one, into the record of each batch. Otherwise it
    // stays empty and adds nothing.
    py::dict tag;
    if (contains(command, keys::ReqID)) {
        PyObject* req_id = PyObject_GetItem(command, keys::ReqID);
        if (req_id == nullptr) throw py::error_already_set();
        tag[py::handle(keys::ReqID)] = py::reinterpret_steal<py::object>(req_id);
    }
    queue_batches(st, candidates, tag, subscribe);
}

py::object ids_of(const py::object& record) {
    // The lookup returns a borrowed reference, and null both for a missing key and for an error;
    // PyErr_Occurred tells the two apart. A missing list is reported as None.
    PyObject* ids = PyDict_GetItemWithError(record.ptr(), keys::InstrumentIDList);
    if (ids == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return ids != nullptr ? py::reinterpret_borrow<py::object>(ids) : py::object(py::none());
}

// Sends one item of _sendReqQryqueue: a SubscriptionRequest (API call,
// operation text, request record) or a request of sendreq (API call,
// structure or None, operation text, request record). A subscription the
// API refuses to send stays requested and is sent again after the pause, at
// most `_retry_limit` times; its ids are subscribed again at the next login
// in any case.
void send_request(PyObject* self, MdState& st, py::handle item) {
    // Anything that is not a tuple gets size 0 and so falls into the same format error as a tuple
    // of the wrong length.
    const Py_ssize_t size = PyTuple_Check(item.ptr()) ? PyTuple_GET_SIZE(item.ptr()) : 0;
    if (size != 3 && size != 4) {
        log_line(st, stamps::long_form() + " -行情请求格式错误,已跳过:" + dailylog::shown_repr(item) + "\n", true);
        return;
    }
    py::tuple parts = py::reinterpret_borrow<py::tuple>(item);
    py::object call = parts[0];
    py::object structure = size == 4 ? py::object(parts[1]) : py::none();
    // Counted from the end, because text and record are the last two parts in both forms:
    // positions 1 and 2 of three, 2 and 3 of four.
    py::object text = parts[size - 2];
    py::object record = parts[size - 1];
    if (!PyCallable_Check(call.ptr()) || !PyDict_Check(record.ptr())) {
        log_line(st, stamps::long_form() + " -行情请求格式错误,已跳过:" + dailylog::shown_repr(item) + "\n", true);
        return;
    }
    const std::string operation = values::text_of(text);
    if (PyDict_SetItem(record.ptr(), keys::reqfunc, py::str("ReqQry").ptr()) < 0 ||
        PyDict_SetItem(record.ptr(), keys::product, py::str("").ptr()) < 0)
        throw py::error_already_set();

    py::list encoded;
    // Without a structure this is a subscription, whose ids must be in the record. They are
    // encoded once here and the same list serves each repeat.
    if (structure.is_none()) {
        PyObject* ids = PyDict_GetItemWithError(record.ptr(), keys::InstrumentIDList);
        if (ids == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            log_line(st, stamps::long_form() + " -行情请求缺少合约列表,已跳过:" + dailylog::shown_repr(record) + "\n",
                     true);
            return;
        }
        for (py::handle id : py::reinterpret_borrow<py::object>(ids)) {
            PyObject* bytes = PyUnicode_AsUTF8String(id.ptr());
            if (bytes == nullptr) throw py::error_already_set();
            encoded.append(py::reinterpret_steal<py::object>(bytes));
        }
    }

    // Only the three-part subscriptions made by queue_batches are repeated here. Unsubscriptions,
    // logins and anything else queued by sendreq get a single attempt.
    const bool resend = size == 3 && values::equals(py::getattr(call, "__name__", py::none()).ptr(),
                                                    py::str("SubscribeMarketData").ptr());
    // `retries` counts the repeats already made, so a limit of 3 allows four calls in all: the
    // first attempt and three repeats. Each one waits for flow control anew.
    for (long retries = 0;; ++retries) {
        records::wait_for_flow(st.flow_control.ptr(), record.ptr(), &st.ended);
        // Each attempt takes a new number. It is passed to the API only with a structure; for a
        // subscription it merely serves as the key in st.req_id.
        const long long number = ++st.request_id;
        py::tuple args =
            structure.is_none() ? py::make_tuple(encoded, py::len(encoded)) : py::make_tuple(structure, number);
        py::object code = call_api(st, call, args, operation);
        // No result object means there is no code to judge, so the request is neither counted nor
        // repeated.
        if (!code) return;

        const std::string line = stamps::long_form() + " -" + operation + ":" + result_text(code) +
                                 ",参数:" + dailylog::shown_repr(record.ptr()) + "\n";
        const bool sent = values::equals(code.ptr(), py::int_(0).ptr());
        log_line(st, line, !sent);
        if (sent) {
            // Only an accepted request is charged to flow control and remembered under its number;
            // refused attempts leave no trace in either.
            st.flow_control.attr("add_reqtime")(record);
            st.req_id[py::int_(number)] = record;
            return;
        }
        if (!resend) return;
        // Read again after each refusal, so a changed limit applies to a request already being
        // repeated.
        const long most = login::limit(self);
        if (retries >= most) {
            log_line(st,
                     stamps::long_form() + " -" + operation + "请求无法发出,已重试" + std::to_string(retries) +
                         "次;这些合约仍在订阅之列,下次登录时重新订阅:" + dailylog::shown_repr(ids_of(record)) + "\n",
                     true);
            return;
        }
        const double pause = login::pause_seconds(self);
        log_line(st,
                 stamps::long_form() + " -" + operation + "请求未发出,第" + std::to_string(retries + 1) + "次重试(共" +
                     std::to_string(most) + "次),暂停" + values::text_of(py::float_(pause)) + "秒\n",
                 true);
        // Logged out meanwhile: the login subscribes the requested ids again.
        if (!login::pause(st, pause, true)) return;
    }
}

// Each item is held until the session is logged in (the thread ends when the
// session ends first); one that fails is logged with the error and skipped,
// and the thread goes on. The session's end ends it too (the client's
// channel gets no StopSentinel of the session's).
template <class Handle>
PyObject* serve(PyObject* channel, MdState& st, const char* skipped, Handle handle) {
    // The predicate lets the loop end with the session even when no item arrives.
    return workers::run_until(
        channel, [&st] { return st.ended.load(); },
        [&](PyObject* item) -> bool {
            // The item is already taken from the channel at this point. When the session ends
            // during the wait it is not handled, and false ends the loop.
            if (!st.login_wait.wait(st.is_login, st.ended)) return false;
            if (boundary::run([&] { handle(st, item); })) return true;
            // The error text is fetched first, because building the log line runs more Python
            // code, which must not happen with an error still pending.
            const std::string error = boundary::take_error_text();
            log_line(st, stamps::long_form() + skipped + dailylog::shown_repr(item) + "," + error + "\n", true);
            return true;
        });
}

PyObject* subscription_thread(MdState& st, methods::Args) {
    if (st.subscribe_queue.is_none()) {  // constructed without one: the thread ends with this report
        PyErr_SetString(PyExc_TypeError, "no Subscribequeue: the subscription thread has no channel to read");
        return nullptr;
    }
    return serve(st.subscribe_queue.ptr(), st, " -订阅指令处理出错,已跳过:", handle_command);
}

PyObject* sender_thread(PyObject* self, MdState& st, methods::Args) {
    // Not built on serve, because this thread has a second duty: while it holds an item for the
    // login it must go on serving the retries that fall due.
    return workers::run_until(
        st.send_queue.ptr(), [&st] { return st.ended.load(); },
        [&](PyObject* item) -> bool {
            // A wake-up only serves the retries due; the thread ends when the session does.
            if (login::is_wake(st, item)) return login::wait_serving_retries(self, st, false);
            // Passing true holds the item in hand until the session is logged in. False comes back
            // when the session ended first, and the item is then not sent.
            if (!login::wait_serving_retries(self, st, true)) return false;
            if (boundary::run([&] { send_request(self, st, item); })) return true;
            const std::string error = boundary::take_error_text();
            log_line(
                st,
                stamps::long_form() + " -行情请求处理出错,已跳过:" + dailylog::shown_repr(item) + "," + error + "\n",
                true);
            return true;
        });
}

constexpr methods::Row kSubscriptionPipelineRows[] = {
    {"_SubscribeMarketData", methods::method<subscription_thread>, {}, "Subscription thread: commands into batches."},
    {"_whilereq", methods::method<sender_thread>, {}, "Market-data sender: sends queued requests under flow control."},
};

}  // namespace

// The caller must not hold st.cache_mutex, which is taken here once for each batch. The ids are
// expected to be checked already, and `tag` must be a dict, possibly empty.
void queue_batches(MdState& st, const std::vector<py::object>& ids, py::handle tag, bool subscribe) {
    if (ids.empty()) return;
    // The bound method is fetched once and travels in each tuple; send_request calls it and also
    // reads its name to decide on a repeat.
    py::object call = st.api.attr(subscribe ? "SubscribeMarketData" : "UnSubscribeMarketData");
    py::str text(subscribe ? "订阅行情" : "退订行情");
    py::object put = st.send_queue.attr("put");
    for (size_t start = 0; start < ids.size(); start += kBatchSize) {
        // The last batch may be shorter: with a batch size of 100, for instance, 250 ids would go
        // out as 100, 100 and 50.
        const size_t end = std::min(ids.size(), start + kBatchSize);
        py::list batch;
        for (size_t i = start; i < end; ++i) batch.append(ids[i]);
        // Each batch has a record of its own, since send_request writes into it and st.req_id
        // keeps it after sending.
        py::dict record;
        record[py::handle(keys::InstrumentIDList)] = batch;
        if (PyDict_Update(record.ptr(), tag.ptr()) < 0) throw py::error_already_set();
        // Queued before the mutex is taken, so a put that waits does not block the other users of
        // the cache. If it throws, the ids of this batch are not marked, while those of earlier
        // batches are.
        put(py::make_tuple(call, text, record));

        std::lock_guard<gil::GilMutex> guard(st.cache_mutex);
        for (size_t i = start; i < end; ++i) {
            PyObject* id = ids[i].ptr();
            // The bookkeeping keeps an id in either `requested` or `unsubscribed`, not in both:
            // subscribing moves it one way, unsubscribing the other. `requested` is a dict used as
            // a set, so its values are None, and an id requested again keeps its place.
            if (subscribe) {
                if (PySet_Discard(st.unsubscribed.ptr(), id) < 0) throw py::error_already_set();
                if (PyDict_SetItem(st.requested.ptr(), id, Py_None) < 0) throw py::error_already_set();
            } else {
                // The quote goes at once, without waiting for the API's answer. An id may have
                // been requested but never quoted, or the reverse, so a KeyError from either
                // removal is expected and cleared; other errors are passed on.
                if (PyDict_DelItem(st.quote.ptr(), id) < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                    PyErr_Clear();
                }
                if (PyDict_DelItem(st.requested.ptr(), id) < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                    PyErr_Clear();
                }
                if (PySet_Add(st.unsubscribed.ptr(), id) < 0) throw py::error_already_set();
            }
        }
    }
}

extern const methods::Table subscription_pipeline_methods{kSubscriptionPipelineRows};

}  // namespace fxlink::marketdata
