/*
 * Builds the data frames of four books lazily and exposes them as Python attributes. A read goes
 * through view_of to current_frame, which returns the stored frame unless its stale flag is set,
 * and otherwise rebuilds it from the book under the data lock. An assignment stores the given
 * frame and clears the flag. One table ties each attribute name to its book, frame and flag, and
 * serves both the descriptors and the C++ accessors.
 */
#include "trader/responses/book_frames.h"

#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "foundation/state_attributes.h"
#include "trader/responses/snapshot_files.h"
#include "trader/responses/snapshot_writes.h"

namespace py = pybind11;

namespace fxlink::snapshots {

py::object current_frame(PyObject* data_lock, PyObject* book, py::object& frame, std::atomic<bool>& stale,
                         FrameBook kind, bool all_keys) {
    // A fresh frame is returned without taking the lock.
    if (!stale.load()) return frame;
    locks::HeldLock lock{py::handle(data_lock)};
    // Tested again under the lock: of two readers that both saw the flag set, the second finds it
    // cleared and takes the first one's frame. Clearing before the build means a mark set during
    // it survives for the next read. An empty book also uses up the mark and keeps the old frame.
    if (!stale.exchange(false) || PyDict_GET_SIZE(book) == 0) return frame;
    using trader::responses::DetailBook;
    // A throwing build leaves `frame` unassigned, and since the flag is already cleared, it is not
    // tried again until the view is next marked stale.
    try {
        switch (kind) {
            case FrameBook::Orders:
                frame = trader::responses::order_frame(book);
                break;
            case FrameBook::Trades:
                frame = trader::responses::trade_frame(book, true, &frame);
                break;
            case FrameBook::PositionDetails:
                frame = trader::responses::sorted_frame(book, DetailBook::PositionDetails, all_keys);
                break;
            case FrameBook::Combinations:
                frame = trader::responses::sorted_frame(book, DetailBook::Combinations, all_keys, &frame);
                break;
        }
    } catch (py::error_already_set&) {
        // The file of the same book failed the same way, and said so.
    }
    return frame;
}

}  // namespace fxlink::snapshots

namespace fxlink::trader {
namespace {

using snapshots::FrameBook;

// Member pointers let one getter and one setter serve every view.
struct LiveView {
    const char* name;
    FrameBook kind;
    py::object TraderSession::*book;
    py::object TraderSession::*frame;
    std::atomic<bool> snapshots::SessionSnapshots::*stale;
};

// The accessors below pick rows by index, so the order of the first three matters.
const LiveView kLiveViews[] = {
    {"_OrderData", FrameBook::Orders, &TraderSession::OrderDict, &TraderSession::OrderData,
     &snapshots::SessionSnapshots::order_frame_stale},
    {"_TradeData", FrameBook::Trades, &TraderSession::TradeDict, &TraderSession::TradeData,
     &snapshots::SessionSnapshots::trade_frame_stale},
    {"_PositionDetailData", FrameBook::PositionDetails, &TraderSession::PositionDetailDict,
     &TraderSession::PositionDetailData, &snapshots::SessionSnapshots::detail_frame_stale},
    {"_PositionCombineDetailData", FrameBook::Combinations, &TraderSession::PositionCombineDetailDict,
     &TraderSession::PositionCombineDetailData, &snapshots::SessionSnapshots::combine_frame_stale},
};

py::object view_of(TraderSession& st, const LiveView& v) {
    // Without a snapshot writer there is no stale flag, so the stored frame is current.
    if (!st.snapshots) return st.*(v.frame);
    return snapshots::current_frame(st.data_lock.ptr(), (st.*(v.book)).ptr(), st.*(v.frame), (*st.snapshots).*(v.stale),
                                    v.kind, true);
}

PyObject* get_view(PyObject* self, void* closure) {
    TraderSession* st = session_of(self);
    if (st == nullptr) return nullptr;
    return boundary::call([&]() -> PyObject* {
        py::object frame = view_of(*st, *static_cast<const LiveView*>(closure));
        // A frame never stored is null and is reported as a missing attribute.
        if (!frame) return attributes::missing(self, static_cast<const LiveView*>(closure)->name);
        return frame.release().ptr();
    });
}

int set_view(PyObject* self, PyObject* value, void* closure) {
    const auto& v = *static_cast<const LiveView*>(closure);
    // Python signals a deletion with a null value, so this comes before the value is used.
    if (attributes::refuse_delete(self, value, v.name) < 0) return -1;
    TraderSession* st = session_of(self);
    if (st == nullptr) return -1;
    st->*(v.frame) = py::reinterpret_borrow<py::object>(value);
    // Otherwise the next read would rebuild from the book and overwrite the assigned frame.
    if (st->snapshots) ((*st->snapshots).*(v.stale)).store(false);
    return 0;
}

}  // namespace

py::object order_data(TraderSession& st) { return view_of(st, kLiveViews[0]); }
py::object trade_data(TraderSession& st) { return view_of(st, kLiveViews[1]); }
py::object position_detail_data(TraderSession& st) { return view_of(st, kLiveViews[2]); }

void install_book_frame_attributes(py::handle cls) {
    // Each descriptor keeps a pointer to its row as closure, valid because the table is static.
    for (const LiveView& v : kLiveViews)
        attributes::add_getset(cls, {v.name, get_view, set_view, nullptr, const_cast<LiveView*>(&v)});
}

}  // namespace fxlink::trader
