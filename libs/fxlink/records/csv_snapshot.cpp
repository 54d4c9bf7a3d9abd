#include "records/csv_snapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace fxlink::snapshots {
namespace {

// A column's type, decided from the kinds of all its values.
enum Type : std::uint8_t { kTypeNull, kTypeBool, kTypeInt, kTypeFloat, kTypeText };

bool type_of(std::uint8_t kinds, std::uint8_t* type) {
    switch (kinds & ~kNull) {
        case 0:
            *type = kTypeNull;
            return true;
        case kBool:
            *type = kTypeBool;
            return true;
        case kInt:
            *type = kTypeInt;
            return true;
        case kFloat:
        case kFloat | kInt:
            *type = kTypeFloat;
            return true;
        case kText:
            *type = kTypeText;
            return true;
        default:  // other values, or kinds the library mixes its own way (text and numbers, bools and numbers)
            return false;
    }
}

bool needs_quotes(std::string_view text) { return text.find_first_of(",\"\n\r") != std::string_view::npos; }

void append_text(std::string& out, std::string_view text) {
    if (!needs_quotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_integer(std::string& out, std::int64_t value) {
    char buffer[24];
    auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, done.ptr);
}

// The frame's columns: every key in order of first appearance, less the
// dropped one, each with its type.
struct Frame {
    std::vector<std::uint32_t> columns;
    std::vector<std::uint8_t> types;
    std::vector<long long> place;  // column id -> place in `columns`, -1 when absent
};

bool frame_of(const std::vector<std::uint32_t>& row_shapes, const Columns& names, const std::string& dropped,
              Frame& frame) {
    const long long dropped_id = dropped.empty() ? -1 : names.find(dropped);
    frame.place.assign(names.size(), -1);
    std::vector<std::uint8_t> kinds;
    std::vector<std::size_t> counts;
    // Rows of one shape have the same columns with the same kinds: the
    // columns are taken from the first row of each shape, in row order (so
    // in order of first appearance), and counted once per shape.
    std::vector<std::size_t> rows_of_shape(names.shapes(), 0);
    std::vector<std::uint32_t> seen;
    for (const std::uint32_t id : row_shapes) {
        if (rows_of_shape[id]++ > 0) continue;
        seen.push_back(id);
        const Shape& shape = names.shape(id);
        for (std::size_t i = 0; i < shape.columns.size(); ++i) {
            const std::uint32_t column = shape.columns[i];
            if (static_cast<long long>(column) == dropped_id) continue;
            long long& at = frame.place[column];
            if (at < 0) {
                at = static_cast<long long>(frame.columns.size());
                frame.columns.push_back(column);
                kinds.push_back(0);
                counts.push_back(0);
            }
            kinds[static_cast<std::size_t>(at)] |= shape.kinds[i];
        }
    }
    for (std::uint32_t id : seen) {
        for (std::uint32_t column : names.shape(id).columns) {
            if (static_cast<long long>(column) == dropped_id) continue;
            counts[static_cast<std::size_t>(frame.place[column])] += rows_of_shape[id];
        }
    }
    frame.types.resize(frame.columns.size());
    for (std::size_t i = 0; i < frame.columns.size(); ++i) {
        if (counts[i] < row_shapes.size()) kinds[i] |= kNull;
        if ((kinds[i] & kOther) != 0 || names.name(frame.columns[i]).empty()) return false;
        if (!type_of(kinds[i], &frame.types[i])) return false;
    }
    return true;
}

// The place of a named column in the frame, or -1.
long long place_of(const Frame& frame, const Columns& names, const char* name) {
    const long long id = names.find(name);
    return id < 0 ? -1 : frame.place[static_cast<std::size_t>(id)];
}

const Cell* cell_at(const Row& row, const Frame& frame, long long place) {
    return row.find(frame.columns[static_cast<std::size_t>(place)]);
}

// A whole number as the library reads one from a text: an optional sign and
// decimal digits, within 64 bits.
bool read_integer(std::string_view text, std::int64_t* out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    const char* end = text.data() + text.size();
    auto done = std::from_chars(text.data(), end, *out);
    return done.ec == std::errc() && done.ptr == end;
}

// The rows kept of rows equal in InstrumentID, Direction and TradeID: the
// latest of each, in their own order. False when a key column is missing or
// a float (whose equality the library decides its own way).
bool keep_latest(const std::vector<std::shared_ptr<Row>>& rows, const Frame& frame, const Columns& names,
                 std::vector<std::size_t>& kept) {
    long long places[3];
    const char* key_names[3] = {"InstrumentID", "Direction", "TradeID"};
    for (int i = 0; i < 3; ++i) {
        places[i] = place_of(frame, names, key_names[i]);
        if (places[i] < 0 || frame.types[static_cast<std::size_t>(places[i])] == kTypeFloat) return false;
    }
    std::vector<std::string> row_keys(rows.size());
    std::unordered_map<std::string, std::size_t> latest;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string& k = row_keys[r];
        for (long long place : places) {
            const Cell* cell = cell_at(*rows[r], frame, place);
            if (cell == nullptr || cell->kind == kNull) {
                k.push_back('N');
            } else if (cell->kind == kText) {
                const std::string_view text = rows[r]->text_of(*cell);
                k.push_back('T');
                k.append(std::to_string(text.size()));
                k.push_back(':');
                k.append(text);
            } else if (cell->kind == kInt) {
                k.push_back('I');
                k.append(std::to_string(cell->integer));
                k.push_back(';');
            } else {
                k.push_back(cell->flag ? 'Y' : 'F');
            }
        }
        latest[k] = r;
    }
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (latest[row_keys[r]] == r) kept.push_back(r);
    return true;
}

// A key of the sort: nothing for a null.
using Key = std::optional<std::int64_t>;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t from, std::size_t count, unsigned* out) {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *out = value;
    return true;
}

