"""The pre-trade checks of insert_order against the simulated broker: each
refusal is its text, logged and printed, and nothing reaches the broker;
the cases next to them pass."""

import math
import re

import pytest

from order_sessions import CZCE_SPREAD, file_spread_quote, order, push, start, stop, with_czce_spread
from session_probes import log_text
from trader_sessions import QUICK_FRONT_INFO, sample_scenario

NOW = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? -"
SPREAD = "SP a2705&a2709"


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    scenario = with_czce_spread(sample_scenario(front_info=QUICK_FRONT_INFO))
    s = start(tmp_path_factory.mktemp("checks"), scenario,
              subscribe_ids=("rb2705", "IF2703", "cu2702", "a2705", "a2709", "SR709", "SR705"))
    file_spread_quote(s.api, CZCE_SPREAD, "SR709", "SR705")
    file_spread_quote(s.api, SPREAD, "a2705", "a2709")
    yield s
    stop(s)


def refused(s, capsys, request):
    """insert_order's refusal of `request`: logged, printed, nothing sent."""
    capsys.readouterr()
    s.broker.clear_requests()
    text = s.api.insert_order(request)
    assert isinstance(text, str) and re.match(NOW, text), text
    assert text in log_text(s.api) and text in capsys.readouterr().out
    assert s.broker.requests_named("ReqOrderInsert") == []
    return text


def validation(price="3500.0", direction="Buy", offset="Open", exchange="SHFE", tick="1.0", lower="3236.0",
               upper="3724.0"):
    return (f"价格:{price},数量:1,最小限价单数量:1,最大限价单数量:500,最小市价单数量:1, 最大市价单数量:30, ,"
            f"跌停价:{lower},涨停价:{upper},价格最小跳:{tick},交易方向:{direction},开平:{offset},合约交易所:{exchange}")


LIMITS = "涨停价:3724.0,跌停价:3236.0"


@pytest.mark.parametrize("changes, tail", [
    ({"LimitPrice": math.nan}, validation(price="nan")),
    ({"LimitPrice": math.inf}, validation(price="inf")),
    ({"LimitPrice": -math.inf}, validation(price="-inf")),
    ({"Volume": True}, validation().replace("数量:1,", "数量:True,", 1)),
    ({"HedgeFlag": ""}, validation() + ",HedgeFlag:"),
    ({"HedgeFlag": "speculation"}, validation() + ",HedgeFlag:speculation"),
    ({"OrderMemo": "memo\ud800"}, validation() + ",OrderMemo:memo\\ud800"),
    ({"Direction": "buy"}, validation(direction="buy")),
    ({"Offset": "CloseYesterday"}, validation(offset="CloseYesterday")),
    ({"Volume": 2.0}, validation().replace("数量:1,", "数量:2.0,", 1)),
    ({"InstrumentID": "sc2703", "LimitPrice": 560.3},
     validation(price="560.3", exchange="INE", tick="0.1", lower="514.0", upper="603.4")),
    ({"LimitPrice": None, "advanced": "FAK"}, validation(price="None") + ",advanced:FAK"),
    ({"advanced": "GTC"}, validation() + ",advanced:GTC"),
])
def test_input_validation(s, capsys, changes, tail):
    request = order(_signal_quote={"LastPrice": 1.0}, **changes)
    text = refused(s, capsys, request)
    assert text.startswith(text[:text.index(" -")] + " -报单失败,输入参数不合法,") and text.endswith(tail)
    assert request["wait_return"] is True and "_signal_quote" in request


@pytest.mark.parametrize("changes, piece", [
    ({"Volume": 501}, ":报单数量超过限价单最大下单量,限价单最大下单量:500,报单参数:"),
    ({"Volume": 0}, ":报单数量小于限价单最小下单量,限价单最小下单量:1,报单参数:"),
    ({"LimitPrice": "3500"}, ":输入价格或下单数量错误,报单参数:"),
    ({"LimitPrice": 3725.0}, f":报单价格超过停板价范围,{LIMITS},报单参数:"),
    ({"LimitPrice": 3235.0}, f":报单价格超过停板价范围,{LIMITS},报单参数:"),
    ({"LimitPrice": 3500.5}, ":报单价格不是最小变动价位整数倍,最小变动价位:1.0,报单参数:"),
    ({"InstrumentID": "IF2703", "ExchangeID": "CFFEX", "LimitPrice": 3901.1},
     ":报单价格不是最小变动价位整数倍,最小变动价位:0.2,报单参数:"),
    ({"LimitPrice": None, "Volume": 31}, ":报单数量超过市价单最大下单量,市价单最大下单量:30,报单参数:"),
])
def test_order_checks(s, capsys, changes, piece):
    request = order(_signal_quote={"LastPrice": 1.0}, **changes)
    text = refused(s, capsys, request)
    assert text.endswith(piece + str(request) + "\n") and " -报单:" in text
    assert request["wait_return"] is True and "_signal_quote" not in request


