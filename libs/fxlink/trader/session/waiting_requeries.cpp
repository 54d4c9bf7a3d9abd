#include "trader/session/waiting_requeries.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "trader/session/request_builder.h"

namespace py = pybind11;

namespace fxlink::trader {

// A key is reserved (number 0) while its request is built, so two threads
// that ask at once queue it once; the builder's numbering fills the number
// in before the request reaches the channel. The mutex is never held while
// Python code runs.
struct WaitingRequeries {
    std::mutex mutex;
    std::unordered_map<std::string, long long> by_key;
    std::unordered_map<long long, std::string> by_number;
};

std::shared_ptr<WaitingRequeries> make_waiting_requeries() { return std::make_shared<WaitingRequeries>(); }

namespace requeries {
namespace {

std::optional<std::string> utf8_text(PyObject* value) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// The kind and the instrument; none for values that are not texts, which
// are queued unmerged.
std::optional<std::string> merge_key(PyObject* reqfuncname, PyObject* instrument_id) {
    std::optional<std::string> kind = utf8_text(reqfuncname);
    if (!kind) return std::nullopt;
    if (instrument_id == nullptr) return *kind;
    std::optional<std::string> instrument = utf8_text(instrument_id);
    if (!instrument) return std::nullopt;
    return *kind + '\x1f' + *instrument;
}

// Releases a reservation whose request was not queued.
class Reservation {
public:
    Reservation(WaitingRequeries& w, std::string key) : w_(w), key_(std::move(key)) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (queued_) return;
        std::lock_guard<std::mutex> guard(w_.mutex);
        auto it = w_.by_key.find(key_);
        if (it == w_.by_key.end()) return;
        if (it->second != 0) w_.by_number.erase(it->second);
        w_.by_key.erase(it);
    }
    void numbered(long long number) {
        std::lock_guard<std::mutex> guard(w_.mutex);
        w_.by_key[key_] = number;
        w_.by_number[number] = key_;
    }
    void queued() { queued_ = true; }

private:
    WaitingRequeries& w_;
    std::string key_;
    bool queued_ = false;
};

void send_requery(TraderSession& st, PyObject* reqfuncname, PyObject* instrument_id, const NumberedHook& on_numbered) {
    py::dict kw;
    if (instrument_id != nullptr) kw[py::handle(keys::InstrumentID)] = py::handle(instrument_id);
    kw[py::handle(keys::no_back)] = py::handle(Py_True);
    kw[py::handle(keys::no_log)] = py::handle(Py_True);
    send_request(st, reqfuncname, kw.ptr(), on_numbered);
}

}  // namespace

void queue(TraderSession& st, PyObject* reqfuncname, PyObject* instrument_id) {
    std::optional<std::string> key = merge_key(reqfuncname, instrument_id);
    if (!key) {
        send_requery(st, reqfuncname, instrument_id, {});
        return;
    }
    WaitingRequeries& w = *st.waiting_requeries;
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        if (!w.by_key.emplace(*key, 0).second) return;  // an identical one waits
    }
    Reservation reservation(w, *key);
    bool numbered = false;
    send_requery(st, reqfuncname, instrument_id, [&](long long number) {
        reservation.numbered(number);
        numbered = true;
    });
    if (numbered) reservation.queued();
}

void taken(TraderSession& st, long long request_id) {
    WaitingRequeries& w = *st.waiting_requeries;
    std::lock_guard<std::mutex> guard(w.mutex);
    auto it = w.by_number.find(request_id);
    if (it == w.by_number.end()) return;
    w.by_key.erase(it->second);
    w.by_number.erase(it);
}

}  // namespace requeries
}  // namespace fxlink::trader