// "YYYYMMDD" and "HH:MM:SS" as seconds since the epoch; false for anything
// but that exact form with valid fields (the library's parser is laxer, so
// such values are left to it).
bool read_date_time(std::string_view date, std::string_view time, std::int64_t* out) {
    unsigned y, m, d, hh, mm, ss;
    if (date.size() != 8 || time.size() != 8 || time[2] != ':' || time[5] != ':') return false;
    if (!digits(date, 0, 4, &y) || !digits(date, 4, 2, &m) || !digits(date, 6, 2, &d)) return false;
    if (!digits(time, 0, 2, &hh) || !digits(time, 3, 2, &mm) || !digits(time, 6, 2, &ss)) return false;
    if (y < 1 || m < 1 || m > 12 || d < 1 || hh > 23 || mm > 59 || ss > 59) return false;
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    *out = days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return true;
}

// A cell as the text the library makes of it for a text operation: a text
// as it is, an integer in decimal. False for other kinds.
bool text_form(const Row& row, const Cell& cell, std::string& out) {
    if (cell.kind == kText) {
        out.assign(row.text_of(cell));
        return true;
    }
    if (cell.kind == kInt) {
        out = std::to_string(cell.integer);
        return true;
    }
    return false;
}

bool trade_time_keys(const std::vector<std::shared_ptr<Row>>& rows, const std::vector<std::size_t>& order,
                     const Frame& frame, const Columns& names, std::vector<std::vector<Key>>& keys) {
    const long long date = place_of(frame, names, "TradeDate");
    const long long time = place_of(frame, names, "TradeTime");
    if (date < 0 || time < 0) return false;
    keys.assign(1, std::vector<Key>(order.size()));
    std::string date_text, time_text;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Row& row = *rows[order[i]];
        const Cell* d = cell_at(row, frame, date);
        const Cell* t = cell_at(row, frame, time);
        if (d == nullptr || d->kind == kNull || t == nullptr || t->kind == kNull) continue;
        std::int64_t seconds;
        if (!text_form(row, *d, date_text) || !text_form(row, *t, time_text) ||
            !read_date_time(date_text, time_text, &seconds))
            return false;
        keys[0][i] = seconds;
    }
    return true;
}

