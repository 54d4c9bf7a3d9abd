/*
 * Turns opening fills into book records. A plain open stores one position detail with its margin.
 * A leg of a spread order stores a detail with zero margin plus a combination record, while the
 * batch adds up each leg's margin and remembers the keys of the records. Once the batch's fills
 * are done, spread_open_distribution shares the larger leg total over that leg's records, so it
 * must run after the last leg_open.
 */
#include "trader/returns/opening_fills.h"

#include <string>

#include "foundation/held_lock.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/position_detail_record.h"
#include "records/python_numbers.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

namespace num = records::numbers;

struct Margins {
    py::object margin, exch_margin;
};

// The opening margin of a fill: a future at the position record's rates (by
// money on the price, plus per contract) and the exchange's ratio; a bought
// option none; a sold option the seller's margin per contract at the fill
// price, the same for both. May query option costs: call without data_lock.
Margins opening_margin(const FillBooks& books, const FillContext& c) {
    PyObject* fill = c.fill.ptr();
    py::object volume = field(fill, keys::Volume);
    py::object price = field(fill, keys::Price);
    py::object instrument_id = field(fill, keys::InstrumentID);
    // A Direction other than "0" is treated as a sale, here and in detail_margins, so both pick
    // the same side's rates.
    const bool buy = is_code(field(fill, keys::Direction).ptr(), '0');
    py::object instrument = instrument_record(books, instrument_id.ptr());
    Margins m;
    if (records::is_option(instrument.ptr())) {
        if (buy) {
            m.margin = py::float_(0.0);
        } else {
            // The callback prices one contract, hence the multiplication by the fill's volume.
            m.margin = num::mul(volume, books.option_margin(instrument_id.ptr(), price.ptr()));
        }
        m.exch_margin = m.margin;
        return m;
    }
    PyObject* pos = c.position.ptr();
    py::object rate = field(pos, buy ? keys::margin_rate_long : keys::margin_rate_short);
    py::object per_contract = field(pos, buy ? keys::margin_volume_long : keys::margin_volume_short);
    py::object exchange_ratio = field(instrument, buy ? keys::LongMarginRatio : keys::ShortMarginRatio);
    // Example: 2 contracts at 3500 with multiplier 10 give a notional of 35000 each. At rate 0.1
    // plus 1 per contract the margin is 2 * (3500 + 1) = 7002; at an exchange ratio of 0.08 the
    // exchange margin is 2 * 2800 = 5600, with no per-contract part.
    py::object notional = num::mul(price, c.volume_multiple);
    m.margin = num::mul(volume, num::add(num::mul(notional, rate), per_contract));
    m.exch_margin = num::mul(volume, num::mul(notional, exchange_ratio));
    return m;
}

// The margins come from the caller but the rates from the position record, so a leg detail stored
// with zero margin still carries the rates it was opened at.
records::OpeningMargins detail_margins(const FillContext& c, const py::object& margin, const py::object& exch) {
    const bool buy = is_code(field(c.fill, keys::Direction).ptr(), '0');
    records::OpeningMargins m;
    m.margin = margin;
    m.exch_margin = exch;
    m.rate_by_money = field(c.position, buy ? keys::margin_rate_long : keys::margin_rate_short);
    m.rate_by_volume = field(c.position, buy ? keys::margin_volume_long : keys::margin_volume_short);
    return m;
}

