// A native index of _PositionDetailDict for the quote processor's marking:
// the details in the book's order with the fields the marking reads, the
// details of each instrument, and each instrument's option test. It is
// checked against the books on every use, by the dicts' version tags (every
// change of a dict, by any thread or a client, gives it a new tag): a book
// that changed is listed again, keeping what was read of each detail still
// in it unchanged, and a detail or instrument record that changed is read
// again alone, so nothing changed since the last quote is missed. Fields
// are read leniently (a missing key leaves the field empty); the readers
// raise KeyError for a field they need at the point where they need it.
// Every member is used with data_lock and the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/dict_versions.h"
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

struct IndexedDetail {
    static constexpr std::size_t kNoInstrument = static_cast<std::size_t>(-1);

    pybind11::object record;    // the PositionDetailRecord
    std::uint64_t version = 0;  // its version tag when read; 0: read it on every use
    pybind11::object instrument_id;
    pybind11::object direction;
    pybind11::object open_date;
    DetailNumber volume, first_volume, open_price, last_settlement_price, settlement_price;
    DetailNumber profit_by_date, profit_by_trade;
    pybind11::object margin, exch_margin, close_profit_by_date;  // what the position and account views sum
    // Its entry in the instruments of the index, kNoInstrument when its
    // InstrumentID is missing or no exact text (compared by value on use).
    std::size_t instrument = kNoInstrument;
};

// What the instrument table says of a detail's instrument.
enum class InstrumentKind { Missing, Option, Other };

class DetailIndex {
public:
    // Brings the index in step with st.PositionDetailDict: listed again when
    // the book changed (or is no exact dict), and each detail that changed
    // since it was read is read again.
    void check(TraderSession& st);

    // The details in the book's order, as check() left them.
    std::vector<IndexedDetail>& details() { return details_; }

    // The details a quote of `instrument_id` may concern, in the book's
    // order: those indexed under its text, and those to compare by value
    // (`compare`: an InstrumentID that is missing or no exact text, or every
    // detail when `instrument_id` is no exact text).
    struct Candidate {
        std::size_t at;  // position in details()
        bool compare;
    };
    const std::vector<Candidate>& candidates(PyObject* instrument_id);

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
    static void wrote_profits(IndexedDetail& detail, bool keep);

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

private:
    struct Instrument {
        pybind11::object instrument_id;
        std::vector<std::size_t> details;  // in the book's order
        // The option test, valid while the table has table_version_ and the
        // record its version; taken as valid without a look during the
        // check() numbered `checked`.
        bool tested = false;
        pybind11::object record;
        std::uint64_t record_version = 0;
        InstrumentKind kind = InstrumentKind::Missing;
        std::uint64_t checked = 0;
    };

    void read_again(IndexedDetail& detail);
    // Both take the book's records as listed by check().
    void read_all(const std::vector<PyObject*>& listed);
    // Takes in the details added at the book's end when the book holds the
    // indexed ones, in their order, before them; false (nothing changed)
    // when it does not.
    bool grew(const std::vector<PyObject*>& listed);
    void file(std::size_t at, std::string& text);  // under its instrument, or among those compared
    void group();
    InstrumentKind test_kind(TraderSession& st, IndexedDetail& detail, PyObject*& record);

    pybind11::object book_;
    std::uint64_t book_version_ = 0;
    bool regroup_ = false;  // an InstrumentID changed in place
    std::vector<IndexedDetail> details_;
    std::vector<Instrument> instruments_;
    std::unordered_map<std::string, std::size_t> by_id_;  // text of an InstrumentID -> instruments_
    std::vector<std::size_t> unindexed_;                  // details compared by value
    std::vector<Candidate> candidates_;
    pybind11::object table_;
    std::uint64_t table_version_ = 0;
    std::uint64_t checks_ = 0;      // calls of check()
    pybind11::object last_record_;  // the record test_kind() found for an unindexed detail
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

// A field the index holds of a detail; KeyError(key) when the detail lacks
// it, as the record's own [] raises.
const pybind11::object& needed(const pybind11::object& value, PyObject* key);

}  // namespace fxlink::trader::positions
