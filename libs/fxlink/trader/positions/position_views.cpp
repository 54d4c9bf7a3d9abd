/*
 * Answers position requests from the records stored in the session, or builds them anew and stores
 * them there. For one instrument it sends the quote subscriptions and fetches the rates first,
 * then builds, then merges the result into the stored record. For all instruments it collects the
 * ids under the data lock, releases it, and builds them one by one. An instrument that cannot be
 * built becomes a KeyError for a caller asking for it alone, and a log entry in a full or internal
 * rebuild.
 */
#include "trader/positions/position_views.h"

#include <vector>

#include "foundation/error_boundary.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/quote_fields.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/buildable_legs.h"
#include "trader/positions/position_builder.h"
#include "trader/positions/unbuildable_instrument.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

using values::borrowed;

// {"Subscribe": ids} on the session's Subscribequeue, when it has one.
void subscribe_ids(TraderSession& st, const py::list& ids) {
    if (st.Subscribequeue.is_none()) return;
    py::dict command;
    command[py::handle(keys::Subscribe)] = ids;
    if (workers::put(st.Subscribequeue.ptr(), command.ptr()) < 0) throw py::error_already_set();
}

// Fills the rate cache of `leg` (an instrument of `owner`'s position) by
// `block`; the results are dropped.
void prefetch(PyObject* self, TraderSession& st, PyObject* owner, PyObject* leg, bool block) {
    // Only the table read holds the data lock; it is released before the rate getters run, since
    // with `block` they may query. The error carries `owner`, so a missing leg is reported under
    // the position that was asked for.
    py::object options_type, strike;
    {
        DataLock lock(st);
        py::object record = entry_of(st.ProductPropertyDict.ptr(), leg);
        if (!record) {
            // Comparing pointers is enough here, because the call for a plain instrument passes
            // the same object as owner and leg.
            throw UnbuildableInstrument(borrowed(owner), owner == leg ? "持仓合约不在合约表中,持仓记录未生成:"
                                                                      : "组合合约的腿不在合约表中,持仓记录未生成:");
        }
        options_type = entry_of(record.ptr(), keys::OptionsType);
        if (records::is_option_code(options_type.ptr())) strike = required(record.ptr(), keys::StrikePrice);
    }
    if (!records::is_option_code(options_type.ptr())) {
        rates::symbol_margin_rates(self, leg, block);
        rates::symbol_commission_rates(self, leg, block);
        return;
    }
    // The latest price when there is a quote, else the strike price: the same choice plain_setup
    // makes for its own option rate call.
    py::object input_price = strike;
    py::object quote = locked_entry(st, st.Quote, leg);
    if (quote) input_price = required(quote.ptr(), keys::LastPrice);
    py::int_ underlying(0);
    rates::option_margin_rates(self, leg, input_price.ptr(), underlying.ptr(), keys::speculation_code, block);
    rates::option_commission_rates(self, leg, block);
}

// Stores a new record, or merges it into the stored one; the stored record.
py::object store_position(TraderSession& st, PyObject* instrument_id, const py::dict& position) {
    // One lock spans the lookup and the change, so no other holder of the lock can store a record
    // in between.
    DataLock lock(st);
    py::object stored = entry_of(st.Position.ptr(), instrument_id);
    if (!stored) {
        if (PyDict_SetItem(st.Position.ptr(), instrument_id, position.ptr()) < 0) throw py::error_already_set();
        return position;
    }
    // The stored dict is updated in place, so anyone holding it from an earlier call sees the new
    // values. Keys the new record lacks keep their old ones.
    if (PyDict_Update(stored.ptr(), position.ptr()) < 0) throw py::error_already_set();
    return stored;
}

// A cached record returns before any subscription or rate call. A plain id the table lacks takes
// neither branch below and fails in build_position with UnbuildableInstrument.
py::object one_position(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block, bool use_cache) {
    if (use_cache) {
        py::object stored = locked_entry(st, st.Position, instrument_id);
        if (stored) return stored;
    }
    const bool combination = records::is_combination_id(instrument_id);
    if (locked_contains(st, st.ProductPropertyDict, instrument_id)) {
        py::list own;
        own.append(borrowed(instrument_id));
        subscribe_ids(st, own);
        if (combination) {
            const Legs legs = split_legs(instrument_id);
            py::list pair;
            pair.append(legs.first);
            pair.append(legs.second);
            subscribe_ids(st, pair);
            prefetch(self, st, instrument_id, legs.first.ptr(), block);
            prefetch(self, st, instrument_id, legs.second.ptr(), block);
        } else {
            prefetch(self, st, instrument_id, instrument_id, block);
        }
    } else if (combination) {
        // Every piece once, in the order of the id.
        py::list pieces;
        // The set only answers whether a piece was met before; the list keeps the order, which a
        // Python set would not.
        py::set seen;
        for (const py::object& piece : records::leg_list(instrument_id)) {
            if (seen.contains(piece)) continue;
            seen.add(piece);
            pieces.append(piece);
        }
        // The subscription goes out before the first prefetch, which throws if the table lacks
        // that piece.
        subscribe_ids(st, pieces);
        for (py::handle piece : pieces) prefetch(self, st, instrument_id, piece.ptr(), block);
    }
    // The build finishes before store_position takes the lock, so a failed build leaves the stored
    // record untouched.
    return store_position(st, instrument_id, build_position(self, st, instrument_id, block));
}

