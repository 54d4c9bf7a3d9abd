import copy
import math

import pytest

from orvane.kelstruct import Account, InstrumentProperty, Order, Position, Quote, Trade

ACCOUNT_MONEY_KEYS = [
    "PreBalance", "Balance", "Available", "PositionProfit", "float_profit",
    "CloseProfit", "CurrMargin", "Commission", "risk_ratio",
]


def test_order_defaults_and_no_account_money_keys():
    order = Order()
    for key in ["TradingDay", "InstrumentID", "Direction", "CombOffsetFlag", "LimitPrice", "VolumeTraded",
                "FrontID", "SessionID"]:
        assert key in order
    assert order["LimitPrice"] == 0.0 and isinstance(order["LimitPrice"], float)
    assert order["VolumeTraded"] == 0 and isinstance(order["VolumeTraded"], int)
    assert order["InstrumentID"] == ""
    for key in ACCOUNT_MONEY_KEYS:
        assert key not in order


def test_account_defaults_key_access_and_deepcopy():
    acc = Account()
    for key in ["Commission", "CashIn", "FrozenMargin", "FrozenCommission", "FrozenCash", "DeliveryMargin"]:
        assert acc[key] == 0.0
    acc.update({"Balance": 100.0, "risk_ratio": 0.1, "nested": {"a": [1]}})
    acc["Available"] = 90.0
    clone = copy.deepcopy(acc)
    clone["nested"]["a"].append(2)
    clone["Balance"] = 1.0
    assert acc["nested"] == {"a": [1]} and acc["Balance"] == 100.0
    assert clone.to_dict()["Available"] == 90.0


def test_account_copy_merged_with_an_order_keeps_the_money():
    row = copy.deepcopy(Account().update({"Balance": 5.0, "Available": 4.0})).update(Order())
    assert row["Balance"] == 5.0 and row["Available"] == 4.0
    assert "OrderSysID" in row


def test_update_chains_and_takes_maps_and_records():
    rec = Trade().update({"Volume": 3}).update(Order().update({"Custom": "x"}))
    assert rec["Volume"] == 3 and rec["Custom"] == "x"
    d = rec.to_dict()
    assert type(d) is dict and d["Custom"] == "x"
    d["Volume"] = 99
    assert rec["Volume"] == 3


def test_position_has_the_38_keys_in_order():
    keys = list(Position().to_dict())
    assert len(keys) == 38
    assert keys[:3] == ["pos_long", "pos_long_today", "pos_long_his"]
    assert keys[-1] == "CloseTodayRatioByVolume"
    assert math.isnan(Position()["open_price_long"])


@pytest.mark.parametrize("cls, key", [(Quote, "LastPrice"), (InstrumentProperty, "VolumeMultiple"),
                                      (Trade, "TradeID")])
def test_fresh_records_are_independent(cls, key):
    a, b = cls(), cls()
    a[key] = "changed"
    assert b[key] != "changed"
