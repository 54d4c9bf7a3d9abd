/*
 * Applies a closing fill to one instrument's position details and combination records.
 * close_one_instrument prepares the breakup rates before it takes data_lock, then in one hold
 * collects the candidates, runs the detail passes and gives the volume they leave to the
 * combination walk. The combinations hit there are gathered by ComTradeID and handed on to be
 * broken up.
 */
#include "trader/returns/closing_fills.h"

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/session.h"
#include "trader/returns/combination_breakup.h"
#include "trader/returns/detail_closes.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
CloseCandidates close_candidates(const FillBooks& books, const FillContext& c, PyObject* instrument_id,
                                 PyObject* direction, bool same_side) {
    py::object offset = field(c.fill, keys::OffsetFlag);
    // With same_side false, a record passes when its Direction differs from the given one: a fill
    // with Direction "0" takes records whose Direction is not "0".
    auto side_passes = [&](PyObject* r) {
        return values::equals(field(r, keys::Direction).ptr(), direction) == same_side;
    };
    CloseCandidates out;
    // The details a close can take from: those the session's index holds
    // open (the closed and zeroed ones have no volume), else every detail.
    std::vector<py::object> listed;
    const bool indexed = books.open_details && books.open_details(instrument_id, listed);
    if (!indexed) listed = walks::snapshot_of_values(books.details);
    // The details listed are held: comparing a field can run Python code
    // that takes them out of their book.
    for (const py::object& held : listed) {
        PyObject* r = held.ptr();
        // One counter left is enough. A detail with Volume 0 and TimeFirstVolume 2 must stay
        // listed, because pass 1 on DCE walks TimeFirstVolume.
        if (count_of(r, keys::Volume) + count_of(r, keys::TimeFirstVolume) == 0) continue;
        if (!values::equals(field(r, keys::InstrumentID).ptr(), instrument_id)) continue;
        if (!side_passes(r)) continue;
        if (!passes_exchange_rule(books, c, offset.ptr(), field(r, keys::OpenDate).ptr())) continue;
        py::object record = py::reinterpret_borrow<py::object>(r);
        out.details.push_back(record);
        // Details of TradeType '4' are seen by pass 1 only; pass 2 walks plain_details.
        if (!is_code(field(r, keys::TradeType).ptr(), '4')) out.plain_details.push_back(record);
    }
    for (py::handle held : walks::dict_values(books.combinations)) {
        PyObject* r = held.ptr();
        if (count_of(r, keys::TotalAmt) == 0) continue;
        if (!values::equals(field(r, keys::InstrumentID).ptr(), instrument_id)) continue;
        if (!side_passes(r)) continue;
        if (!passes_exchange_rule(books, c, offset.ptr(), field(r, keys::OpenDate).ptr())) continue;
        out.combinations.push_back(py::reinterpret_borrow<py::object>(r));
    }
    out.details = ordered(books, out.details, rates::OrderingMode::Position);
    out.plain_details = ordered(books, out.plain_details, rates::OrderingMode::Position);
    out.combinations = ordered(books, out.combinations, rates::OrderingMode::Combination);
    return out;
}

long long close_detail_passes(const FillBooks& books, const FillContext& c, const CloseCandidates& cand,
                              long long volume, const py::object& price, BookedContracts& booked) {
    // Each pass starts from the full volume, since what pass 1 leaves is dropped here. For a DCE
    // fill of 5, pass 1 may take 5 from TimeFirstVolume while pass 2 finds only 3 on the plain
    // details' Volume; the 2 left are returned for the combinations.
    if (c.pass_one) {
        long long budget = volume;
        close_details(books, cand.details,
                      detail_walk(c.is_dce ? keys::TimeFirstVolume : keys::Volume, !c.is_dce, true, price,
                                  c.is_dce ? &booked : nullptr),
                      budget);
    }
    // The 0 makes close_one_instrument stop before the combination walk.
    if (!c.is_dce && !c.is_czce) return 0;
    long long budget = volume;
    close_details(books, cand.plain_details, detail_walk(keys::Volume, true, c.is_czce, price, nullptr), budget);
    return budget;
}

void close_one_instrument(Batch& b, const FillContext& c) {
    // CZCE goes on even without pass 1, because its pass 2 does not depend on pass_one.
    if (!c.pass_one && !c.is_czce) return;
    py::object instrument_id = field(c.fill, keys::InstrumentID);
    // This has to come before the lock, so that the hold below does not include getting the rates.
    if (c.is_dce || c.is_czce) prefetch_breakup_rates(b, {instrument_id});

    DataLock lock(*b.st);
    py::object direction = field(c.fill, keys::Direction);
    CloseCandidates cand = close_candidates(b.books, c, instrument_id.ptr(), direction.ptr(), false);
    const long long volume = count_of(c.fill.ptr(), keys::Volume);
    py::object price = field(c.fill, keys::Price);
    BookedContracts booked;
    long long budget = close_detail_passes(b.books, c, cand, volume, price, booked);
    if (budget <= 0) return;

    std::vector<HitCombination> hits;
    CombinationWalk walk;
    walk.price = price;
    // On DCE the walk gets what pass 1 recorded in booked, so the same map must live through both
    // steps.
    walk.booked = c.is_dce ? &booked : nullptr;
    close_combinations(b.books, cand.combinations, walk, budget, [&](PyObject* comb, long long taken) {
        py::object id = field(comb, keys::ComTradeID);
        // Several records can share one ComTradeID. If 2 and then 1 contracts are taken under the
        // same id, they end as one hit of 3, which keeps the leg number of the first record.
        for (HitCombination& hit : hits) {
            if (values::equals(hit.comtrade_id, id)) {
                hit.taken += taken;
                return;
            }
        }
        // The number stored is that of the other leg: LegID 1 gives 0, and any other LegID gives
        // 1.
        const bool second = values::equals(field(comb, keys::LegID), py::int_(1));
        hits.push_back({id, second ? 0 : 1, taken});
    });
    break_up_after_plain_close(b, c, hits);
}

}  // namespace fxlink::trader::returns
