// backtest_quote, the replay feeder: walks the engine's quote sources in lock
// step, one row of each per step. It releases no quote before the session is
// ready, and then each quote only when the quote thread has finished every
// earlier one, the internal channel is empty, the client has taken all that
// was pushed to it and come back for more (its channel's demand note; on a
// channel without one, the channel is empty), and every command the client
// sent has been answered (waited for on the channels' change signal, or
// polled every 10 us on channels without live counts): the client's
// reaction to a quote is booked before the next quote is marked, however
// fast either side runs. It prints its progress per step, and after the last step queues the
// end marker, empties the engine's data_dfs, runs the end-of-run step and
// then ends the session's workers.
//
// The end-of-run step waits until nothing can still add a row: the quote
// thread has handled the end marker, the client has taken everything from
// its quote channel, and every command sent before the end has run (a probe
// object put on Reqqueue has reached the command thread, which ends there:
// commands sent after the end are not run). When the quote
// thread has ended, the feeder stops waiting for it, logs that, pushes the
// end marker itself and goes on to the end step.
//
// The session's stop (its exit hook) ends the feeder at its next step or
// wait while quotes are still to be released: it logs that the replay was
// stopped before its end and returns, without the end-of-run step (no end
// marker, no result file). Once the last quote is released, the exit hook
// instead waits for the end step, and the end wait no longer waits for the
// client, which takes nothing more.
//
// A quote released while the quote thread waits idle on its empty channel
// has its pass run by the feeder itself (release_quote), which spares the
// lock step one GIL hand-off per quote. And while the client's quote channel
// is a native one, the client's own take that finds it empty releases the
// next quote when the gate is open (ReplayCursor), so that a client in lock
// step is not woken by another thread for each quote.
//
// Objects held across the waits are plain references released only while
// the GIL is held: a thread cut off in a wait at interpreter exit must not
// free Python objects.
#include "backtest/replay_feeder.h"

#include <datetime.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "backtest/answer_routing.h"
#include "backtest/command_thread.h"
#include "backtest/mapping_access.h"
#include "backtest/quote_thread.h"
#include "backtest/run_results.h"
#include "backtest/session_end.h"
#include "backtest/session_state.h"
#include "foundation/channel_probe.h"
#include "foundation/class_registry.h"
#include "foundation/cpython_private.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_release.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "kelchannel/handoff.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

constexpr auto kPoll = std::chrono::microseconds(10);
constexpr auto kEndPoll = std::chrono::milliseconds(1);
// How long the feeder spins for the client to release the GIL once the
// client has taken the last quote (its own reading of the quote runs first).
constexpr auto kSpinForClient = std::chrono::microseconds(50);
// How often a pause that sleeps on the change signal looks at the counts
// even without a signal.
constexpr auto kChangeRecheck = std::chrono::microseconds(1000);

// References released at the end of the scope, and only with the GIL held.
struct Refs {
    std::vector<PyObject*> held;
    ~Refs() {
        if (!PyGILState_Check()) return;
        for (PyObject* ref : held) Py_XDECREF(ref);
    }
    PyObject* keep(PyObject* ref) {
        if (ref == nullptr) throw py::error_already_set();
        held.push_back(ref);
        return ref;
    }
};

void sleep_without_gil(std::chrono::microseconds pause) {
    gil::without_gil([pause] { std::this_thread::sleep_for(pause); });
}

// The replay's 10 us pauses sleep 10 us: the thread's timer slack (50 us by
// default on Linux) is narrowed for the replay and given back after it.
class NarrowTimerSlack {
public:
    NarrowTimerSlack() {
#if defined(__linux__)
        const int old = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (old > 0 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0) old_ = static_cast<unsigned long>(old);
#endif
    }
    ~NarrowTimerSlack() {
#if defined(__linux__)
        if (old_ != 0) prctl(PR_SET_TIMERSLACK, old_, 0, 0, 0);
#endif
    }
    NarrowTimerSlack(const NarrowTimerSlack&) = delete;
    NarrowTimerSlack& operator=(const NarrowTimerSlack&) = delete;

private:
    unsigned long old_ = 0;
};