py::object all_positions(PyObject* self, TraderSession& st, bool block, bool use_cache) {
    // An empty dict does not count as cached, so it leads to a rebuild.
    if (use_cache && values::truthy(st.Position)) return st.Position;
    py::list held, listed;
    {
        DataLock lock(st);
        // Without details there is nothing to build. The dict is cleared rather than replaced, so
        // existing holders see it empty too.
        if (PyDict_GET_SIZE(st.PositionDetailDict.ptr()) == 0) {
            PyDict_Clear(st.Position.ptr());
            return st.Position;
        }
        // Several summaries can name one instrument: ids A, B, A give one build of A and one of B.
        // The list holds its own references, so the builds can run after the lock is released.
        py::set seen;
        for (py::handle summary : walks::dict_values(st.PositionDict)) {
            py::object id = required(summary.ptr(), keys::InstrumentID);
            if (seen.contains(id)) continue;
            seen.add(id);
            held.append(id);
            const int in_table = PyDict_Contains(st.ProductPropertyDict.ptr(), id.ptr());
            if (in_table < 0) throw py::error_already_set();
            // Ids outside the table are not subscribed, but they stay in `held` and are still
            // built.
            if (in_table == 1) listed.append(id);
        }
    }
    subscribe_ids(st, listed);
    for (py::handle id : held) {
        // The try sits inside the loop so that one unbuildable instrument does not stop the ones
        // after it. Any other exception ends the loop, with the earlier records already stored.
        try {
            store_position(st, id.ptr(), build_position(self, st, id.ptr(), block));
        } catch (const UnbuildableInstrument& e) {
            e.log(st);
        }
    }
    return st.Position;
}

// Both None and the default empty string are falsy and so select every instrument.
bool names_every_instrument(PyObject* instrument_id) { return !values::truthy(instrument_id); }

py::object position_view(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block, bool use_cache) {
    if (names_every_instrument(instrument_id)) return all_positions(self, st, block, use_cache);
    return one_position(self, st, instrument_id, block, use_cache);
}

template <class Body>
PyObject* view_call(Body&& body) {
    try {
        return body().release().ptr();
    } catch (const UnbuildableInstrument& e) {
        e.restore_key_error();
        return nullptr;
    }
}

// Only None for `_ctp` allows a stored record; any other value, even False, forces a rebuild.
PyObject* get_position(PyObject* self, TraderSession& st, methods::Args a) {
    return view_call([&] { return position_view(self, st, a[0], values::truthy(a[1]), a[2] == Py_None); });
}

PyObject* get_position_ctp(PyObject* self, TraderSession& st, methods::Args a) {
    return view_call([&] { return position_view(self, st, a[0], true, true); });
}

// The copy adds a reference for the caller, who receives the session's own object, not a snapshot.
PyObject* get_account(TraderSession& st, methods::Args) { return py::object(st.AccountDict).release().ptr(); }

using methods::opt;

// The order of the arguments in a row fixes the indexes its method reads: a[0] is InstrumentID,
// a[1] block, a[2] _ctp.
constexpr methods::Row kPositionViewRows[] = {
    {"get_position",
     methods::method<get_position>,
     {opt("InstrumentID", ""), opt("block", true), opt("_ctp", methods::none)},
     "get_position(InstrumentID='', block=True, _ctp=None): the instrument's position record, or every record."},
    {"get_position_ctp",
     methods::method<get_position_ctp>,
     {opt("InstrumentID", "")},
     "get_position_ctp(InstrumentID=''): the stored position record (built when missing), or every record."},
    {"get_account", methods::method<get_account>, {}, "get_account(): the session's funds account."},
};

}  // namespace

// Ignores stored records and drops the result, which callers find in the session. A rebuild of
// every instrument logs its failures itself, so this catch serves the single instrument.
void rebuild_positions(PyObject* self, TraderSession& st, PyObject* instrument, bool block) {
    try {
        position_view(self, st, instrument, block, false);
    } catch (const UnbuildableInstrument& e) {
        e.log(st);
    }
}

extern const methods::Table position_view_methods{kPositionViewRows};

}  // namespace fxlink::trader::positions
