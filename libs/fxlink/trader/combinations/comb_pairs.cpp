/*
 * Works out, for each exchange asked for, which known combinations the plain holdings could form
 * and which combination positions are held. The flow is copy, match, ask and match again: the
 * books are copied under data_lock, pairs of held instruments become candidate texts, and the
 * known combination ids are matched against them. Each instrument that the leg index does not
 * resolve then costs one blocking query, and a second pass picks up what the queries taught.
 * Volumes come from the first copy, so a position that changes during the queries does not show in
 * the result.
 */
#include "trader/combinations/comb_pairs.h"

#include <vector>

#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/session.h"
#include "records/python_numbers.h"
#include "trader/combinations/comb_legs.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

namespace num = records::numbers;

// A counted position detail: on a listed exchange, not a combination leg
// ("4"), of non-zero Volume.
struct HeldDetail {
    py::object exchange, instrument, volume, direction;
};

// A first-leg combination record of non-zero TotalAmt on a listed exchange.
struct HeldCombination {
    py::object exchange, combination, amount, direction;
};

struct Holdings {
    std::vector<HeldDetail> details;
    std::vector<HeldCombination> combinations;
};

// The new list holds strong references, so walking it stays valid even if a comparison runs Python
// code that changes the book.
py::list values_of(PyObject* book) {
    PyObject* values = PyDict_Values(book);
    if (values == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

bool listed(const py::dict& exchanges, const py::object& exchange) {
    const int found = PyDict_Contains(exchanges.ptr(), exchange.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Accepts an exact int 0 and nothing else: False, 0.0 and the text "0" all fail. An int too large
// for long long comes back as -1 with overflow set and fails as well.
bool is_integer_zero(PyObject* value) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    return PyLong_AsLongLongAndOverflow(value, &overflow) == 0 && overflow == 0;
}

// The counted records of both detail books, copied under data_lock.
Holdings holdings(TraderSession& st, const py::dict& exchanges) {
    Holdings h;
    py::int_ zero(0);
    // One hold of the lock spans both books, so plain details and combinations belong to the same
    // moment.
    DataLock lock(st);
    for (py::handle d : values_of(st.PositionDetailDict.ptr())) {
        py::object exchange = required(d.ptr(), keys::ExchangeID);
        if (!listed(exchanges, exchange)) continue;
        if (values::equals(required(d.ptr(), keys::TradeType), py::handle(keys::combined_trade_type))) continue;
        py::object volume = required(d.ptr(), keys::Volume);
        if (!num::not_equal(volume.ptr(), zero.ptr())) continue;
        h.details.push_back(
            HeldDetail{exchange, required(d.ptr(), keys::InstrumentID), volume, required(d.ptr(), keys::Direction)});
    }
    for (py::handle c : values_of(st.PositionCombineDetailDict.ptr())) {
        py::object exchange = required(c.ptr(), keys::ExchangeID);
        if (!listed(exchanges, exchange)) continue;
        // Keeping leg 0 alone stops a combination from being added a second time through the
        // record of its other leg.
        if (!is_integer_zero(required(c.ptr(), keys::LegID).ptr())) continue;
        py::object amount = required(c.ptr(), keys::TotalAmt);
        if (!num::not_equal(amount.ptr(), zero.ptr())) continue;
        h.combinations.push_back(HeldCombination{exchange, required(c.ptr(), keys::CombInstrumentID), amount,
                                                 required(c.ptr(), keys::Direction)});
    }
    return h;
}

// The known combinations and the legs with known combinations, copied
// under data_lock.
struct KnownCombinations {
    py::list ids;
    py::set resolved_legs;
};

KnownCombinations known_combinations(TraderSession& st) {
    DataLock lock(st);
    PyObject* ids = PyDict_Keys(st.CombInstrumentIDs.ptr());
    if (ids == nullptr) throw py::error_already_set();
    KnownCombinations known{py::reinterpret_steal<py::list>(ids), py::set()};
    Py_ssize_t at = 0;
    PyObject *leg, *combinations;
    while (PyDict_Next(st.CombLegIndex.ptr(), &at, &leg, &combinations)) {
        const Py_ssize_t count = PyObject_Length(combinations);
        if (count < 0) throw py::error_already_set();
        // A leg indexed with an empty set does not count as resolved, so it is still queried.
        if (count > 0 && PySet_Add(known.resolved_legs.ptr(), leg) < 0) throw py::error_already_set();
    }
    return known;
}

// {"pos_long": 0, "pos_short": 0}
py::dict zero_sides() {
    py::dict sides;
    sides[py::handle(keys::pos_long)] = py::int_(0);
    sides[py::handle(keys::pos_short)] = py::int_(0);
    return sides;
}

// zero_code adds to the long side and any other direction to the short side. `sides` must already
// hold both keys, as zero_sides() makes them, because the lookup result is used without a null
// check.
void add_to_side(py::handle sides, const py::object& direction, const py::object& volume) {
    PyObject* side = values::equals(direction, py::handle(keys::zero_code)) ? keys::pos_long : keys::pos_short;
    py::object sum = num::add(py::reinterpret_borrow<py::object>(PyDict_GetItem(sides.ptr(), side)), volume);
    if (PyDict_SetItem(sides.ptr(), side, sum.ptr()) < 0) throw py::error_already_set();
}

// One exchange's working tables.
struct ExchangeTables {
    py::object exchange;
    std::vector<py::object> pending;  // held instruments not yet resolved, in order of first holding
    py::set pending_set;
    py::set candidates;  // "A&B" texts
    py::set enable;      // matched combination ids (the console line's set)
};

// The set answers whether an instrument is known and the vector keeps the order, so the two must
// change together.
void add_pending(ExchangeTables& t, const py::object& instrument) {
    const int known = PySet_Contains(t.pending_set.ptr(), instrument.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return;
    if (PySet_Add(t.pending_set.ptr(), instrument.ptr()) < 0) throw py::error_already_set();
    t.pending.push_back(instrument);
}

// Matches every known combination against each exchange's candidates, and
// resolves the pending instruments whose combinations are known.
void matching_pass(TraderSession& st, std::vector<ExchangeTables>& tables) {
    // Copied afresh in each pass; this is how the second pass sees the combinations that the leg
    // queries added.
    KnownCombinations known = known_combinations(st);
    for (py::handle id : known.ids) {
        if (!PyUnicode_Check(id.ptr())) continue;
        py::str leg_part = records::combination_leg_part(id.ptr());
        for (ExchangeTables& t : tables) {
            const int match = PySet_Contains(t.candidates.ptr(), leg_part.ptr());
            if (match < 0) throw py::error_already_set();
            // Adding an id that the first pass already matched changes nothing, so running the
            // pass twice is harmless.
            if (match && PySet_Add(t.enable.ptr(), id.ptr()) < 0) throw py::error_already_set();
        }
    }
    for (ExchangeTables& t : tables) {
        std::vector<py::object> still;
        for (py::object& instrument : t.pending) {
            const int resolved = PySet_Contains(known.resolved_legs.ptr(), instrument.ptr());
            if (resolved < 0) throw py::error_already_set();
            // Resolved means that the index names some combination for the instrument, whether or
            // not one matched. The candidates stay as they are, so a resolved instrument can still
            // be half of a match in the second pass.
            if (resolved) {
                if (PySet_Discard(t.pending_set.ptr(), instrument.ptr()) < 0) throw py::error_already_set();
            } else {
                still.push_back(instrument);
            }
        }
        t.pending = std::move(still);
    }
}

// The argument as a list of distinct codes, in order: a text is one code.
py::list exchange_list(PyObject* argument) {
    py::list codes;
    // A text is iterable too; without this branch "DCE" would be taken as the three codes "D", "C"
    // and "E".
    if (PyUnicode_Check(argument)) {
        codes.append(py::reinterpret_borrow<py::object>(argument));
        return codes;
    }
    for (py::handle code : py::reinterpret_borrow<py::iterable>(argument)) codes.append(code);
    return codes;
}

py::dict comb_pairs(TraderSession& st, PyObject* argument) {
    py::list codes = exchange_list(argument);
    py::dict exchanges;  // code -> its index in `tables`; keeps the argument's order, one key per code
    std::vector<ExchangeTables> tables;
    py::dict enable, symbol_combs, symbol_uncombs;
    for (py::handle code : codes) {
        // A repeated code gets no second table: for ["A", "B", "A"] the tables are A at index 0
        // and B at index 1, and the last "A" is skipped.
        if (listed(exchanges, py::reinterpret_borrow<py::object>(code))) continue;
        exchanges[code] = py::int_(tables.size());
        tables.push_back(ExchangeTables{py::reinterpret_borrow<py::object>(code), {}, py::set(), py::set(), py::set()});
        // This is the same set object that the table holds, not a copy. The print below therefore
        // shows empty sets, since matching has not run yet.
        enable[code] = tables.back().enable;
        symbol_combs[code] = py::dict();
        symbol_uncombs[code] = py::dict();
    }
    // The exchanges asked for, as print(enable, codes) shows them, a code of
    // more than a few thousand characters cut.
    host().print(py::str(dailylog::shown(enable) + " " + dailylog::shown(codes)));

    // Valid for listed exchanges, which is what holdings() lets through. The reference it returns
    // stays good because `tables` no longer grows from here on.
    auto table_of = [&](const py::object& exchange) -> ExchangeTables& {
        return tables[py::cast<std::size_t>(exchanges[exchange])];
    };

    Holdings held = holdings(st, exchanges);
    for (const HeldDetail& d : held.details) add_pending(table_of(d.exchange), d.instrument);
    for (const HeldCombination& c : held.combinations) {
        // Refers to the dict inside symbol_uncombs, so what is added here lands in the result.
        // Several records of one combination share one entry and their amounts add up.
        py::object held_here = symbol_uncombs[c.exchange];
        PyObject* sides = PyDict_SetDefault(held_here.ptr(), c.combination.ptr(), zero_sides().ptr());
        if (sides == nullptr) throw py::error_already_set();
        add_to_side(sides, c.direction, c.amount);
    }

    // Must run before the first matching pass, which removes resolved instruments from `pending`;
    // pairs built after it would lack them.
    for (ExchangeTables& t : tables) {
        for (const py::object& a : t.pending) {
            // Both orders are built because a leg part must match exactly. Holding A and B gives
            // "A&A", "A&B", "B&A" and "B&B", so n instruments cost n * n texts.
            for (const py::object& b : t.pending) {
                py::str candidate = py::str(a) + py::str("&") + py::str(b);
                if (PySet_Add(t.candidates.ptr(), candidate.ptr()) < 0) throw py::error_already_set();
            }
        }
    }

    matching_pass(st, tables);
    bool any_pending = false;
    for (const ExchangeTables& t : tables) any_pending = any_pending || !t.pending.empty();
    if (any_pending) {
        for (ExchangeTables& t : tables) {
            for (const py::object& instrument : t.pending) {
                py::dict query;
                query[py::handle(keys::reqfuncname)] = py::handle(keys::qry_comb_leg);
                query[py::handle(keys::LegInstrumentID)] = instrument;
                query_comb_legs(st, query.ptr());  // a failed query is logged by it; the instrument leaves all the same
            }
            // Emptied whatever the queries brought, so an instrument is asked about at most once
            // per call and table.
            t.pending.clear();
            t.pending_set = py::set();
        }
        matching_pass(st, tables);
    }

    // Turns each matched id into its legs' volumes. An id that does not split into two legs is
    // left out of the result.
    for (ExchangeTables& t : tables) {
        py::dict combs = symbol_combs[t.exchange];
        for (py::handle id : t.enable) {
            auto legs = records::combination_legs(id.ptr());
            if (!legs) continue;
            py::dict entry;
            entry[legs->first] = zero_sides();
            entry[legs->second] = zero_sides();
            for (const HeldDetail& d : held.details) {
                if (!values::equals(d.exchange, t.exchange)) continue;
                // Details of other instruments find no entry and are passed over. With long
                // details of 2 and 3 and a short one of 1 in leg A, A ends with pos_long 5 and
                // pos_short 1.
                PyObject* sides = PyDict_GetItemWithError(entry.ptr(), d.instrument.ptr());
                if (sides == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (sides != nullptr) add_to_side(sides, d.direction, d.volume);
            }
            combs[id] = entry;
        }
    }

    py::dict result;
    result[py::handle(keys::symbol_combs)] = symbol_combs;
    result[py::handle(keys::symbol_uncombs)] = symbol_uncombs;
    return result;
}

}  // namespace

namespace {

PyObject* comb_pairs_of(TraderSession& st, methods::Args a) { return py::object(comb_pairs(st, a[0])).release().ptr(); }

constexpr methods::Row kCombPairRows[] = {
    {"qry_symbol_comb_uncomb",
     methods::method<comb_pairs_of>,
     {methods::opt("ExchangeID", "DCE")},
     "qry_symbol_comb_uncomb(ExchangeID='DCE'): per exchange, the combinations the held plain positions could "
     "form (symbol_combs, each leg's long and short volume) and the combination positions held "
     "(symbol_uncombs)."},
};

}  // namespace

extern const methods::Table comb_pair_methods{kCombPairRows};

}  // namespace fxlink::trader::combinations