// True when `channel` is None or empty.
bool drained(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return true;
    PyObject* empty = PyObject_CallMethodNoArgs(channel, keys::empty_method);
    if (empty == nullptr) throw py::error_already_set();
    const int truth = PyObject_IsTrue(empty);
    Py_DECREF(empty);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The client's quote channel, looked up afresh (a Notify without one counts
// as empty): a new reference or nullptr.
PyObject* client_quotes(BacktestSession& st) {
    py::object channel = records::notify_channel(st.Notify, keys::quote_queue);
    return channel.release().ptr();
}

bool client_drained(BacktestSession& st) {
    PyObject* channel = client_quotes(st);
    bool result;
    try {
        result = drained(channel);
    } catch (...) {
        Py_XDECREF(channel);
        throw;
    }
    Py_XDECREF(channel);
    return result;
}

// The count of a channel that is absent: always empty.
const std::atomic<Py_ssize_t> kNoChannel{0};

// True when the quote thread has finished every quote put on the internal
// channel: pushed what it pushes for them (a dropped quote pushes nothing).
bool quotes_finished(const BacktestSession& st) { return st.quote_items_done.load() >= st.quote_items_put.load(); }

// True when every command the client has sent has been answered: the
// command thread waits idle on an empty Reqqueue (and no take of the answer
// channel runs one in its place), or has ended.
bool commands_answered(const BacktestSession& st, bool reqqueue_empty) {
    return st.command_thread_ended.load() ||
           (st.command_thread_idle.load() && reqqueue_empty && !st.command_inline.load());
}

// What the feeder reads to decide that the next quote may go: the live
// counts of the channels where they have them (nullptr: a channel that is
// tested by its own emptiness test, with the GIL), and the demand note of
// the client's quote channel.
struct Gate {
    PyObject* client = nullptr;  // the client's quote channel (a new reference), or nullptr / None
    const std::atomic<Py_ssize_t>* client_count = nullptr;
    const std::atomic<Py_ssize_t>* own_count = nullptr;
    const std::atomic<Py_ssize_t>* command_count = nullptr;
    const std::atomic<std::uint64_t>* client_mark = nullptr;
    std::atomic<int>* client_watchers = nullptr;
    std::atomic<int>* command_watchers = nullptr;
    channels::Demand demand{};
    bool has_demand = false;

    explicit Gate(BacktestSession& st) : client(client_quotes(st)) {
        try {
            client_count = client == nullptr || client == Py_None ? &kNoChannel : channels::live_size(client);
            client_mark = channels::change_mark(client);
            has_demand = channels::demand(client, demand);
            own_count = channels::live_size(st.quote_queue.ptr());
            command_count = st.Reqqueue.is_none() ? &kNoChannel : channels::live_size(st.Reqqueue.ptr());
            client_watchers = channels::watchers(client);
            if (!st.Reqqueue.is_none()) command_watchers = channels::watchers(st.Reqqueue.ptr());
        } catch (...) {
            Py_XDECREF(client);
            throw;
        }
    }
    // A thread cut off in the pause at interpreter exit frees nothing.
    ~Gate() {
        if (PyGILState_Check()) Py_XDECREF(client);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    bool counted() const { return client_count != nullptr && own_count != nullptr && command_count != nullptr; }

    // The client has taken all it was given: by its demand note, it has come
    // back for more (so its reaction to the last quote is done); without one,
    // its channel is empty.
    bool client_done(bool client_empty) const { return has_demand ? demand.met() : client_empty; }

    // From the counts alone, without the GIL (counted() only).
    bool open_by_counts(const BacktestSession& st) const {
        return quotes_finished(st) && own_count->load() == 0 && client_done(client_count->load() == 0) &&
               commands_answered(st, command_count->load() == 0);
    }

    // The decisive test, with the GIL held: the channels' own emptiness
    // tests (for native channels their live counts, which are what those
    // tests read).
    bool open(BacktestSession& st) const {
        if (!quotes_finished(st)) return false;
        const bool own_empty = own_count != nullptr ? own_count->load() == 0 : drained(st.quote_queue.ptr());
        if (!own_empty) return false;
        const bool client_ok = has_demand                ? demand.met()
                               : client_count != nullptr ? client_count->load() == 0
                                                         : drained(client);
        if (!client_ok) return false;
        if (st.Reqqueue.is_none()) return true;
        const bool commands_empty = command_count != nullptr ? command_count->load() == 0 : drained(st.Reqqueue.ptr());
        return commands_answered(st, commands_empty);
    }
};

// What the feeder and the client's takes share while the takes may release
// quotes (ReplayCursor): `running` while the feeder or a take releases one
// (its Python calls may let the other run; the other then leaves the gate
// to it), `over` once the replay has no next quote or
// a take's release failed, and whether the refill is installed at all.
struct RefillState {
    std::atomic<bool> running{false};
    std::atomic<bool> over{false};
    bool installed = false;
};

// Pauses with the GIL released until the gate opens by its counts (and no
// take of the client is releasing a quote), the replay is over, the quote
// thread has ended or the session stops; a single pause when a channel has
// no count. The quote thread and the client answer in lock step within
// microseconds, so while the machine has a processor to spare the pause
// first spins a short bounded time; once clear after a spin it waits a
// little for the client to release the GIL in its next wait, so that taking
// the GIL does not sleep. Otherwise it sleeps on the channels' change signal,
// which the client's takes, the quote thread's finished quotes and the
// command thread's idle waits raise (kPoll polls without one).
void pause_until_clear(BacktestSession& st, const Gate& gate, const RefillState& refill) {
    std::atomic<std::uint64_t>* releases = channels::gil_releases();
    kelchannel::ChangeSignal* changes = channels::change_signal();
    gil::without_gil([&] {
        if (releases != nullptr) releases->fetch_add(1, std::memory_order_release);
        if (!gate.counted()) {
            std::this_thread::sleep_for(kPoll);
            return;
        }
        auto clear = [&] {
            return st.stopping.load() || st.quote_thread_ended.load() || refill.over.load() ||
                   (!refill.running.load() && gate.open_by_counts(st));
        };
        // While the client's takes release the quotes, the feeder only waits
        // for what they leave to it: it sleeps.
        if (releases != nullptr && !refill.installed && channels::may_spin()) {
            if (kelchannel::spin_until(clear, kelchannel::SpinClock::now() + kelchannel::kSpinForItem)) {
                // The client took the quote holding the GIL: its release is
                // the first one past its channel's mark.
                const std::uint64_t seen = gate.client_mark != nullptr
                                               ? gate.client_mark->load(std::memory_order_relaxed)
                                               : releases->load(std::memory_order_acquire);
                kelchannel::spin_for_release(*releases, seen, kelchannel::SpinClock::now() + kSpinForClient);
                return;
            }
        }
        if (changes != nullptr) {
            // The client's takes and the command thread's wait on Reqqueue
            // raise the signal while they are watched.
            for (std::atomic<int>* w : {gate.client_watchers, gate.command_watchers})
                if (w != nullptr) w->fetch_add(1);
            kelchannel::wait_for_change(*changes, clear, kChangeRecheck);
            for (std::atomic<int>* w : {gate.client_watchers, gate.command_watchers})
                if (w != nullptr) w->fetch_sub(1);
            return;
        }
        do {
            std::this_thread::sleep_for(kPoll);
        } while (!clear());
    });
}

// Waits until the next quote may go: the quote thread has finished every
// quote put, the internal channel is empty, the client has taken all it was
// given and come back for more (or, on a channel without a demand note, has
// emptied it), and every command it sent has been answered. False when the
// quote thread has ended or the session stops instead. The client's channel
// is looked up afresh each time; the feeder waits without the GIL while the
// counts say the gate is shut. True also once the replay is over (its
// last quote released by a take, or a take's release failed).
bool wait_for_room(BacktestSession& st, const RefillState& refill) {
    for (;;) {
        if (st.stopping.load() || st.quote_thread_ended.load()) return false;
        if (refill.over.load()) return true;
        const Gate gate(st);
        if (!refill.running.load() && gate.open(st)) return true;
        // The client's channel stays referenced through the pause: its counts are read there.
        pause_until_clear(st, gate, refill);
    }
}

// The rows of one source, one per step: a frame's named rows, else the
// source's own iteration.
PyObject* rows_of(PyObject* source) {
    if (PyObject_HasAttrString(source, "iter_rows")) {
        py::object rows = py::handle(source).attr("iter_rows")("named"_a = true);
        return PyObject_GetIter(rows.ptr());
    }
    return PyObject_GetIter(source);
}

PyObject* checked(PyObject* ref) {
    if (ref == nullptr) throw py::error_already_set();
    return ref;
}

// A QuoteRecord from a row map (an empty record's, for nullptr): a new Quote
// record updated with the row, as a plain map; a new reference.
PyObject* record_of(PyObject* row) {
    py::object record = host().Quote();
    if (row != nullptr) record = record.attr("update")(py::handle(row));
    return record.attr("to_dict")().release().ptr();
}

// Naive datetimes from a frame's microsecond ticks: the frame's own
// conversion of datetimes is the slowest part of reading its rows.
class Datetimes {
public:
    Datetimes() {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }

    // True when a column of `dtype` holds microsecond datetimes without a
    // time zone.
    static bool converts(PyObject* dtype) {
        py::object datetime_type = host().polars.attr("Datetime");
        const int is_datetime = PyObject_IsInstance(dtype, datetime_type.ptr());
        if (is_datetime < 0) throw py::error_already_set();
        if (is_datetime == 0) return false;
        py::handle type(dtype);
        return type.attr("time_zone").is_none() && py::str(type.attr("time_unit")).cast<std::string>() == "us";
    }

    // The list `ticks` (ints and Nones) with each int made the datetime that
    // many microseconds after 1970-01-01; false when one is not an int or
    // falls outside the years 1-9999 (the list then partly converted).
    bool convert(PyObject* ticks) const {
        const Py_ssize_t n = PyList_GET_SIZE(ticks);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* tick = PyList_GET_ITEM(ticks, i);
            if (tick == Py_None) continue;
            if (!PyLong_CheckExact(tick)) return false;
            int overflow = 0;
            const long long us = PyLong_AsLongLongAndOverflow(tick, &overflow);
            if (us == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow != 0) return false;
            PyObject* value = datetime_of(us);
            if (value == nullptr) return false;
            PyList_SET_ITEM(ticks, i, value);
            Py_DECREF(tick);
        }
        return true;
    }

private:
    // Or nullptr without an error when the year is outside 1-9999.
    static PyObject* datetime_of(long long us) {
        constexpr long long kDay = 86400000000LL;
        long long days = us / kDay, rest = us % kDay;
        if (rest < 0) {
            rest += kDay;
            --days;
        }
        // Days since 1970-01-01 to a civil date (proleptic Gregorian).
        const long long z = days + 719468;
        const long long era = (z >= 0 ? z : z - 146096) / 146097;
        const long long doe = z - era * 146097;
        const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const long long mp = (5 * doy + 2) / 153;
        const long long day = doy - (153 * mp + 2) / 5 + 1;
        const long long month = mp < 10 ? mp + 3 : mp - 9;
        const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        if (year < 1 || year > 9999) return nullptr;
        const int hour = static_cast<int>(rest / 3600000000LL);
        const int minute = static_cast<int>(rest / 60000000LL % 60);
        const int second = static_cast<int>(rest / 1000000LL % 60);
        const int micro = static_cast<int>(rest % 1000000LL);
        return checked(PyDateTimeAPI->DateTime_FromDateAndTime(static_cast<int>(year), static_cast<int>(month),
                                                               static_cast<int>(day), hour, minute, second, micro,
                                                               Py_None, PyDateTimeAPI->DateTimeType));
    }
};

// The same values of the same types (a NaN matching a NaN).
bool same_typed_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a) && std::isnan(PyFloat_AS_DOUBLE(a)) && std::isnan(PyFloat_AS_DOUBLE(b))) return true;
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// One quote source. A polars frame (without object columns) is read as the
// frame's own row iteration reads it, in slices of kSlice rows converted at
// once, and its rows are kept as value tuples in column order; any other
// source yields row maps.
//
// A frame's slices are converted column by column (its columns' to_list(),
// microsecond datetimes from their ticks), which is several times faster
// than through its rows, when its first slice gives the same values that
// way as through its rows; otherwise, and for any slice whose datetimes
// cannot be made here, through its rows. All references are plain ones,
// released with the GIL held by the Refs of the replay.
class Source {
public:
    static constexpr Py_ssize_t kSlice = 512;  // the frame iteration's own buffer size

