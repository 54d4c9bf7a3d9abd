"""Depth quotes into QuoteRecords: the tick filter, the NaN rules, the cache and the quote channel."""

import math

import pytest

from orvane.libs import thostmduserapi as mdapi

from md_harness import close_md, make_quiet_md, quote_fields, quote_struct
from session_probes import drain

DAY_FIELDS = ("LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover")
KEPT_FIELDS = ("PreSettlementPrice", "SettlementPrice", "UpperLimitPrice", "LowerLimitPrice", "BandingUpperPrice",
               "BandingLowerPrice", "TradingDay", "ActionDay", "UpdateTime", "InstrumentID", "ExchangeID")


@pytest.fixture(scope="module")
def api(silent_front, tmp_path_factory):
    a = make_quiet_md(silent_front.address, tmp_path_factory.mktemp("quotes"))
    yield a
    close_md(a)


@pytest.fixture(scope="module")
def uncached(silent_front, tmp_path_factory):
    a = make_quiet_md(silent_front.address, tmp_path_factory.mktemp("noqueue"), quote_queue=None)
    yield a
    close_md(a)


_ids = iter(range(10**6))


def new_id():
    return f"f{next(_ids)}"


def feed(api, instrument, **changes):
    api.OnRtnDepthMarketData(quote_struct(instrument, **changes))
    return drain(api._quote_queue)


def test_record_holds_every_capitalised_field_in_name_order(api):
    iid = new_id()
    [record] = feed(api, iid)
    fields = sorted(n for n in dir(mdapi.CThostFtdcDepthMarketDataField()) if n[:1].isupper())
    assert list(record) == fields
    assert record["Volume"] == 10 and isinstance(record["Volume"], int)
    assert record["AskPrice1"] == 101.0 and record["UpdateTime"] == "10:00:00"
    assert api._Quote[iid] == record


def test_first_quote_of_an_untraded_instrument_is_accepted_with_nan_prices(api):
    iid = new_id()
    zero_levels = {f"{side}Volume{n}": 0 for side in ("Bid", "Ask") for n in range(1, 6)}
    [record] = feed(api, iid, Volume=0, **zero_levels)
    for f in DAY_FIELDS + tuple(f"{s}Price{n}" for s in ("Bid", "Ask") for n in range(1, 6)):
        assert math.isnan(record[f]), f
    base = quote_struct(iid)
    for f in KEPT_FIELDS:
        assert record[f] == getattr(base, f), f
    assert record["Volume"] == 0 and record["BidVolume3"] == 0


def test_untraded_quote_keeps_prices_of_levels_with_volume(api):
    [record] = feed(api, new_id(), Volume=0, BidVolume2=0)
    assert math.isnan(record["LastPrice"]) and math.isnan(record["BidPrice2"])
    assert record["BidPrice1"] == 99.0 and record["AskPrice2"] == 102.0 and record["SettlementPrice"] == 100.2


# (changes of the second tick, whether it counts as new)
SECOND_TICKS = [
    ({"UpdateTime": "10:00:01"}, False),
    ({"LastPrice": 100.5, "Turnover": 2000.0, "UpperLimitPrice": 111.0, "OpenInterest": 5.0}, False),
    ({"Volume": 11}, True),
    ({"AskVolume3": 99}, True),
    ({"BidVolume5": 0}, True),
    ({"BidPrice2": 97.5}, True),  # level volume unchanged and above 0
    ({"AskPrice5": 120.0}, True),
]


@pytest.mark.parametrize("changes,new", SECOND_TICKS)
def test_tick_filter(api, changes, new):
    iid = new_id()
    [first] = feed(api, iid)
    got = feed(api, iid, **changes)
    assert len(got) == (1 if new else 0)
    assert api._Quote[iid] == (got[0] if new else first)


def test_empty_level_price_change_is_no_new_tick_and_emptied_level_gets_nan(api):
    iid = new_id()
    feed(api, iid, AskVolume4=0)
    assert feed(api, iid, AskVolume4=0, AskPrice4=123.0) == []  # volume stays 0: price not compared
    [record] = feed(api, iid, AskVolume4=0, AskVolume1=0)  # a level falls to 0
    assert math.isnan(record["AskPrice1"]) and math.isnan(record["AskPrice4"])
    assert math.isnan(api._Quote[iid]["AskPrice1"])


def test_unsubscribed_instrument_is_dropped_even_with_a_cache_entry(api):
    iid = new_id()
    feed(api, iid)
    api._UnsubQuote.add(iid)
    try:
        assert feed(api, iid, Volume=99) == []
        assert api._Quote[iid]["Volume"] == 10
    finally:
        api._UnsubQuote.discard(iid)


def test_consumer_changes_do_not_reach_the_cache(api):
    iid = new_id()
    [record] = feed(api, iid)
    record["Volume"] = 0
    record["extra"] = 1
    assert api._Quote[iid]["Volume"] == 10 and "extra" not in api._Quote[iid]
    assert feed(api, iid) == []  # compared against the cached record


def test_session_without_quote_channel_filters_and_caches_alike(uncached):
    iid = new_id()
    uncached.OnRtnDepthMarketData(quote_struct(iid))
    first = uncached._Quote[iid]
    uncached.OnRtnDepthMarketData(quote_struct(iid, UpdateTime="10:00:09"))
    assert uncached._Quote[iid] is first
    uncached.OnRtnDepthMarketData(quote_struct(iid, Volume=0))
    assert math.isnan(uncached._Quote[iid]["LastPrice"])


def test_callback_never_raises(api):
    api.OnRtnDepthMarketData(None)
    api.OnRtnDepthMarketData(object())  # no fields: logged, not raised


@pytest.mark.parametrize("volume", [0, 0.0])
def test_volume_zero_rules_in_place(api, volume):
    q = quote_fields("z1", Volume=volume, LastPrice=1.0, Turnover=2.0, SettlementPrice=3.0, BidVolume1=0,
                     AskVolume1=0.0)
    del q["OpenPrice"]
    assert api._volume_zero(quote=q) is q
    assert math.isnan(q["LastPrice"]) and math.isnan(q["Turnover"]) and math.isnan(q["OpenPrice"])  # created
    assert math.isnan(q["BidPrice1"]) and math.isnan(q["AskPrice1"])
    assert q["SettlementPrice"] == 3.0 and q["BidPrice2"] == 98.0 and q["Volume"] == volume
    traded = quote_fields("z2", Volume=3, LastPrice=1.0, AskVolume2=0)
    api._volume_zero(traded)
    assert traded["LastPrice"] == 1.0 and math.isnan(traded["AskPrice2"])


def test_volume_zero_needs_every_volume(api):
    # The trading session's rule: a missing volume raises, earlier changes stay.
    q = quote_fields("z3", Volume=0, BidVolume1=0, AskVolume1=0)
    del q["BidVolume2"]
    with pytest.raises(KeyError):
        api._volume_zero(q)
    assert math.isnan(q["LastPrice"]) and math.isnan(q["AskPrice1"]) and q["BidPrice2"] == 98.0
