/*
 * Groups the interned record keys into fixed arrays that callers can loop over, each built on
 * first use and then shared.
 */
#include "records/book_levels.h"

#include "records/keys/market_data.h"
#include "records/keys/positions.h"

namespace fxlink::records {

const BookLevelKeys& book_level_keys() {
    // The pointers are copied once, so a first call before keys::init would keep their earlier
    // values for good. Level n sits at index n - 1: ask_volume[4] is AskVolume5.
    static const BookLevelKeys levels{
        {keys::BidPrice1, keys::BidPrice2, keys::BidPrice3, keys::BidPrice4, keys::BidPrice5},
        {keys::BidVolume1, keys::BidVolume2, keys::BidVolume3, keys::BidVolume4, keys::BidVolume5},
        {keys::AskPrice1, keys::AskPrice2, keys::AskPrice3, keys::AskPrice4, keys::AskPrice5},
        {keys::AskVolume1, keys::AskVolume2, keys::AskVolume3, keys::AskVolume4, keys::AskVolume5},
    };
    return levels;
}

const std::array<PyObject*, 7>& day_price_keys() {
    static const std::array<PyObject*, 7> day{keys::LastPrice,    keys::AveragePrice, keys::OpenPrice, keys::ClosePrice,
                                              keys::HighestPrice, keys::LowestPrice,  keys::Turnover};
    return day;
}

}  // namespace fxlink::records