    Source(PyObject* source, Refs& refs) {
        if (is_plain_frame(source)) {
            PyObject* names = refs.keep(PyObject_GetAttrString(source, "columns"));
            columns_ = refs.keep(PySequence_List(names));
            PyObject* height = refs.keep(PyObject_GetAttrString(source, "height"));
            height_ = PyLong_AsSsize_t(height);
            if (height_ == -1 && PyErr_Occurred()) throw py::error_already_set();
            const Py_ssize_t n = PyList_GET_SIZE(columns_);
            for (Py_ssize_t i = 0; i < n && id_column_ < 0; ++i) {
                const int same = PyObject_RichCompareBool(PyList_GET_ITEM(columns_, i), keys::InstrumentID, Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (same == 1) id_column_ = i;
            }
            if (id_column_ >= 0) {
                frame_ = source;
                listed_ = refs.keep(listed_frame(source, refs));
                return;
            }
            // Without an id column its rows fail as row maps do.
        }
        rows_ = refs.keep(rows_of(source));
    }

    ~Source() {
        if (PyGILState_Check()) {
            Py_XDECREF(slice_);
            drop_lists();
        }
    }
    Source(Source&& other) noexcept
        : frame_(other.frame_),
          listed_(other.listed_),
          columns_(other.columns_),
          rows_(other.rows_),
          slice_(other.slice_),
          lists_(std::move(other.lists_)),
          ticks_(std::move(other.ticks_)),
          id_column_(other.id_column_),
          height_(other.height_),
          offset_(other.offset_),
          slice_size_(other.slice_size_),
          at_(other.at_),
          checked_(other.checked_),
          columnar_(other.columnar_),
          by_lists_(other.by_lists_) {
        other.slice_ = nullptr;
        other.lists_.clear();
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    Source& operator=(Source&&) = delete;

    // True when the rows are value tuples in the order of columns().
    bool tuples() const { return frame_ != nullptr; }
    PyObject* columns() const { return columns_; }
    // The InstrumentID (borrowed) of a value tuple.
    PyObject* id_of(PyObject* row) const { return PyTuple_GET_ITEM(row, id_column_); }

    // The next row (a new reference), or nullptr at the end or with an error set.
    PyObject* next() {
        if (!tuples()) return PyIter_Next(rows_);
        if (at_ >= slice_size_) {
            if (offset_ >= height_) return nullptr;
            try {
                next_slice();
            } catch (py::error_already_set& e) {
                e.restore();
                return nullptr;
            }
            if (slice_size_ == 0) return nullptr;
        }
        const Py_ssize_t at = at_++;
        if (by_lists_) {
            const Py_ssize_t n = static_cast<Py_ssize_t>(lists_.size());
            PyObject* row = PyTuple_New(n);
            if (row == nullptr) return nullptr;
            for (Py_ssize_t j = 0; j < n; ++j) PyTuple_SET_ITEM(row, j, Py_NewRef(PyList_GET_ITEM(lists_[j], at)));
            return row;
        }
        PyObject* row = PyList_GET_ITEM(slice_, at);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != PyList_GET_SIZE(columns_)) {
            PyErr_SetString(PyExc_TypeError, "a frame row does not match the frame's columns");
            return nullptr;
        }
        Py_INCREF(row);
        return row;
    }

private:
    static bool is_plain_frame(PyObject* source) {
        py::object frame_type = host().polars.attr("DataFrame");
        if (Py_TYPE(source) != reinterpret_cast<PyTypeObject*>(frame_type.ptr())) return false;
        py::object object_type = host().polars.attr("Object");
        py::object dtypes = py::handle(source).attr("dtypes");
        const int has_object = PySequence_Contains(dtypes.ptr(), object_type.ptr());
        if (has_object < 0) throw py::error_already_set();
        return has_object == 0;
    }

    // The frame whose columns are listed: the frame itself, its microsecond
    // datetime columns taken as their ticks (a new reference).
    PyObject* listed_frame(PyObject* frame, Refs& refs) {
        PyObject* dtypes = refs.keep(PyObject_GetAttrString(frame, "dtypes"));
        py::list physical;
        const Py_ssize_t n = PyList_GET_SIZE(columns_);
        if (!PyList_CheckExact(dtypes) || PyList_GET_SIZE(dtypes) != n) return Py_NewRef(frame);
        for (Py_ssize_t j = 0; j < n; ++j) {
            const bool ticks = Datetimes::converts(PyList_GET_ITEM(dtypes, j));
            ticks_.push_back(ticks);
            if (ticks)
                physical.append(
                    host().polars.attr("col")(py::handle(PyList_GET_ITEM(columns_, j))).attr("to_physical")());
        }
        if (physical.empty()) return Py_NewRef(frame);
        return py::handle(frame).attr("with_columns")(physical).release().ptr();
    }

    void drop_lists() {
        for (PyObject* list : lists_) Py_XDECREF(list);
        lists_.clear();
    }

    // The slice's column values, `size` of each; false when the listed
    // frame's slice does not give them (its datetimes included).
    bool load_lists(Py_ssize_t size) {
        drop_lists();
        py::object part =
            py::reinterpret_steal<py::object>(checked(PyObject_CallMethod(listed_, "slice", "nn", offset_, kSlice)));
        py::object series =
            py::reinterpret_steal<py::object>(checked(PyObject_CallMethod(part.ptr(), "get_columns", nullptr)));
        const Py_ssize_t n = PyList_GET_SIZE(columns_);
        if (!PyList_CheckExact(series.ptr()) || PyList_GET_SIZE(series.ptr()) != n ||
            static_cast<Py_ssize_t>(ticks_.size()) != n)
            return false;
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* values = checked(PyObject_CallMethod(PyList_GET_ITEM(series.ptr(), j), "to_list", nullptr));
            lists_.push_back(values);
            if (!PyList_CheckExact(values) || PyList_GET_SIZE(values) != size) return false;
            if (ticks_[j] && !datetimes_.convert(values)) return false;
        }
        return true;
    }