@pytest.mark.parametrize("changes", [
    {"Volume": 500}, {"LimitPrice": 3724.0}, {"InstrumentID": "IF2703", "ExchangeID": "CFFEX", "LimitPrice": 3901.2},
    {"LimitPrice": None, "Volume": 30}, {"HedgeFlag": "3"}, {"OrderMemo": "备注"},
])
def test_orders_that_pass_the_checks(s, changes):
    s.broker.clear_requests()
    assert s.api._insert_order_checks(order(**changes)) is None
    assert s.broker.requests_named("ReqOrderInsert") == []


def test_refusals_before_the_checks(s, capsys):
    s.broker.clear_requests()
    request = order(InstrumentID="zz9999")
    text = refused(s, capsys, request)
    assert re.fullmatch(NOW + r"报单失败,不支持的合约zz9999\n", text)
    assert "wait_return" not in request and s.broker.requests_named("ReqQryDepthMarketData") == []

    request = order()
    del request["Volume"]
    assert re.fullmatch(NOW + r"报单失败,报单参数缺少Volume,报单参数:.*\n", refused(s, capsys, request))
    assert request["wait_return"] is True

    assert "报单参数不是字典" in refused(s, capsys, ["rb2705"])

    s.broker.set_fault("error_answers", {"ReqQryDepthMarketData": True})
    try:
        text = refused(s, capsys, order(InstrumentID="m2705", ExchangeID="DCE", LimitPrice=3052.0))
    finally:
        s.broker.clear_fault()
    assert re.match(NOW + "报单失败,未获取到合约行情m2705,报单参数:", text)


def test_combinations(s, capsys):
    text = refused(s, capsys, order(InstrumentID=SPREAD, ExchangeID="DCE", LimitPrice=None))
    assert re.match(NOW + "组合合约不支持市价单,报单参数:", text)
    # The first leg of the Zhengzhou spread has no ask.
    text = refused(s, capsys, order(InstrumentID=CZCE_SPREAD, ExchangeID="CZCE", LimitPrice=0.0))
    assert ":CZCE的组合合约子合约SR709双边无报价或停板不允许报单,报单参数:" in text
    # A spread of another exchange is not quote-tested.
    assert s.api._insert_order_checks(order(InstrumentID=SPREAD, ExchangeID="DCE", LimitPrice=0.0)) is None
    # A combination whose id does not name two legs.
    s.api._ProductPropertyDict["SP a2705"] = dict(s.api._ProductPropertyDict[SPREAD], InstrumentID="SP a2705")
    try:
        with s.api.data_lock:
            s.api._Quote["SP a2705"] = dict(s.api._Quote[SPREAD], InstrumentID="SP a2705")
        text = refused(s, capsys, order(InstrumentID="SP a2705", ExchangeID="DCE", LimitPrice=0.0))
    finally:
        del s.api._ProductPropertyDict["SP a2705"]
    assert "组合合约代码无法拆分为两条腿" in text


def test_banding_prices(s, capsys):
    push(s, "rb2705", BandingLowerPrice=3450.0, BandingUpperPrice=3550.0)
    try:
        text = refused(s, capsys, order(LimitPrice=3551.0))
        assert ":报单价格超过上下带价范围,上带价:3550.0,下带价:3450.0,报单参数:" in text
        assert s.api._insert_order_checks(order(LimitPrice=3550.0)) is None
        assert s.api._insert_order_checks(order(LimitPrice=3450.0)) is None
    finally:
        push(s, "rb2705", BandingLowerPrice=0.0, BandingUpperPrice=0.0)