bool detail_keys(const std::vector<std::shared_ptr<Row>>& rows, const std::vector<std::size_t>& order,
                 const Frame& frame, const Columns& names, RowOrder kind, std::vector<std::vector<Key>>& keys) {
    // Each key: its column and whether its blanks are removed before it is read.
    std::vector<std::pair<const char*, bool>> spec;
    switch (kind) {
        case RowOrder::Details:
            spec = {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}};
            break;
        case RowOrder::DetailsByTrade:
            spec = {{"OpenDate", false}, {"TradeID", true}};
            break;
        case RowOrder::Combinations:
            spec = {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}};
            break;
        default:
            spec = {{"OpenDate", false}, {"ComTradeID", true}};
            break;
    }
    keys.assign(spec.size(), std::vector<Key>(order.size()));
    std::string text;
    for (std::size_t k = 0; k < spec.size(); ++k) {
        const long long place = place_of(frame, names, spec[k].first);
        if (place < 0) return false;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Row& row = *rows[order[i]];
            const Cell* cell = cell_at(row, frame, place);
            if (cell == nullptr || cell->kind == kNull) continue;
            if (cell->kind == kInt) {
                keys[k][i] = cell->integer;
                continue;
            }
            if (cell->kind != kText) return false;
            text.assign(row.text_of(*cell));
            if (spec[k].second) text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
            std::int64_t number;
            if (!read_integer(text, &number)) return false;  // the library then sorts by text
            keys[k][i] = number;
        }
    }
    return true;
}

void sort_by_keys(std::vector<std::size_t>& order, const std::vector<std::vector<Key>>& keys) {
    std::vector<std::size_t> index(order.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
        for (const auto& key : keys) {
            if (key[a] == key[b]) continue;
            return !key[a].has_value() || (key[b].has_value() && *key[a] < *key[b]);
        }
        return false;
    });
    std::vector<std::size_t> sorted(order.size());
    for (std::size_t i = 0; i < index.size(); ++i) sorted[i] = order[index[i]];
    order.swap(sorted);
}

void append_field(std::string& out, const Row& row, const Cell* cell, std::uint8_t type) {
    if (cell == nullptr || cell->kind == kNull) return;
    switch (type) {
        case kTypeBool:
            out.append(cell->flag ? "true" : "false");
            break;
        case kTypeInt:
            append_integer(out, cell->integer);
            break;
        case kTypeFloat:
            append_float(out, cell->kind == kInt ? static_cast<double>(cell->integer) : cell->number);
            break;
        case kTypeText:
            append_text(out, row.text_of(*cell));  // an empty text is an empty field, as a null
            break;
        default:
            break;
    }
}

// Rows formatted between two calls of `between`: some microseconds of
// formatting.
constexpr std::size_t kRowsBetween = 32;

}  // namespace

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    char buffer[64];
    auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(done.ptr - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    const std::string_view mantissa = text.substr(0, e);
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    if (exponent < -5 || exponent >= 16) {
        out.append(mantissa);
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        out.append(std::to_string(std::abs(exponent)));
        return;
    }
    std::string digits(1, mantissa.front());
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return;
    }
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out.append(digits);
        out.append(whole - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
    }
}

std::vector<std::string_view> KeptText::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(blocks.size() + 1);
    out.emplace_back(header);
    for (const Block& block : blocks) out.emplace_back(block.lines);
    return out;
}

std::size_t KeptText::size() const {
    std::size_t total = header.size();
    for (const Block& block : blocks) total += block.lines.size();
    return total;
}

namespace {

// One row's line, its cells placed by the frame's columns (`at` is scratch).
void append_line(std::string& out, const Row& row, const Frame& frame, std::vector<const Cell*>& at) {
    std::fill(at.begin(), at.end(), nullptr);
    for (const Cell& cell : row.cells) {
        const long long place = frame.place[cell.column];
        if (place >= 0) at[static_cast<std::size_t>(place)] = &cell;
    }
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_field(out, row, at[i], frame.types[i]);
    }
    out.push_back('\n');
}