    // True when the column lists give the rows' values, in their types.
    bool lists_match(PyObject* rows) const {
        const Py_ssize_t size = PyList_GET_SIZE(rows), n = static_cast<Py_ssize_t>(lists_.size());
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* row = PyList_GET_ITEM(rows, i);
            if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != n) return false;
            for (Py_ssize_t j = 0; j < n; ++j)
                if (!same_typed_value(PyTuple_GET_ITEM(row, j), PyList_GET_ITEM(lists_[j], i))) return false;
        }
        return true;
    }

    // The frame slice's rows.
    void load_rows() {
        py::object part =
            py::reinterpret_steal<py::object>(checked(PyObject_CallMethod(frame_, "slice", "nn", offset_, kSlice)));
        PyObject* rows = checked(PyObject_CallMethod(part.ptr(), "rows", nullptr));
        Py_XSETREF(slice_, rows);
        if (!PyList_CheckExact(rows)) {
            PyErr_SetString(PyExc_TypeError, "a frame's rows() gave no list");
            throw py::error_already_set();
        }
        slice_size_ = PyList_GET_SIZE(rows);
    }

    // Converts the next slice, by its columns when they serve.
    void next_slice() {
        const Py_ssize_t left = height_ - offset_;
        const Py_ssize_t size = left < kSlice ? left : kSlice;
        if (!checked_) {
            checked_ = true;
            load_rows();
            columnar_ = slice_size_ == size && load_lists(size) && lists_match(slice_);
            by_lists_ = columnar_;
            if (!columnar_) drop_lists();
        } else if (columnar_ && load_lists(size)) {
            Py_CLEAR(slice_);
            slice_size_ = size;
            by_lists_ = true;
        } else {
            drop_lists();
            load_rows();
            by_lists_ = false;
        }
        offset_ += kSlice;
        at_ = 0;
    }

    PyObject* frame_ = nullptr;     // borrowed: the source list holds it
    PyObject* listed_ = nullptr;    // the frame whose columns are listed (held by the Refs)
    PyObject* columns_ = nullptr;   // list of column names
    PyObject* rows_ = nullptr;      // the row iterator of a source that is no plain frame
    PyObject* slice_ = nullptr;     // the current slice's rows (owned), when read by rows
    std::vector<PyObject*> lists_;  // the current slice's column values (owned), when read by columns
    std::vector<bool> ticks_;       // per column: listed as microsecond ticks
    Datetimes datetimes_;
    Py_ssize_t id_column_ = -1, height_ = 0, offset_ = 0, slice_size_ = 0, at_ = 0;
    bool checked_ = false, columnar_ = false, by_lists_ = false;
};