def test_self_trade(s, capsys):
    push(s, "rb2705", BidPrice1=3400.0)
    try:
        sell = dict(Direction="Sell", LimitPrice=3400.0)
        text = refused(s, capsys, order(avoid_self_trade=True, **sell))
        assert ":买一价3400.0存在未成交的挂单,未成交数量1,有自成交可能,报单参数:" in text
        assert s.api._insert_order_checks(order(avoid_self_trade=False, **sell)) is None
        # A resting order without a price meets nothing.
        resting = next(o for o in s.api._OrderDict.values() if o["InstrumentID"] == "rb2705")
        with s.api.data_lock:
            resting["LimitPrice"] = None
        try:
            assert s.api._insert_order_checks(order(avoid_self_trade=True, **sell)) is None
        finally:
            with s.api.data_lock:
                resting["LimitPrice"] = 3400.0
    finally:
        push(s, "rb2705", BidPrice1=3499.0)
    assert s.api._insert_order_checks(order(avoid_self_trade=True, Direction="Sell", LimitPrice=3400.0)) is None


def available_and_cost(api, iid, volume, price):
    """Available funds and the cost of an opening buy, by the funds rule."""
    a = api._AccountDict
    available = (a["Balance"] - max(a["PositionProfit"], 0) - a["CurrMargin"]
                 - max(a["FrozenMargin"], api.get_frozen_margin("", True))
                 - max(a["FrozenCommission"], api.get_frozen_commission("", True)) - a["FrozenCash"]
                 - a["DeliveryMargin"])
    rates, pos = api.get_symbol_commission(iid), api.get_position(iid)
    m = api._ProductPropertyDict[iid]["VolumeMultiple"]
    commission = volume * (price * m * rates["OpenRatioByMoney"] + rates["OpenRatioByVolume"])
    return available, commission + volume * (price * m * pos["margin_rate_long"] + pos["margin_volume_long"])


def test_funds(s, capsys):
    text = refused(s, capsys, order(InstrumentID="cu2702", Volume=400, LimitPrice=76100.0))
    available, cost = available_and_cost(s.api, "cu2702", 400, 76100.0)
    assert f":可用资金不足,可用资金:{available},下单保证金/权利金{cost},下单参数:" in text
    affordable = int(available // (cost / 400))
    assert s.api._insert_order_checks(order(InstrumentID="cu2702", Volume=affordable, LimitPrice=76100.0)) is None


def test_closable_volumes(s, capsys):
    close = dict(Direction="Sell", LimitPrice=3724.0)
    text = refused(s, capsys, order(Offset="Close", Volume=4, **close))
    assert ":rb2705多头平昨仓数量超过可用昨持仓量,可用:3,报单参数:" in text
    text = refused(s, capsys, order(Offset="CloseToday", Volume=1, **close))
    assert ":rb2705多头平今仓数量超过可用今持仓量,可用:0,报单参数:" in text
    assert s.api._insert_order_checks(order(Offset="Close", Volume=3, **close)) is None

    # A resting close holds one lot back, and the cached record shows it.
    sent = s.api.insert_order(order(Offset="Close", Volume=1, **close))
    order_id = next(iter(sent))
    s.broker.wait_for_request("ReqOrderInsert")  # sent before the refusal's check that nothing goes out
    try:
        text = refused(s, capsys, order(Offset="Close", Volume=3, **close))
        assert ":rb2705多头平昨仓数量超过可用昨持仓量,可用:2,报单参数:" in text
        assert s.api._Position["rb2705"]["long_frozen_his"] == 1
    finally:
        assert s.api.cancel_order({"order_id": order_id, "OrderMemo": ""}) == {order_id: "ovapi撤单已报送"}


def test_ctp_error_skips_the_funds_and_closable_checks(s):
    s.broker.clear_requests()
    for request in (order(InstrumentID="cu2702", Volume=400, LimitPrice=70730.0, ctp_error=True),
                    order(Offset="Close", Volume=4, Direction="Sell", LimitPrice=3724.0, ctp_error=True)):
        assert isinstance(s.api.insert_order(request), dict)
    assert len(s.broker.wait_for_request("ReqOrderInsert", 2)) == 2
    for o in list(s.api._OrderDict.values()):
        if o["OrderStatus"] in ("3", "a") and o.get("order_id", "").startswith(f"{s.api._FrontID}_"):
            s.api.cancel_order({"order_id": o["order_id"], "OrderMemo": ""})