// The block's lines, each with `added` empty fields at its end.
void extend_lines(KeptText::Block& block, std::size_t added) {
    std::string lines;
    lines.reserve(block.lines.size() + block.ends.size() * added);
    std::uint32_t from = 0;
    for (std::uint32_t& end : block.ends) {
        lines.append(block.lines, from, end - 1 - from);  // without its line feed
        lines.append(added, ',');
        lines.push_back('\n');
        from = end;
        end = static_cast<std::uint32_t>(lines.size());
    }
    block.lines.swap(lines);
}

}  // namespace

bool csv_text(const BookRows& book, const SnapshotForm& form, KeptText& text, const std::function<void()>& between) {
    const std::vector<std::shared_ptr<Row>>& rows = book.rows();
    const Columns& columns = book.columns();
    Frame frame;
    if (!frame_of(book.shapes(), columns, form.dropped, frame)) return false;

    std::vector<std::size_t> order;
    if (form.keep_latest_per_trade) {
        if (!keep_latest(rows, frame, columns, order)) return false;
    } else {
        order.resize(rows.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    if (form.order != RowOrder::Book) {
        std::vector<std::vector<Key>> keys;
        const bool keyed = form.order == RowOrder::TradeTime
                               ? trade_time_keys(rows, order, frame, columns, keys)
                               : detail_keys(rows, order, frame, columns, form.order, keys);
        if (!keyed) return false;
        sort_by_keys(order, keys);
    }

    Layout& layout = text.layout;
    // Columns that records added after the last write come after the old
    // ones: the lines of the rows that stayed keep their fields, an empty
    // one added for each new column (those rows lack them all).
    std::uint64_t extended = 0;
    std::size_t added = 0;
    if (layout.columns != frame.columns || layout.types != frame.types) {
        const std::size_t old = layout.columns.size();
        if (old > 0 && frame.columns.size() > old &&
            std::equal(layout.columns.begin(), layout.columns.end(), frame.columns.begin()) &&
            std::equal(layout.types.begin(), layout.types.end(), frame.types.begin())) {
            extended = layout.id;
            added = frame.columns.size() - old;
        }
        layout.columns = frame.columns;
        layout.types = frame.types;
        ++layout.id;
    }

    std::string header;
    for (std::size_t i = 0; i < frame.columns.size(); ++i) {
        if (i > 0) header.push_back(',');
        append_text(header, columns.name(frame.columns[i]));
    }
    header.push_back('\n');
    if (header != text.header) text.changed = true;
    text.header.swap(header);
    // A block is made again when any row in its place is another than the
    // one it was made from (a row is made afresh for a changed record), or
    // the layout changed.
    const std::vector<std::uint64_t>& serials = book.serials();
    const std::size_t blocks = (order.size() + KeptText::kBlockRows - 1) / KeptText::kBlockRows;
    if (text.blocks.size() != blocks) text.changed = true;
    text.blocks.resize(blocks);
    std::vector<const Cell*> at(frame.columns.size());
    std::size_t done = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = b * KeptText::kBlockRows;
        const std::size_t to = std::min(order.size(), from + KeptText::kBlockRows);
        KeptText::Block& block = text.blocks[b];
        bool same_rows = block.serials.size() == to - from;
        for (std::size_t i = from; same_rows && i < to; ++i) same_rows = block.serials[i - from] == serials[order[i]];
        if (same_rows && block.layout == layout.id) continue;
        text.changed = true;
        if (same_rows && extended != 0 && block.layout == extended) {
            extend_lines(block, added);
            block.layout = layout.id;
            between();
            continue;
        }
        block.serials.clear();
        block.lines.clear();
        block.ends.clear();
        block.layout = layout.id;
        for (std::size_t i = from; i < to; ++i) {
            if (++done % kRowsBetween == 0) between();
            const Row& row = *rows[order[i]];
            block.serials.push_back(row.serial);
            append_line(block.lines, row, frame, at);
            block.ends.push_back(static_cast<std::uint32_t>(block.lines.size()));
        }
    }
    return true;
}

}  // namespace fxlink::snapshots
