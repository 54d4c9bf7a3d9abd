"""_volume_zero: the trading session's empty-level normalisation of quotes."""

import math

import pytest


DAY = ["LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover"]


def quote(volume, level_volume=5):
    q = {"Volume": volume, "LastPrice": 10.0, "OpenPrice": 9.0, "ClosePrice": 9.5, "HighestPrice": 11.0,
         "LowestPrice": 8.0, "Turnover": 100.0, "PreSettlementPrice": 9.0, "UpperLimitPrice": 12.0}
    for side in ("Bid", "Ask"):
        for level in range(1, 6):
            q[f"{side}Price{level}"] = 10.0
            q[f"{side}Volume{level}"] = level_volume
    return q


def nan_keys(q):
    return {k for k, v in q.items() if isinstance(v, float) and math.isnan(v)}


@pytest.mark.parametrize("volume", [0, 0.0])
def test_untraded_quote_loses_day_prices(idle_session, volume):
    q = quote(volume)
    out = idle_session._volume_zero(q)
    assert out is q
    assert nan_keys(q) == set(DAY)  # AveragePrice created
    assert q["PreSettlementPrice"] == 9.0 and q["UpperLimitPrice"] == 12.0


def test_empty_levels_lose_their_prices(idle_session):
    q = quote(3)
    q["BidVolume2"] = 0
    q["AskVolume5"] = 0.0
    idle_session._volume_zero(quote=q)
    assert nan_keys(q) == {"BidPrice2", "AskPrice5"}
    assert nan_keys(idle_session._volume_zero(quote(3))) == set()


def test_a_missing_volume_raises(idle_session):
    q = quote(0, level_volume=0)
    del q["AskVolume3"]
    with pytest.raises(KeyError):
        idle_session._volume_zero(q)
    assert {"LastPrice", "BidPrice3"} <= nan_keys(q) and q["AskPrice3"] == 10.0  # earlier changes stay
