/*
 * Builds the position record of a two-leg combination from the position details of its legs,
 * through an interface that serves both a live session and a backtest. The view admits the id,
 * subscribes to quotes and may ask for leg rates before it calls the record builder, which can
 * also be called directly. The builder gathers quotes, multiplier and rates, then reads and sorts
 * the details under data_lock and pairs them once the lock is released. A long combination is a
 * bought first leg with a sold second leg, a short one the reverse. Frozen positions and
 * commission rates are merged in last.
 */
#include "trader/combinations/comb_position_rule.h"

#include <optional>
#include <vector>

#include "foundation/held_lock.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/position_record.h"
#include "records/python_numbers.h"
#include "trader/orders/price_checks.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {

// The class is held as the address of a key and read when a record is built, not when these
// constants are initialised. The live form falls back to the second leg's multiplier and makes the
// extra leg rate calls; the backtest form falls back to NaN and makes neither.
const CombPositionForm kLiveCombPosition{&keys::COMB, MultiplierFallback::SecondLeg, true, true};
const CombPositionForm kBacktestCombPosition{&keys::FUTURE, MultiplierFallback::NotANumber, false, false};

namespace {

namespace num = records::numbers;

using Legs = std::pair<py::str, py::str>;

using values::borrowed;

// mapping.get(key) as a strong reference, empty when absent.
py::object entry_of(PyObject* mapping, PyObject* key) {
    PyObject* value = PyDict_Check(mapping) ? PyDict_GetItemWithError(mapping, key) : nullptr;
    if (value != nullptr) return borrowed(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    // For a dict, null without an error simply means absent. Other mappings are asked through
    // their own item access, where a KeyError means absent and any other error is raised.
    if (PyDict_Check(mapping)) return {};
    value = PyObject_GetItem(mapping, key);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

// mapping[key]: KeyError when absent.
py::object item(PyObject* mapping, PyObject* key) {
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool no_multiplier(const py::object& multiple) {
    py::int_ zero(0);
    // None is tested first, so it does not reach the numeric comparison.
    return multiple.is_none() || num::equal(multiple.ptr(), zero.ptr());
}

// The legs of an admitted combination: in the table with ProductClass "3",
// two legs, both in the table.
std::optional<Legs> admitted_legs(CombPositionSession& s, PyObject* id) {
    py::object record = entry_of(s.instruments(), id);
    if (!record) return std::nullopt;
    py::object product_class = entry_of(record.ptr(), keys::ProductClass);
    if (!product_class || !PyUnicode_Check(product_class.ptr()) ||
        !values::equals(product_class.ptr(), keys::combination_class))
        return std::nullopt;
    auto legs = records::combination_legs(id);
    if (!legs) return std::nullopt;
    // The builder reads the first leg's VolumeMultiple, and on fallback the second's, with lookups
    // that raise KeyError, so an id with an unlisted leg is turned away here.
    if (!entry_of(s.instruments(), legs->first.ptr()) || !entry_of(s.instruments(), legs->second.ptr()))
        return std::nullopt;
    return legs;
}

void subscribe_legs(CombPositionSession& s, PyObject* id, const Legs& legs) {
    // Without a channel the step is skipped and the record is built from whatever quotes the book
    // already has.
    PyObject* channel = s.subscriptions();
    if (channel == nullptr || channel == Py_None) return;
    py::list ids;
    ids.append(borrowed(id));
    ids.append(legs.first);
    ids.append(legs.second);
    py::dict command;
    command[py::handle(keys::Subscribe)] = ids;
    if (workers::put(channel, command.ptr()) < 0) throw py::error_already_set();
}

// A leg's quote as one update: a copy taken under data_lock, empty when the
// quote book has none.
py::object quote_copy(CombPositionSession& s, PyObject* instrument_id) {
    locks::HeldLock lock(s.data_lock());
    py::object quote = entry_of(s.quotes(), instrument_id);
    if (!quote) return {};
    PyObject* copy =
        PyDict_Check(quote.ptr()) ? PyDict_Copy(quote.ptr()) : PyObject_CallMethod(quote.ptr(), "copy", nullptr);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// What a leg detail gives the pairing: its values, held as they stood when
// read under data_lock.
struct LegDetail {
    py::object direction, open_price, volume;
    bool today;
};

struct LegLists {
    std::vector<LegDetail> first, second;
};

bool is_today(const py::object& open_date, PyObject* trading_day) {
    if (trading_day == nullptr || trading_day == Py_None) return false;  // no trading day yet: nothing opened today
    return values::equals(open_date.ptr(), trading_day);
}

// The details of the two legs whose volume field is not 0, in book order.
LegLists leg_details(CombPositionSession& s, const Legs& legs, PyObject* volume_key) {
    LegLists lists;
    PyObject* day = s.trading_day();
    py::int_ zero(0);
    // The book's records as they stand, so nothing the lookups run can disturb the walk.
    PyObject* records = PyDict_Check(s.details()) ? PyDict_Values(s.details()) : PySequence_List(s.details());
    if (records == nullptr) throw py::error_already_set();
    py::list book = py::reinterpret_steal<py::list>(records);
    for (py::handle d : book) {
        py::object instrument = item(d.ptr(), keys::InstrumentID);
        std::vector<LegDetail>* list = nullptr;
        if (values::equals(instrument.ptr(), legs.first.ptr()))
            list = &lists.first;
        else if (values::equals(instrument.ptr(), legs.second.ptr()))
            list = &lists.second;
        if (list == nullptr) continue;
        // Read for the two legs alone, after other instruments are passed over. A leg detail that
        // lacks the chosen volume field raises KeyError and ends the build.
        py::object volume = item(d.ptr(), volume_key);
        if (!num::not_equal(volume.ptr(), zero.ptr())) continue;
        list->push_back(LegDetail{item(d.ptr(), keys::Direction), item(d.ptr(), keys::OpenPrice), volume,
                                  is_today(item(d.ptr(), keys::OpenDate), day)});
    }
    return lists;
}

using Ordering = std::vector<const LegDetail*>;

// A stable merge sort by OpenPrice with Python's "<": details of equal price
// keep the book's order in both directions, and a price that compares with
// nothing (a NaN) cannot break the sort.
void merge_sort(Ordering& v, Ordering& scratch, std::size_t lo, std::size_t hi, bool ascending) {
    // A run of one or none is already sorted; this also covers an empty list.
    if (hi - lo < 2) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    merge_sort(v, scratch, lo, mid, ascending);
    merge_sort(v, scratch, mid, hi, ascending);
    std::size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi) {
        const LegDetail* left = v[i];
        const LegDetail* right = v[j];
        // The right element goes ahead only when it is strictly better. On a tie, or against a
        // NaN, the comparison is false and the left element, which stood earlier, is taken.
        const bool right_first = ascending ? num::less(right->open_price.ptr(), left->open_price.ptr())
                                           : num::less(left->open_price.ptr(), right->open_price.ptr());
        scratch[k++] = right_first ? v[j++] : v[i++];
    }
    while (i < mid) scratch[k++] = v[i++];
    while (j < hi) scratch[k++] = v[j++];
    // The merged run goes back into `v`, because the level above merges from there and reuses the
    // same scratch space.
    for (std::size_t n = lo; n < hi; ++n) v[n] = scratch[n];
}

Ordering ordered_details(const std::vector<LegDetail>& details, bool ascending) {
    Ordering v;
    v.reserve(details.size());
    // The ordering points into `details`, so that vector must outlive it and must not grow or move
    // its elements meanwhile.
    for (const LegDetail& d : details) v.push_back(&d);
    Ordering scratch(v.size());
    merge_sort(v, scratch, 0, v.size(), ascending);
    return v;
}

// The four walks' orderings, by best_price.
struct Orderings {
    Ordering first_long, second_short, first_short, second_long;
};

// With best_price, bought details run from the lowest price and sold ones from the highest;
// without it, both are reversed. If leg 1 was bought at 10 and 12 and leg 2 sold at 5 and 7, one
// long lot opens at 10 - 7 = 3 with best_price and at 12 - 5 = 7 without.
Orderings orderings(const LegLists& lists, bool best_price) {
    return Orderings{ordered_details(lists.first, best_price), ordered_details(lists.second, !best_price),
                     ordered_details(lists.first, !best_price), ordered_details(lists.second, best_price)};
}

// Sum of the volume field over the details of one direction (of today only).
py::object volume_sum(const std::vector<LegDetail>& details, PyObject* direction, bool today_only) {
    py::object sum = py::int_(0);
    for (const LegDetail& d : details) {
        if (today_only && !d.today) continue;
        if (values::equals(d.direction.ptr(), direction)) sum = num::add(sum, d.volume);
    }
    return sum;
}

// min(a, b) as Python's: b only when b < a.
py::object smaller_of(const py::object& a, const py::object& b) { return num::less(b.ptr(), a.ptr()) ? b : a; }

// The amount of `target` lots taken from the front of an ordering, over the
// details of one direction; a detail that does not fit is taken in part.
py::object walk(const Ordering& ordering, PyObject* direction, const py::object& target) {
    // For 2 lots at 10, then 3 lots at 11 and a target of 4, the first detail gives 20. The second
    // would make 5, so 2 of its lots are taken for 22, and the amount is 42.
    py::object taken = py::int_(0);
    py::object amount = py::float_(0.0);
    for (const LegDetail* d : ordering) {
        if (values::equals(d->direction.ptr(), direction)) {
            py::object grown = num::add(taken, d->volume);
            if (num::less_equal(grown.ptr(), target.ptr())) {
                taken = grown;
                amount = num::add(amount, num::mul(d->volume, d->open_price));
            } else {
                amount = num::add(amount, num::mul(num::sub(target, taken), d->open_price));
                // Setting this to the target makes the check below end the walk after a partial
                // take.
                taken = target;
            }
        }
        if (num::less_equal(target.ptr(), taken.ptr())) break;
    }
    return amount;
}

struct Pricing {
    py::object quote1, quote2, multiple;
    std::optional<bool> passes;

    // Both quotes pass the book test, leg 2's tested only when leg 1's passes.
    bool quotes_pass() {
        // Worked out at most once and kept, so the long and the short side are judged by the same
        // result. A missing quote fails the test.
        if (!passes) passes = quote1 && orders::sound_book(quote1) && quote2 && orders::sound_book(quote2);
        return *passes;
    }
};

// Volumes, open prices and floating profits of both sides, into `record`.
void pair_legs(py::dict& record, const LegLists& lists, const Orderings& o, Pricing& p) {
    PyObject* buy = keys::zero_code;
    PyObject* sell = keys::sell_code;
    // The leg with fewer lots sets the number of pairs: 5 bought in leg 1 against 3 sold in leg 2
    // make 3 long combinations, and the 2 lots left over do not enter the record.
    py::object pos_long = smaller_of(volume_sum(lists.first, buy, false), volume_sum(lists.second, sell, false));
    py::object long_today = smaller_of(volume_sum(lists.first, buy, true), volume_sum(lists.second, sell, true));
    py::object pos_short = smaller_of(volume_sum(lists.first, sell, false), volume_sum(lists.second, buy, false));
    py::object short_today = smaller_of(volume_sum(lists.first, sell, true), volume_sum(lists.second, buy, true));
    values::dict_set(record, keys::pos_long, pos_long);
    values::dict_set(record, keys::pos_long_today, long_today);
    // The older part is what remains after today's pairs. With 3 pairs in total and today's
    // volumes of 4 and 1, today's pairs are 1 and the older ones 2.
    values::dict_set(record, keys::pos_long_his, num::sub(pos_long, long_today));
    values::dict_set(record, keys::pos_short, pos_short);
    values::dict_set(record, keys::pos_short_today, short_today);
    values::dict_set(record, keys::pos_short_his, num::sub(pos_short, short_today));

    py::int_ zero(0);
    // This test also guards the division by pos_long below. A side without pairs keeps the prices
    // and profit of the flat record.
    if (num::not_equal(pos_long.ptr(), zero.ptr())) {
        // The open price is the spread per pair. Leg 1 amounting to 42 and leg 2 to 32 over 4
        // pairs give (42 - 32) / 4 = 2.5.
        py::object open =
            num::div(num::sub(walk(o.first_long, buy, pos_long), walk(o.second_short, sell, pos_long)), pos_long);
        values::dict_set(record, keys::open_price_long, open);
        values::dict_set(record, keys::position_price_long, open);
        if (p.quotes_pass()) {
            // A long combination is closed by selling leg 1 at its bid and buying leg 2 at its
            // ask. With a bid of 12 and an ask of 9 the spread is 3; against an open price of 2.5,
            // with 4 pairs and a multiplier of 10, the profit is 0.5 * 4 * 10 = 20.
            py::object spread = num::sub(item(p.quote1.ptr(), keys::BidPrice1), item(p.quote2.ptr(), keys::AskPrice1));
            values::dict_set(record, keys::float_profit_long,
                             num::mul(num::mul(num::sub(spread, open), pos_long), p.multiple));
        }
    }
    if (num::not_equal(pos_short.ptr(), zero.ptr())) {
        py::object open =
            num::div(num::sub(walk(o.first_short, sell, pos_short), walk(o.second_long, buy, pos_short)), pos_short);
        values::dict_set(record, keys::open_price_short, open);
        values::dict_set(record, keys::position_price_short, open);
        if (p.quotes_pass()) {
            // Closing a short combination buys leg 1 at its ask and sells leg 2 at its bid, and it
            // gains when the spread falls, hence open minus spread. An open price of 3 against 12
            // - 10 = 2, with 2 pairs and a multiplier of 10, gives 20.
            py::object spread = num::sub(item(p.quote1.ptr(), keys::AskPrice1), item(p.quote2.ptr(), keys::BidPrice1));
            values::dict_set(record, keys::float_profit_short,
                             num::mul(num::mul(num::sub(open, spread), pos_short), p.multiple));
        }
    }
}

}  // namespace

py::dict comb_position_view(CombPositionSession& s, const CombPositionForm& form, PyObject* id, bool best_price,
                            bool block) {
    // None and an empty text give an empty dict without a log line, unlike an id that is refused
    // below.
    if (values::is_none_or_empty_text(id)) return py::dict();
    std::optional<Legs> legs = admitted_legs(s, id);
    if (!legs) {
        s.log(stamps::long_form() + " -不支持的合约持仓" + dailylog::shown(id) + "\n");
        return py::dict();
    }
    subscribe_legs(s, id, *legs);
    if (form.prefetches_leg_rates) {
        for (const py::str& leg : {legs->first, legs->second}) {
            // The returned rates are not used here; the builder asks for the rates it needs
            // itself.
            s.margin_rates(leg.ptr(), block);
            s.commission_rates(leg.ptr(), block);
        }
    }
    return comb_position_record(s, form, id, best_price, block);
}

py::dict comb_position_record(CombPositionSession& s, const CombPositionForm& form, PyObject* id, bool best_price,
                              bool block) {
    auto split = records::combination_legs(id);
    // A direct caller has not passed the view's admission, so an id that does not split raises
    // ValueError here instead of giving an empty dict.
    if (!split) {
        PyErr_Format(PyExc_ValueError, "组合合约%R不能拆分为两腿", id);
        throw py::error_already_set();
    }
    const Legs& legs = *split;
    py::object own = item(s.instruments(), id);
    py::object exchange = item(own.ptr(), keys::ExchangeID);
    py::object options_type = item(own.ptr(), keys::OptionsType);
    const bool option = records::is_option_code(options_type.ptr());
    // A combination that is not an option has no strike and carries NaN in its place.
    py::object strike = option ? item(own.ptr(), keys::StrikePrice) : py::float_(NAN);
    PyObject* ins_class = option ? records::option_class(options_type.ptr()) : *form.future_class;

    Pricing pricing;
    // Each quote is copied under its own hold of the lock, so the two legs' prices may come from
    // different moments.
    pricing.quote1 = quote_copy(s, legs.first.ptr());
    pricing.quote2 = quote_copy(s, legs.second.ptr());
    pricing.multiple = item(item(s.instruments(), legs.first.ptr()).ptr(), keys::VolumeMultiple);
    if (no_multiplier(pricing.multiple)) {
        // A NaN multiplier turns the floating profits into NaN, while volumes and open prices do
        // not depend on it.
        pricing.multiple = form.fallback == MultiplierFallback::SecondLeg
                               ? item(item(s.instruments(), legs.second.ptr()).ptr(), keys::VolumeMultiple)
                               : py::float_(NAN);
    }
    // Picks the field that counts as a detail's volume: TimeFirstVolume on DCE and GFEX, Volume on
    // the other exchanges. It also decides which details drop out as zero.
    const bool first_volume = values::equals(exchange.ptr(), keys::DCE) || values::equals(exchange.ptr(), keys::GFEX);
    PyObject* volume_key = first_volume ? keys::TimeFirstVolume : keys::Volume;

    py::dict margin_rates, commission_rates;
    if (option) {
        py::object own_quote = quote_copy(s, id);
        // The combination's own last price feeds the option margin; without a quote the strike
        // stands in for it.
        py::object input_price = own_quote ? item(own_quote.ptr(), keys::LastPrice) : strike;
        margin_rates = s.option_margin_rates(id, input_price.ptr(), block);
        commission_rates = s.option_commission_rates(id, block);
    } else {
        // Outside options the record carries the first leg's rates. The second leg's are asked for
        // below in the live form, but their result does not enter the record.
        margin_rates = s.margin_rates(legs.first.ptr(), block);
        commission_rates = s.commission_rates(legs.first.ptr(), block);
        if (form.asks_second_leg_rates) {
            s.margin_rates(legs.second.ptr(), block);
            s.commission_rates(legs.second.ptr(), block);
        }
    }

    records::PositionIdentity identity{borrowed(id), exchange, borrowed(ins_class), strike};
    // Starts from a record with no position, so whatever the pairing does not fill keeps its flat
    // value.
    py::dict record = records::flat_position_record(identity, records::choose_margin_rates(margin_rates));

    const Py_ssize_t held = PyObject_Length(s.details());
    if (held < 0) throw py::error_already_set();
    if (held > 0) {
        LegLists lists;
        // Declared outside the locked block together with `lists`, because the pairing uses both
        // after the lock is released. The details hold strong references to their values, so
        // changes to the book no longer affect them.
        Orderings o;
        {
            locks::HeldLock lock(s.data_lock());
            lists = leg_details(s, legs, volume_key);
            o = orderings(lists, best_price);
        }
        // With nothing held in one of the legs there is no pair, and the record stays flat.
        if (!lists.first.empty() && !lists.second.empty()) pair_legs(record, lists, o, pricing);
    }

    // Done outside the branch above, so a combination without a position still gets its frozen
    // position and commission entries.
    records::merge_rates(record, s.frozen_position(id));
    records::merge_rates(record, commission_rates);
    return record;
}

}  // namespace fxlink::trader::combinations
