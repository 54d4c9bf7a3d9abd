/*
 * Books the closing fills of a two-leg order against the open position records. A fill of leg 1
 * makes gather_leg collect what each leg may close; the lists are then worked off against a budget
 * of contracts that starts at the fill's volume, and what one list leaves over goes on to the
 * next. The exchange flags in FillContext pick one of three routes, and the Batch supplies both
 * leg prices and leg 2's closing direction. Break-up rates are fetched first, then everything from
 * gathering to break-up runs under a single DataLock.
 */
#include "trader/returns/spread_closes.h"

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
namespace {

using Records = std::vector<py::object>;

// The lists share the book's own record objects: a plain detail sits in both details and
// plain_details, so a volume closed through one list shows in the other.
struct LegCandidates {
    Records details, plain_details;
    Records combinations;      // other combinations (on CZCE: every one)
    Records own_combinations;  // the order's own combination, this leg's LegID
};

// The first pending fill of leg 2 gives the direction leg 2 closes against.
void find_leg2_direction(Batch& b) {
    // The direction is looked up once per batch; later closing fills keep the one already found.
    // The scan takes in fills that are not applied as well, so leg 2's direction is found even
    // when its fills came before a reconnection.
    if (values::truthy(b.leg2_close_Direction)) return;
    for (const PendingFill& f : b.fills) {
        if (values::equals(field(f.record, keys::InstrumentID), b.legs[1])) {
            b.leg2_close_Direction = field(f.record, keys::Direction);
            return;
        }
    }
}

// A detail stays a candidate while either counter holds contracts: Volume 0 with TimeFirstVolume 2
// gives 2 and is kept, 0 with 0 is dropped. Testing Volume alone would lose records that the
// first-counter walk still has to close.
bool open_detail(PyObject* r) { return count_of(r, keys::Volume) + count_of(r, keys::TimeFirstVolume) != 0; }

// The candidates of one leg: records of `instrument` whose Direction differs
// from `direction` and that pass the exchange rule. `own_leg_id` >= 0 splits
// the combination records into the order's own (that LegID) and the others;
// -1 keeps them in one list.
LegCandidates gather_leg(Batch& b, const FillContext& c, const py::object& instrument, const py::object& direction,
                         bool combinations, long long own_leg_id) {
    const FillBooks& books = b.books;
    py::object offset = field(c.fill, keys::OffsetFlag);
    LegCandidates out;
    for (py::handle held : walks::dict_values(books.details.ptr())) {
        PyObject* r = held.ptr();
        if (!values::equals(field(r, keys::InstrumentID), instrument)) continue;
        if (values::equals(field(r, keys::Direction), direction) || !open_detail(r)) continue;
        if (!passes_exchange_rule(books, c, offset.ptr(), field(r, keys::OpenDate).ptr())) continue;
        py::object record = py::reinterpret_borrow<py::object>(r);
        out.details.push_back(record);
        // Details of TradeType '4' are left out here and stay in details only, so the Volume walks
        // over plain details never meet them.
        if (!is_code(field(r, keys::TradeType).ptr(), '4')) out.plain_details.push_back(record);
    }
    if (combinations) {
        py::int_ own(own_leg_id);
        for (py::handle held : walks::dict_values(books.combinations.ptr())) {
            PyObject* r = held.ptr();
            if (!values::equals(field(r, keys::InstrumentID), instrument)) continue;
            if (values::equals(field(r, keys::Direction), direction) || count_of(r, keys::TotalAmt) == 0) continue;
            if (!passes_exchange_rule(books, c, offset.ptr(), field(r, keys::OpenDate).ptr())) continue;
            py::object record = py::reinterpret_borrow<py::object>(r);
            // With own_leg_id 0, a record of another CombInstrumentID goes to combinations, one of
            // the order's own with LegID 0 goes to own_combinations, and one of the order's own
            // with LegID 1 goes to neither list. With -1 the first test already holds and the ids
            // are not compared.
            if (own_leg_id < 0 || !values::equals(field(r, keys::CombInstrumentID), b.instrument_id))
                out.combinations.push_back(record);
            else if (values::equals(field(r, keys::LegID), own))
                out.own_combinations.push_back(record);
        }
    }
    // Sorting decides which records close when the budget is smaller than the candidates' total,
    // so it has to happen before any walk.
    out.details = ordered(books, out.details, rates::OrderingMode::Position);
    out.plain_details = ordered(books, out.plain_details, rates::OrderingMode::Position);
    out.combinations = ordered(books, out.combinations, rates::OrderingMode::Combination);
    out.own_combinations = ordered(books, out.own_combinations, rates::OrderingMode::Combination);
    return out;
}

// Combination records of a spread close, their ids collected once each.
void close_leg_combinations(Batch& b, const Records& list, const py::object& price, BookedContracts* booked,
                            long long& budget, std::vector<py::object>& touched) {
    if (budget <= 0) return;
    CombinationWalk w;
    w.price = price;
    w.clears_leg_margins = true;
    w.booked = booked;
    close_combinations(b.books, list, w, budget, [&](PyObject* comb, long long) {
        py::object id = field(comb, keys::ComTradeID);
        // The same vector is passed in for several lists, so an id already met under leg 1 is not
        // added again under leg 2. The return leaves only the callback; the walk goes on.
        for (const py::object& known : touched)
            if (values::equals(known, id)) return;
        touched.push_back(id);
    });
}

// DCE and GFEX: both legs' first counters, their plain details, then their
// combination records (own combination first), then one break-up.
void close_on_two_counters(Batch& b, const FillContext& c, const LegCandidates& leg1, const LegCandidates& leg2,
                           long long volume) {
    // Shared by the first-counter walks of both legs and the later combination walks, so those
    // work with the same bookings; the walks over plain details get none.
    BookedContracts booked;
    long long budget1 = volume, budget2 = volume;
    close_details(b.books, leg1.details, detail_walk(keys::TimeFirstVolume, false, true, b.price_leg1, &booked),
                  budget1);
    close_details(b.books, leg2.details, detail_walk(keys::TimeFirstVolume, false, true, b.price_leg2, &booked),
                  budget2);
    // Each counter is closed for the full volume. For a fill of 3 the first walk takes up to 3
    // from TimeFirstVolume, then plain details and combination records together take up to 3
    // again; without the reset they would get only what the first walk left.
    budget1 = budget2 = volume;
    close_details(b.books, leg1.plain_details, detail_walk(keys::Volume, true, false, b.price_leg1, nullptr), budget1);
    close_details(b.books, leg2.plain_details, detail_walk(keys::Volume, true, false, b.price_leg2, nullptr), budget2);
    // Collected over both legs, so the break-up runs once, after all four combination walks.
    std::vector<py::object> touched;
    close_leg_combinations(b, leg1.own_combinations, b.price_leg1, &booked, budget1, touched);
    close_leg_combinations(b, leg1.combinations, b.price_leg1, &booked, budget1, touched);
    close_leg_combinations(b, leg2.own_combinations, b.price_leg2, &booked, budget2, touched);
    close_leg_combinations(b, leg2.combinations, b.price_leg2, &booked, budget2, touched);
    break_up_after_spread_close(b, c, touched);
}

// CZCE: one leg's plain details, its combination records, then the break-up.
void close_czce_leg(Batch& b, const FillContext& c, const LegCandidates& leg, const py::object& price,
                    long long volume) {
    long long budget = volume;
    close_details(b.books, leg.plain_details, detail_walk(keys::Volume, true, true, price, nullptr), budget);
    std::vector<py::object> touched;
    close_leg_combinations(b, leg.combinations, price, nullptr, budget, touched);
    break_up_after_spread_close(b, c, touched);
}

}  // namespace

