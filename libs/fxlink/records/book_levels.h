// The keys of a QuoteRecord's five book levels (level 1 best) and of the day
// fields that an instrument without traded volume has no value for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

namespace fxlink::records {

inline constexpr std::size_t kBookLevels = 5;

struct BookLevelKeys {
    std::array<PyObject*, kBookLevels> bid_price, bid_volume, ask_price, ask_volume;
};

// BidPrice1..5, BidVolume1..5, AskPrice1..5, AskVolume1..5 (borrowed
// interned keys). Valid once the key table is interned (keys::init).
const BookLevelKeys& book_level_keys();

// LastPrice, AveragePrice, OpenPrice, ClosePrice, HighestPrice, LowestPrice,
// Turnover, in this order (borrowed interned keys).
const std::array<PyObject*, 7>& day_price_keys();

}  // namespace fxlink::records