// QuoteRecords of value tuples: a copy of an empty Quote record's fields
// with the row's values written over them, which is what updating a new
// record with the row and taking its plain map gives. The first quote is
// made both ways and compared; should the two differ (a record class that
// does more than merge), every quote is made through the record.
class QuoteMaker {
public:
    explicit QuoteMaker(Refs& refs) : refs_(refs) {}

    // A new reference.
    PyObject* from_tuple(const Source& source, PyObject* row) {
        if (!checked_) return first(source, row);
        return fast_ ? merged(source, row) : by_record(source, row);
    }

private:
    static PyObject* row_map(const Source& source, PyObject* row) {
        PyObject* columns = source.columns();
        const Py_ssize_t n = PyList_GET_SIZE(columns);
        PyObject* map = checked(cpython::new_dict_for(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(map, PyList_GET_ITEM(columns, i), PyTuple_GET_ITEM(row, i)) < 0) {
                Py_DECREF(map);
                throw py::error_already_set();
            }
        }
        return map;
    }

    static PyObject* by_record(const Source& source, PyObject* row) {
        py::object map = py::reinterpret_steal<py::object>(row_map(source, row));
        return record_of(map.ptr());
    }

    PyObject* merged(const Source& source, PyObject* row) const {
        PyObject* quote = checked(PyDict_Copy(template_));
        PyObject* columns = source.columns();
        const Py_ssize_t n = PyList_GET_SIZE(columns);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(quote, PyList_GET_ITEM(columns, i), PyTuple_GET_ITEM(row, i)) < 0) {
                Py_DECREF(quote);
                throw py::error_already_set();
            }
        }
        return quote;
    }

    // The same keys in the same order, each value the same object or equal.
    static bool same_map(PyObject* a, PyObject* b) {
        if (!PyDict_CheckExact(a) || !PyDict_CheckExact(b) || PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t pa = 0, pb = 0;
        PyObject *ka, *va, *kb, *vb;
        while (PyDict_Next(a, &pa, &ka, &va) && PyDict_Next(b, &pb, &kb, &vb)) {
            for (auto [x, y] : {std::pair{ka, kb}, std::pair{va, vb}}) {
                if (x == y) continue;
                const int eq = PyObject_RichCompareBool(x, y, Py_EQ);
                if (eq < 0) throw py::error_already_set();
                if (eq == 0) return false;
            }
        }
        return true;
    }

    PyObject* first(const Source& source, PyObject* row) {
        PyObject* quote = by_record(source, row);
        try {
            PyObject* empty = checked(record_of(nullptr));
            refs_.keep(empty);
            fast_ = PyDict_CheckExact(empty);
            if (fast_) {
                template_ = empty;
                py::object fast = py::reinterpret_steal<py::object>(merged(source, row));
                fast_ = same_map(quote, fast.ptr());
            }
        } catch (...) {
            Py_DECREF(quote);
            throw;
        }
        checked_ = true;
        return quote;
    }

    Refs& refs_;
    PyObject* template_ = nullptr;  // an empty record's plain map
    bool checked_ = false, fast_ = false;
};

