// A native index of _PositionDetailDict for the quote processor's marking,
// the account's sums and the fills: the details in the book's order with the
// fields the readers need, the details of each instrument, and each
// instrument's option test.
//
// A day's details mostly end closed: Volume and TimeFirstVolume 0 and, once a
// quote of their instrument has marked them, both position profits 0.0. Such
// a detail is settled: no marking changes it, no sum but the close profit's
// counts it and no close takes from it, so the readers walk only the open
// ones (the others, and the settled ones until a marking zeroes them). Each
// use checks the index against the books by the dicts' version tags (every
// change of a dict, by any thread or a client, gives it a new tag): the
// book's own tag catches details added, removed or replaced; every detail
// that is not settled is looked at and read again when it changed. A book
// that grew by the session's own opening fills is followed from their word
// (follows()/stored()); one changed otherwise is listed again, and every
// detail read again whose tag moved, the settled ones included.
//
// What is not looked at on each use is a settled detail changed in place
// (its Volume raised by hand, say): no tag can be watched without reading
// it, so that would cost a read of every closed detail of the day on every
// quote. Such an edit is seen at the next listing of the book (any record
// added, removed or replaced other than by an opening fill, a re-login's
// reload) or after reset().
//
// Fields are read leniently (a missing key leaves the field empty); the
// readers raise KeyError for a field they need at the point where they need
// it. Every member is used with data_lock and the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/dict_versions.h"
#include "records/python_numbers.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// A number field of a detail: the value the detail holds (empty when the
// detail lacks the key) and, when it converts exactly (numbers::exact_double),
// the same as a double.
struct DetailNumber {
    pybind11::object value;
    double as_double = 0.0;
    bool exact = false;
    bool is_float = false;  // a float object (Python computes in floats)
};

// Adds the number to `sum` as numbers::Sum::add(number.value) does.
inline void add_number(records::numbers::Sum& sum, const DetailNumber& number) {
    if (number.exact)
        sum.add_exact(number.value.ptr(), number.as_double);
    else
        sum.add(number.value);
}

struct IndexedDetail {
    static constexpr std::size_t kNoInstrument = static_cast<std::size_t>(-1);

    pybind11::object record;    // the PositionDetailRecord
    std::uint64_t version = 0;  // its version tag when read; 0: read it on every use
    pybind11::object instrument_id;
    pybind11::object direction;
    pybind11::object open_date;
    DetailNumber volume, first_volume, open_price, last_settlement_price, settlement_price;
    DetailNumber profit_by_date, profit_by_trade, close_profit_by_date;
    pybind11::object margin, exch_margin;  // what the position view sums
    // Its entry in the instruments of the index, kNoInstrument when its
    // InstrumentID is missing or no exact text (compared by value on use).
    std::size_t instrument = kNoInstrument;
    // Closed and zeroed (see above), read at `version`: left out of the
    // walks of open details.
    bool settled = false;
    // A number no other read of a detail has had (every read takes the next
    // one; the marking's writes of the profits keep it): a reader that kept
    // a result made from the detail's other fields can tell that they are
    // the same without reading them.
    std::uint64_t generation = 0;
};

// The position view's sums over one instrument's details (plain_position.cpp).
struct PlainFold;

// What the instrument table says of a detail's instrument.
enum class InstrumentKind { Missing, Option, Other };

class DetailIndex {
public:
    // The position view's sums over an instrument's details, kept between
    // builds (plain_position.cpp): by the instrument's text.
    std::unordered_map<std::string, std::shared_ptr<PlainFold>> plain_folds;

    // Brings the index in step with st.PositionDetailDict.
    void check(TraderSession& st);

    // Every detail in the book's order, as check() left them.
    std::vector<IndexedDetail>& details() { return details_; }
    // The places in details() of those not settled, in the book's order.
    const std::vector<std::size_t>& open() const { return open_; }

    // The details that are not settled a quote or fill of `instrument_id` may
    // concern, in the book's order: those indexed under its text, and those
    // to compare by value (`compare`: an InstrumentID that is missing or no
    // exact text, or every open detail when `instrument_id` is no exact
    // text). With `first`, also the instrument's first detail in the book
    // when it is a settled one (the position view reads its settlement).
    struct Candidate {
        std::size_t at;  // position in details()
        bool compare;
    };
    const std::vector<Candidate>& candidates(PyObject* instrument_id, bool first = false);

    // Reads `detail` again when it changed since it was read.
    void refresh(IndexedDetail& detail) {
        if (detail.version == 0 || dicts::version_of(detail.record.ptr()) != detail.version) read_again(detail);
    }

    // Around the marking's writes of a detail's PositionProfitByDate and
    // PositionProfitByTrade: start_writing() tells whether the index may keep
    // the values written (the detail unchanged since it was read, the values
    // it replaces plain numbers, whose release runs no code) and has the
    // detail read again on its next use until wrote_profits() keeps them.
    static bool start_writing(IndexedDetail& detail);
    void wrote_profits(IndexedDetail& detail, bool keep);

    // The table's word on the detail's instrument (its InstrumentID present),
    // with the instrument's record in `record` (borrowed, valid until the next
    // call; null when missing). Tested once per check() for each instrument
    // while the table and the instrument's record keep their version tags.
    InstrumentKind kind_of(TraderSession& st, IndexedDetail& detail, PyObject*& record) {
        if (detail.instrument != IndexedDetail::kNoInstrument) {
            const Instrument& ins = instruments_[detail.instrument];
            if (ins.checked == checks_) {
                record = ins.record.ptr();
                return ins.kind;
            }
        }
        return test_kind(st, detail, record);
    }

