"""Order entry once the broker fills: what can be closed after a fill, the
funds a partly filled order still holds back, and the cancel of a partly
filled order, all through the trade returns of the simulated broker."""

import pytest

from order_sessions import order, push, start, stop
from session_probes import wait_until


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    s = start(tmp_path_factory.mktemp("after_fills"))
    yield s
    stop(s)


def position(api):
    return api.get_position("rb2705")


def status(api, order_id):
    return api._OrderDict.get(order_id, {}).get("OrderStatus")


def per_lot(api, price):
    """Margin and open commission of one rb2705 long lot at `price`, by the cached rates."""
    m = api._ProductPropertyDict["rb2705"]["VolumeMultiple"]
    margin, commission = api.get_symbol_marginrate("rb2705"), api.get_symbol_commission("rb2705")
    return (price * m * margin["LongMarginRatioByMoney"] + margin["LongMarginRatioByVolume"],
            price * m * commission["OpenRatioByMoney"] + commission["OpenRatioByVolume"])


def test_a_fill_is_closable_today_and_resting_closes_hold_it_back(s):
    api = s.api
    today = position(api)["pos_long_today"]
    (bought, _), = api.insert_order(order(Volume=2, LimitPrice=3500.0)).items()
    wait_until(lambda: status(api, bought) == "0" and position(api)["pos_long_today"] == today + 2, 10,
               what="the fill in the position")
    sell = dict(Direction="Sell", Offset="CloseToday", LimitPrice=3724.0)
    text = api.insert_order(order(Volume=today + 3, **sell))
    assert f":rb2705多头平今仓数量超过可用今持仓量,可用:{today + 2},报单参数:" in text
    assert api._insert_order_checks(order(Volume=today + 2, **sell)) is None

    (resting, _), = api.insert_order(order(Volume=1, **sell)).items()  # above the bid: it rests
    try:
        wait_until(lambda: status(api, resting) == "3", 10, what="the close to rest")
        text = api.insert_order(order(Volume=today + 2, **sell))
        assert f":rb2705多头平今仓数量超过可用今持仓量,可用:{today + 1},报单参数:" in text
        assert position(api)["long_frozen_today"] == 1
    finally:
        assert api.cancel_order({"order_id": resting, "OrderMemo": ""}) == {resting: "ovapi撤单已报送"}
    wait_until(lambda: status(api, resting) == "5", 10, what="the cancel")
    assert api._insert_order_checks(order(Volume=today + 2, **sell)) is None


def test_a_partly_filled_order_holds_back_only_its_rest_until_cancelled(s):
    api = s.api
    margin_before = api.get_frozen_margin("rb2705", True)
    commission_before = api.get_frozen_commission("rb2705", True)
    today = position(api)["pos_long_today"]
    push(s, "rb2705", AskPrice1=3500.0, AskVolume1=1)  # one lot at the order's price, the next ask above it
    (order_id, _), = api.insert_order(order(Volume=3, LimitPrice=3500.0)).items()
    try:
        wait_until(lambda: status(api, order_id) == "1" and position(api)["pos_long_today"] == today + 1, 10,
                   what="the partial fill")
        record = api._OrderDict[order_id]
        assert (record["VolumeTraded"], record["VolumeTotal"]) == (1, 2)
        margin, commission = per_lot(api, 3500.0)
        assert api.get_frozen_margin("rb2705", True) == pytest.approx(margin_before + 2 * margin)
        assert api.get_frozen_commission("rb2705", True) == pytest.approx(commission_before + 2 * commission)
    finally:
        assert api.cancel_order({"order_id": order_id, "OrderMemo": ""}) == {order_id: "ovapi撤单已报送"}
    wait_until(lambda: status(api, order_id) == "5", 10, what="the cancel")
    record = api._OrderDict[order_id]
    assert (record["VolumeTraded"], record["VolumeTotal"]) == (1, 2)
    assert position(api)["pos_long_today"] == today + 1  # the filled lot stays
    assert api.get_frozen_margin("rb2705", True) == pytest.approx(margin_before)
    assert api.get_frozen_commission("rb2705", True) == pytest.approx(commission_before)
    push(s, "rb2705", AskPrice1=3500.0, AskVolume1=15)