// Puts `quote` (a reference the call consumes) on the internal channel.
void put_on(BacktestSession& st, PyObject* quote) {
    PyObject* done = PyObject_CallMethodOneArg(st.quote_queue.ptr(), keys::put, quote);
    Py_DECREF(quote);
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
}

// Hands `quote` (a reference the call consumes) to the quote pass. While the
// quote thread waits idle on an empty internal channel, the feeder runs the
// pass itself: the quote would be the next and only item the thread takes,
// and the pass holds data_lock as it would there, so the books and pushes
// are the same, one GIL hand-off sooner. A pass that fails there is passed
// on to the quote thread, which ends on its error as on its own. Otherwise
// the quote goes on the channel. `own` is the channel's live count (nullptr:
// not a native channel, always put).
void release_quote(BacktestSession& st, const std::atomic<Py_ssize_t>* own, PyObject* quote) {
    st.quote_items_put.fetch_add(1);
    if (own == nullptr || own->load() != 0 || !st.quote_thread_idle.load() || !st.is_login.load() ||
        st.quote_thread_ended.load()) {
        put_on(st, quote);
        return;
    }
    const bool passed = boundary::run([&] { pass_quote(st, quote); });
    Py_DECREF(quote);
    if (passed) {
        st.quote_items_done.fetch_add(1);
        return;
    }
    put_on(st, checked(failed_pass_item()));
}

// The shortest form that reads back as the same double, as Python writes it.
std::string number_text(double value) { return values::repr_of(py::float_(value)); }

void print_text(const std::string& text, const char* end) {
    host().print(py::str(text), "end"_a = end, "flush"_a = true);
}

void progress(long step, long total) {
    double share = 0.0;
    if (total != 0) {
        static PyObject* const round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");  // borrowed, never freed
        py::object rounded = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(round, "di", static_cast<double>(step) / static_cast<double>(total), 4));
        if (!rounded) throw py::error_already_set();
        share = rounded.cast<double>() * 100;
    }
    print_text("\r回测行情发送进度:" + number_text(share) + "%", "");
}

void push_end_marker(BacktestSession& st) {
    py::dict marker;
    marker[py::handle(keys::backtestfinished)] = py::handle(keys::backtestfinished);
    marker[py::handle(keys::return_)] = py::handle(Py_True);
    req_back(st, marker.ptr(), Py_True);
}

// The quote thread has ended: nothing forwards the end marker any more.
void end_without_quote_thread(BacktestSession& st) {
    session_log(st, stamps::long_form() + " -回测行情线程已结束,停止回放,回测结束标记直接推送\n");
    push_end_marker(st);
}

// The session stops: the replay ends before its end-of-run step.
void log_stopped(BacktestSession& st) { session_log(st, stamps::long_form() + " -回测已停止,回放未完成\n"); }