    // The sum of CloseProfitByDate over every detail of an instrument that
    // is no option, in the book's order, as numbers::Sum adds from 0.0
    // (KeyError for a detail whose instrument the table lacks or that lacks
    // the field). The fold is kept between calls and taken up again from the
    // first detail that changed since.
    pybind11::object close_profit(TraderSession& st);

    // The account's position and float profits over the details before
    // `stop`, in the book's order: PositionProfitByDate and
    // PositionProfitByTrade of each detail not settled whose instrument is no
    // option and whose Volume, an int, is above 0, added as numbers::Sum adds
    // exact terms from 0.0 (`any`: some term among them). Kept between calls
    // and taken up again from the first detail that changed; `stop` is the
    // first detail not taken (an option's, one with a field missing or no
    // exact number, or 0 while some InstrumentID is no exact text), from
    // which the caller reads the details itself.
    struct ProfitFold {
        std::size_t stop;
        double position_profit, float_profit;
        bool any;
    };
    ProfitFold profit_fold(TraderSession& st);

    // A writer about to store a new detail asks first; after the store it
    // calls stored() with the answer, and the index takes the detail in
    // without listing the book again.
    bool follows(PyObject* book) const {
        return book == book_.ptr() && book_version_ != 0 && dicts::version_of(book) == book_version_;
    }
    void stored(PyObject* book, PyObject* record, bool followed);

    // The next check() lists the book again and reads every detail whose
    // tag moved, settled ones included.
    void reset() { book_ = pybind11::object(); }

private:
    struct Instrument {
        pybind11::object instrument_id;
        std::vector<std::size_t> details;  // all, in the book's order
        std::vector<std::size_t> open;     // not settled, in the book's order
        // The option test, valid while the table has table_version_ and the
        // record its version; taken as valid without a look during the
        // check() numbered `checked`.
        bool tested = false;
        pybind11::object record;
        std::uint64_t record_version = 0;
        InstrumentKind kind = InstrumentKind::Missing;
        std::uint64_t checked = 0;
        // The kind the close-profit fold took its details with.
        InstrumentKind folded = InstrumentKind::Missing;
        bool in_fold = false;
        // Some of its details count in the profit fold (their kind Other).
        bool in_profit_fold = false;
    };

    void read_again(IndexedDetail& detail);
    // Takes the book's records as listed by check().
    void read_all(const std::vector<PyObject*>& listed);
    // Reads and files the details added at the end since `had`.
    void take_added(std::size_t had);
    // Takes a listing of a book that only grew since it was last listed;
    // false, with nothing changed, when it changed otherwise.
    bool grew(const std::vector<PyObject*>& listed);
    void file(std::size_t at, std::string& text);  // under its instrument, or among those compared
    void group();
    // Drops the details settled since from the lists of open ones.
    void drop_settled();
    InstrumentKind test_kind(TraderSession& st, IndexedDetail& detail, PyObject*& record);
    void changed_at(std::size_t at) {
        if (at < fold_valid_) fold_valid_ = at;
        if (at < profit_valid_) profit_valid_ = at;
    }

    pybind11::object book_;
    std::uint64_t book_version_ = 0;
    bool regroup_ = false;        // an InstrumentID changed in place
    bool newly_settled_ = false;  // an open detail read as settled
    std::vector<IndexedDetail> details_;
    std::vector<std::size_t> open_;
    std::vector<Instrument> instruments_;
    std::unordered_map<std::string, std::size_t> by_id_;  // text of an InstrumentID -> instruments_
    std::vector<std::size_t> unindexed_;                  // details compared by value
    std::vector<Candidate> candidates_;
    std::vector<pybind11::object> appended_;  // records stored by the writers since the last check()
    pybind11::object table_;
    std::uint64_t table_version_ = 0;
    std::uint64_t checks_ = 0;      // calls of check()
    pybind11::object last_record_;  // the record test_kind() found for an unindexed detail
    // The close-profit fold: folded_[i] is the sum of the terms of details
    // [0, i), for i <= fold_valid_ (all exact doubles).
    std::vector<double> folded_{0.0};
    std::vector<char> folded_any_{0};  // some term among them
    std::size_t fold_valid_ = 0;
    // The profit fold: the two sums and whether a term came, of details
    // [0, i), for i <= profit_valid_.
    std::vector<double> by_date_folded_{0.0}, by_trade_folded_{0.0};
    std::vector<char> profit_any_{0};
    std::size_t profit_valid_ = 0;
};

// The session's own index of the detail book (TraderSession::detail_reads)
// for one scan, checked against the book, with data_lock held; index() is
// null when the session has none or another scan of this thread holds it (a
// scan that runs Python code, a comparison of a text subclass, can lead to
// another), and that scan walks the book itself.
class DetailReads {
public:
    explicit DetailReads(TraderSession& st);
    ~DetailReads();
    DetailReads(const DetailReads&) = delete;
    DetailReads& operator=(const DetailReads&) = delete;
    DetailIndex* index() const { return index_; }

private:
    TraderSession& st_;
    DetailIndex* index_ = nullptr;
};

// Stores a new detail under `key` of _PositionDetailDict unless the book
// holds the key, and tells the session's indexes. Under data_lock. Raises
// pybind11::error_already_set.
void store_new_detail(TraderSession& st, PyObject* key, PyObject* record);

// A field the index holds of a detail; KeyError(key) when the detail lacks
// it, as the record's own [] raises.
const pybind11::object& needed(const pybind11::object& value, PyObject* key);

}  // namespace fxlink::trader::positions