// Inserts `record` under `key` unless the book holds the key; under data_lock.
void insert_new(const FillBooks& books, const py::object& book, const py::str& key, const py::dict& record) {
    // The check and the insertion share one lock, so no other holder of data_lock can add the key
    // in between. A fill seen again thus cannot overwrite a record that closes have since lowered.
    locks::HeldLock lock(books.data_lock);
    const int known = PyDict_Contains(book.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 0 && PyDict_SetItem(book.ptr(), key.ptr(), record.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

// The ComTradeID is kept per order in order_ComTradeID, so a later batch of the same order gets
// the same id and its records join the same combination. The margin totals and marked keys, by
// contrast, belong to this batch and start empty.
void spread_open_setup(Batch& b) {
    TraderSession& st = *b.st;
    {
        DataLock lock(st);
        PyObject* ids = st.order_ComTradeID.ptr();
        const int known = PyDict_Contains(ids, b.order_id.ptr());
        if (known < 0) throw py::error_already_set();
        if (known == 0) {
            py::object found;
            py::object direction = field(b.order, keys::Direction);
            // Before drawing a new id, looks for a record that one of the order's trades already
            // made. Combination, first leg, direction and trade id must all match; the first hit
            // ends both loops.
            for (py::handle trade : walks::list_items(b.trades_list)) {
                py::object trade_id = field(trade, keys::TradeID);
                for (py::handle held : walks::dict_values(st.PositionCombineDetailDict.ptr())) {
                    PyObject* c = held.ptr();
                    if (values::equals(field(c, keys::CombInstrumentID), b.instrument_id) &&
                        values::equals(field(c, keys::LegID), py::int_(0)) &&
                        values::equals(field(c, keys::Direction), direction) &&
                        values::equals(field(c, keys::TradeID), trade_id)) {
                        found = field(c, keys::ComTradeID);
                        break;
                    }
                }
                if (found) break;
            }
            // fetch_add returns the value before the addition, so a counter at 41 yields "42" and
            // is left at 42, ready for the next order.
            if (!found) found = py::str(std::to_string(st.ComTradeID.fetch_add(1) + 1));
            if (PyDict_SetItem(ids, b.order_id.ptr(), found.ptr()) < 0) throw py::error_already_set();
        }
        b.comtradeID = field(ids, b.order_id.ptr());
    }
    // leg_open tests this flag to run the set-up once per batch; a second run would wipe the
    // totals and keys gathered so far.
    b.spread_open = true;
    b.margin_leg1 = b.margin_leg2 = b.ExchMargin_leg1 = b.ExchMargin_leg2 = py::float_(0.0);
    b.mark1 = py::list();
    b.mark2 = py::list();
}

void insert_new_detail(const FillBooks& books, const py::dict& detail) {
    py::str key = records::detail_key(detail.ptr());
    // Without a store_detail callback, insert_new takes the lock and keeps the one-record-per-key
    // rule itself; with one, the callback does the storing and needs the lock held around it.
    if (!books.store_detail) return insert_new(books, books.details, key, detail);
    locks::HeldLock lock(books.data_lock);
    books.store_detail(key.ptr(), detail.ptr());
}

void plain_open(const FillBooks& books, const FillContext& c) {
    // The margin is worked out before data_lock is taken, since a sold option may wait for a
    // query. The lock is held just for the insertion.
    Margins m = opening_margin(books, c);
    py::dict detail = records::detail_from_fill(c.fill.ptr(), detail_margins(c, m.margin, m.exch_margin), c.is_dce);
    insert_new_detail(books, detail);
}

void leg_detail_open(const FillBooks& books, const FillContext& c) {
    py::float_ zero(0.0);
    py::dict detail = records::detail_from_fill(c.fill.ptr(), detail_margins(c, zero, zero), c.is_dce);
    insert_new_detail(books, detail);
}

void leg_open(Batch& b, const FillContext& c) {
    if (!b.spread_open) spread_open_setup(b);
    PyObject* fill = c.fill.ptr();
    leg_detail_open(b.books, c);

    Margins m = opening_margin(b.books, c);
    py::object instrument_id = field(fill, keys::InstrumentID);
    // A fill whose instrument is not the first leg counts as the second without a further check,
    // so callers must pass only fills of the order's two legs. Several fills of one leg add up:
    // margins of 7002 and 3501 leave a total of 10503.
    const bool first = values::equals(instrument_id, b.legs[0]);
    if (first) {
        b.ExchMargin_leg1 = num::add(b.ExchMargin_leg1, m.exch_margin);
        b.margin_leg1 = num::add(b.margin_leg1, m.margin);
    } else {
        b.ExchMargin_leg2 = num::add(b.ExchMargin_leg2, m.exch_margin);
        b.margin_leg2 = num::add(b.margin_leg2, m.margin);
    }
    py::dict combination =
        records::combination_from_fill(fill, b.comtradeID.ptr(), b.instrument_id.ptr(), first ? 0 : 1,
                                       field(c.position, keys::margin_rate_long).ptr());
    py::str key = records::combination_key(combination.ptr());
    // The key is marked even if the book already held the record, so the distribution sets the
    // margins of that record too.
    insert_new(b.books, b.books.combinations, key, combination);
    (first ? b.mark1 : b.mark2).append(key);
}

void spread_open_distribution(Batch& b) {
    // The first instrument's filled volume is the divisor below, so an empty list or a zero volume
    // must stop here.
    if (!b.spread_open || b.volumes.empty() || b.volumes.front().second == 0) return;
    py::int_ total(b.volumes.front().second);
    // Only the leg with the larger margin total is charged. The records of the other leg are not
    // touched and keep the margins they were created with.
    const bool first = num::less_equal(b.margin_leg2.ptr(), b.margin_leg1.ptr());
    const py::object& margin = first ? b.margin_leg1 : b.margin_leg2;
    const py::object& exch = first ? b.ExchMargin_leg1 : b.ExchMargin_leg2;
    DataLock lock(*b.st);
    for (py::handle key : first ? b.mark1 : b.mark2) {
        py::object record = field(b.st->PositionCombineDetailDict.ptr(), key.ptr());
        py::object amount = field(record, keys::TotalAmt);
        // Each record gets its share by contracts. With a leg margin of 7000 and a volume of 5,
        // records of 2 and 3 contracts receive 2800 and 4200, which together restore the 7000.
        set_field(record, keys::Margin, num::div(num::mul(margin, amount), total));
        set_field(record, keys::ExchMargin, num::div(num::mul(exch, amount), total));
    }
}

}  // namespace fxlink::trader::returns
