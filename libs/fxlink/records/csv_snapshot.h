// The CSV text of a captured book (records/book_rows.h), made without the
// GIL and byte for byte as the frame library writes the book's frame: the
// columns are the union of the records' keys in order of first appearance,
// each column's type is decided from every record (integers and floats
// mixed give floats), a missing key or None is an empty field, an empty
// text too; texts are quoted only when they hold a comma, a quote or a line
// break; floats take the library's shortest form. What this form cannot be
// sure to write as the library would (a value of another type, types mixed
// in other ways, a sort key that is not a plain number or date-time) is left
// to the caller, which then writes the frame library's own form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/book_rows.h"

namespace fxlink::snapshots {

// The order of a file's rows.
enum class RowOrder {
    Book,              // book order
    TradeTime,         // TradeDate and TradeTime ascending (a null first), ties in book order
    Details,           // OpenDate, TradeID, Direction (the last two blank-stripped) as numbers
    DetailsByTrade,    // OpenDate, TradeID
    Combinations,      // OpenDate, TradeID, ComTradeID, Direction
    CombinationsByCom  // OpenDate, ComTradeID
};

struct SnapshotForm {
    std::string dropped;                 // a column left out of the file ("" for none)
    bool keep_latest_per_trade = false;  // of rows equal in InstrumentID, Direction and TradeID, only the latest
    RowOrder order = RowOrder::Book;
};

// The layout (columns and their types) a file was last written with, so that
// the lines of unchanged records are reused while it stays the same.
struct Layout {
    std::vector<std::uint32_t> columns;
    std::vector<std::uint8_t> types;
    std::uint64_t id = 0;
};

// A file's text as last made: the header, then the lines in blocks of
// consecutive rows of the file's order, each block kept with the serials of
// the rows it was made from and the layout it was made for. A write makes
// again only the blocks whose rows or layout changed (on a busy day, the
// last few of the order file), and the file is written from the pieces
// without the whole text ever being one string.
struct KeptText {
    struct Block {
        std::vector<std::uint64_t> serials;
        std::uint64_t layout = 0;
        std::string lines;
        std::vector<std::uint32_t> ends;  // where each line ends in `lines` (past its line feed)
    };
    Layout layout;
    std::string header;
    std::vector<Block> blocks;
    // True while the text holds what no write of it has left on disk: set
    // by csv_text whenever it changes the text (also when it only reads a
    // book ahead), cleared by the caller once it wrote the text.
    bool changed = true;

    static constexpr std::size_t kBlockRows = 64;

    // The text's pieces in order (views into this, valid until the next
    // csv_text), and their total size.
    std::vector<std::string_view> pieces() const;
    std::size_t size() const;
};

// The file's text into `text`, or false (`text` as it was) when the rows
// need the frame library's own form. `between` runs after every few dozen
// rows formatted (the caller lets other threads run there). Raises nothing
// but std::bad_alloc.
bool csv_text(const BookRows& rows, const SnapshotForm& form, KeptText& text, const std::function<void()>& between);

// A float as the frame library writes it: the shortest text that reads back
// to the same value, in fixed form for decimal exponents from -5 to 15 (a
// whole value keeps ".0"), otherwise as mantissa and exponent ("1e+16",
// "1.5e-7"); NaN, inf and -inf.
void append_float(std::string& out, double value);

}  // namespace fxlink::snapshots