// The replay's place: its sources, the rows of the current step and the
// next of them to release. The feeder releases quotes from it once the gate
// opens; so does a take of the client's quote channel that finds it empty
// (the channel's refill) while the gate is open: the client has come back
// for the next quote, and it is made on the client's own thread, sparing
// the lock step two thread wake-ups per quote. Either way the same gate
// decides, with the GIL held, so the quotes, books and pushes are the same.
// A take's release that fails leaves its error to the feeder, which raises
// it as its own; an interrupt there (Ctrl-C on the client's thread) is
// raised by the take instead, and the replay stops as at the session's stop.
class ReplayCursor {
public:
    ReplayCursor(PyObject* self, BacktestSession& st, Refs& refs) : self_(self), st_(st), maker_(refs) {
        total_ = py::handle(st.backtest.attr("union_time")).attr("height").cast<long>();
        PyObject* all = refs.keep(PyObject_GetIter(st.quote_dfs.ptr()));
        while (PyObject* source = PyIter_Next(all)) sources_.emplace_back(refs.keep(source), refs);
        if (PyErr_Occurred()) throw py::error_already_set();
        own_count_ = channels::live_size(st.quote_queue.ptr());
        next_step();
    }
    ~ReplayCursor() {
        if (PyGILState_Check()) {
            uninstall();
            drop_rows();
        }
    }
    ReplayCursor(const ReplayCursor&) = delete;
    ReplayCursor& operator=(const ReplayCursor&) = delete;

    const RefillState& refill() const { return refill_; }
    bool done() const { return done_; }
    // An interrupt raised in a take's release: the replay stops there.
    bool interrupted() const { return interrupted_; }
    long total() const { return total_; }
    Py_ssize_t last_step_rows() const { return last_step_rows_; }

    // Lets takes of the client's quote channel (as it is now) release
    // quotes, and takes of its answer channel run the command it waits for.
    void install(Refs& refs) {
        PyObject* quotes = client_quotes(st_);
        if (quotes != nullptr) {
            refs.keep(quotes);
            if (channels::set_refill(quotes, &ReplayCursor::refill_from, this)) {
                channel_ = quotes;
                refill_.installed = true;
            }
        }
        PyObject* answers = records::notify_channel(st_.Notify, keys::ans_queue).release().ptr();
        if (answers != nullptr) {
            refs.keep(answers);
            if (answers != quotes && channels::set_refill(answers, &ReplayCursor::answer_refill_from, this))
                answers_ = answers;
        }
    }

    // Ends the takes' releases and commands, once those running have finished.
    void uninstall() {
        if (channel_ != nullptr) channels::set_refill(channel_, nullptr, this);
        if (answers_ != nullptr) channels::set_refill(answers_, nullptr, this);
        channel_ = answers_ = nullptr;
        while (refill_.running.load() || st_.command_inline.load()) sleep_without_gil(kPoll);
    }

    // Raises the error of a take's failed release, if any.
    void raise_failure() {
        if (!failure_) return;
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }

    // Releases the next quote (see release_next), marked as running.
    void advance() {
        refill_.running.store(true);
        try {
            release_next();
        } catch (...) {
            refill_.running.store(false);
            throw;
        }
        refill_.running.store(false);
    }

private:
    // Releases the next quote: rows of empty ids are passed over; after a
    // step's last row the progress is printed and the next step's rows are
    // read, which ends the replay when a source has none.
    void release_next() {
        while (!done_ && !st_.stopping.load() && !st_.quote_thread_ended.load()) {
            const std::size_t k = next_++;
            const Source& source = sources_[k];
            PyObject* row = rows_[k];
            bool released = false;
            if (source.tuples()) {
                if (!values::is_none_or_empty_text(source.id_of(row))) {
                    release_quote(st_, own_count_, maker_.from_tuple(source, row));
                    released = true;
                }
            } else if (!values::is_none_or_empty_text(item(row, keys::InstrumentID).ptr())) {
                release_quote(st_, own_count_, checked(record_of(row)));
                released = true;
            }
            if (next_ == rows_.size()) {
                progress(step_, total_);
                next_step();
            }
            if (released) return;
        }
    }

    static int refill_from(void* context, PyObject* channel) {
        return static_cast<ReplayCursor*>(context)->refill(channel);
    }
    static int answer_refill_from(void* context, PyObject* channel) {
        return static_cast<ReplayCursor*>(context)->answer_refill(channel);
    }

    // A take of the client's answer channel found it empty: the command it
    // waits for runs here if the command thread would run it next.
    int answer_refill(PyObject* channel) {
        if (channel != answers_ || done_ || failure_ || interrupted_ || st_.stopping.load()) return 0;
        const int result = guarded([&] { run_waiting_command(self_, st_); });
        if (failure_ || interrupted_) {
            refill_.over.store(true);
            channels::signal_change();  // the feeder goes on to the end
        }
        return result;
    }

    // Runs `body`: 0, or -1 with the error set for an interrupt (Ctrl-C on
    // the client's thread, a SystemExit), which is the client's to take, and
    // the replay stops. Any other error is kept for the feeder to raise.
    template <class Body>
    int guarded(Body&& body) {
        int result = 0;
        try {
            body();
            if (PyErr_Occurred()) throw py::error_already_set();
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_Exception)) {
                failure_ = std::current_exception();
            } else {
                interrupted_ = true;
                error.restore();
                result = -1;
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
        if (result == 0) PyErr_Clear();
        return result;
    }

    // A take of `channel` found it empty: the next quote goes now if the
    // gate is open. A release made inside another (a push that takes from
    // the channel) is not started.
    int refill(PyObject* channel) {
        if (done_ || failure_ || interrupted_ || refill_.running.load() || st_.stopping.load() ||
            st_.quote_thread_ended.load())
            return 0;
        refill_.running.store(true);
        const int result = guarded([&] {
            const Gate gate(st_);
            if (gate.client == channel && gate.open(st_)) release_next();
        });
        refill_.running.store(false);
        if (done_ || failure_ || interrupted_) {
            refill_.over.store(true);
            channels::signal_change();  // the feeder goes on to the end
        }
        return result;
    }