void close_spread_fill(Batch& b, const FillContext& c) {
    find_leg2_direction(b);
    py::object instrument_id = field(c.fill, keys::InstrumentID);
    if (!values::equals(instrument_id, b.legs[0])) return;  // leg 2's contracts close with leg 1's fills
    if (!c.pass_one && !c.is_czce) return;
    // Has to stay above the DataLock so that the fetch does not run while the lock is held. The
    // condition matches the two routes that end in a break-up.
    if (c.is_dce || c.is_czce) prefetch_breakup_rates(b, b.legs);

    DataLock lock(*b.st);
    const long long volume = count_of(c.fill.ptr(), keys::Volume);
    py::object direction = field(c.fill, keys::Direction);
    if (c.is_czce) {
        LegCandidates leg1 = gather_leg(b, c, b.legs[0], direction, true, -1);
        close_czce_leg(b, c, leg1, b.price_leg1, volume);
        // Must not move up beside leg 1's gathering: the tests on open counters and TotalAmt have
        // to see the books after leg 1's break-up.
        LegCandidates leg2 = gather_leg(b, c, b.legs[1], b.leg2_close_Direction, true, -1);
        close_czce_leg(b, c, leg2, b.price_leg2, volume);
        return;
    }
    // 0 and 1 are the LegIDs of the order's own combination. Without is_dce the combination lists
    // stay empty and only details are used below.
    LegCandidates leg1 = gather_leg(b, c, b.legs[0], direction, c.is_dce, 0);
    LegCandidates leg2 = gather_leg(b, c, b.legs[1], b.leg2_close_Direction, c.is_dce, 1);
    if (c.is_dce) {
        close_on_two_counters(b, c, leg1, leg2, volume);
        return;
    }
    // SHFE, INE, CFFEX: pass 1 on Volume, margin released, profits booked.
    long long budget1 = volume, budget2 = volume;
    close_details(b.books, leg1.details, detail_walk(keys::Volume, true, true, b.price_leg1, nullptr), budget1);
    close_details(b.books, leg2.details, detail_walk(keys::Volume, true, true, b.price_leg2, nullptr), budget2);
}

}  // namespace fxlink::trader::returns