    void drop_rows() {
        for (PyObject* row : rows_) Py_DECREF(row);
        rows_.clear();
    }

    void next_step() {
        drop_rows();
        next_ = 0;
        for (Source& source : sources_) {
            PyObject* row = source.next();
            if (row == nullptr) break;
            rows_.push_back(row);
        }
        if (PyErr_Occurred()) {
            drop_rows();
            throw py::error_already_set();
        }
        if (sources_.empty() || rows_.size() < sources_.size()) {
            drop_rows();
            done_ = true;
            return;
        }
        ++step_;
        last_step_rows_ = static_cast<Py_ssize_t>(rows_.size());
    }

    PyObject* self_;  // the session
    BacktestSession& st_;
    std::vector<Source> sources_;
    QuoteMaker maker_;
    const std::atomic<Py_ssize_t>* own_count_ = nullptr;
    std::vector<PyObject*> rows_;  // the current step's rows (new references)
    std::size_t next_ = 0;         // the next of them to release
    long step_ = 0, total_ = 0;
    Py_ssize_t last_step_rows_ = 0;
    bool done_ = false, interrupted_ = false;
    PyObject* channel_ = nullptr;  // the client's channel that holds the refill (kept by the replay's Refs)
    PyObject* answers_ = nullptr;  // the client's answer channel that holds the command refill (kept so too)
    RefillState refill_;
    std::exception_ptr failure_;
};

// Waits until the session is ready (its constructor has finished): no quote
// is released before, so that the client takes the first quote, as every
// later one, before the next is marked. False when the session stops first.
bool wait_until_ready(BacktestSession& st) {
    while (!st.is_login.load() && !st.stopping.load()) sleep_without_gil(kEndPoll);
    return !st.stopping.load();
}

// Waits until no quote, fill or command of the run can still add a result
// row; false when the session stops first.
bool wait_for_quiet(BacktestSession& st, bool marker_pushed) {
    auto stopped = [&st] { return st.stopping.load(); };
    while (!st.quote_thread_ended.load() && !st.end_marker_handled.load() && !stopped()) sleep_without_gil(kEndPoll);
    if (stopped()) return false;
    if (!marker_pushed && !st.end_marker_handled.load()) end_without_quote_thread(st);
    while (!st.client_gone.load() && !client_drained(st) && !stopped()) sleep_without_gil(kEndPoll);
    if (stopped()) return false;
    if (st.Reqqueue.is_none()) return true;
    PyObject* done = PyObject_CallMethodOneArg(st.Reqqueue.ptr(), keys::put, st.end_probe.ptr());
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
    while (!st.end_probe_reached.load() && !st.command_thread_ended.load() && !stopped()) sleep_without_gil(kEndPoll);
    return !stopped();
}

// The replay up to the end step; false when the session stopped it first.
bool replay(PyObject* self, BacktestSession& st) {
    Refs refs;
    const NarrowTimerSlack slack;
    const auto started = std::chrono::steady_clock::now();

    ReplayCursor cursor(self, st, refs);
    if (!wait_until_ready(st)) {
        log_stopped(st);
        return false;
    }
    cursor.install(refs);
    while (!cursor.done()) {
        if (!wait_for_room(st, cursor.refill())) break;
        cursor.raise_failure();
        if (cursor.interrupted()) break;
        if (!cursor.done()) cursor.advance();
    }
    cursor.uninstall();
    cursor.raise_failure();
    const long total = cursor.total();
    const Py_ssize_t last_step_rows = cursor.last_step_rows();
    if (st.stopping.load() || cursor.interrupted()) {
        log_stopped(st);
        return false;
    }
    st.replay_delivered.store(true);

    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
    print_text("回测行情发送完毕,数据总量:" + std::to_string(total * last_step_rows) + ",用时:" + number_text(minutes) +
                   "分钟",
               "\n");
    const bool marker_pushed = st.quote_thread_ended.load();
    if (marker_pushed) {
        end_without_quote_thread(st);
    } else {
        PyObject* marker = PyDict_New();
        if (marker == nullptr) throw py::error_already_set();
        refs.keep(marker);
        if (PyDict_SetItem(marker, keys::backtestfinished, keys::backtestfinished) < 0) throw py::error_already_set();
        PyObject* done = PyObject_CallMethodOneArg(st.quote_queue.ptr(), keys::put, marker);
        if (done == nullptr) throw py::error_already_set();
        Py_DECREF(done);
    }
    st.backtest.attr("data_dfs") = py::list();
    if (!wait_for_quiet(st, marker_pushed)) {
        log_stopped(st);
        return false;
    }
    return true;
}

// The replay, then the end step, after which (finished or failed) the
// session's workers end.
PyObject* backtest_quote(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        if (!replay(self, st)) Py_RETURN_NONE;
        try {
            finish_run(st);
        } catch (...) {
            end_after_run(self, st);
            throw;
        }
        end_after_run(self, st);
        Py_RETURN_NONE;
    });
}

PyMethodDef kFeeder = {"backtest_quote", backtest_quote, METH_NOARGS,
                       "replay feeder: replays the engine's quotes in lock step, then ends the run"};

}  // namespace

void install_replay_feeder(py::handle cls) { classes::add_native_method(cls, &kFeeder); }

}  // namespace fxlink::backtest
