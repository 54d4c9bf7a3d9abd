"""get_trade_of_order: an order's trades, handed out only once their volumes
add up to the order's traded volume; get_order_of_trade: the order of a trade."""

import pytest

@pytest.fixture
def books(idle_session):
    idle_session._OrderDict.clear()
    idle_session._TradeDict.clear()
    yield idle_session._OrderDict, idle_session._TradeDict
    idle_session._OrderDict.clear()
    idle_session._TradeDict.clear()


def order(instrument="rb2705", traded=5, sys_id="  1"):
    return {"InstrumentID": instrument, "ExchangeID": "SHFE", "OrderSysID": sys_id, "VolumeTraded": traded}


def trade(volume, sys_id="  1", instrument="rb2705", exchange="SHFE"):
    return {"InstrumentID": instrument, "ExchangeID": exchange, "OrderSysID": sys_id, "Volume": volume}


def test_trades_come_once_they_add_up(idle_session, books):
    orders, trades = books
    orders["o"] = order()
    trades["t1"] = trade(2)
    trades["other"] = trade(9, sys_id="  2")
    trades["elsewhere"] = trade(9, exchange="DCE")
    assert idle_session.get_trade_of_order("o") == []
    trades["t2"] = trade(3)
    result = idle_session.get_trade_of_order(order_id="o")
    assert result == [trades["t1"], trades["t2"]]
    result[0]["Volume"] = 100
    assert trades["t1"]["Volume"] == 2  # copies


def test_a_combination_counts_both_legs(idle_session, books):
    orders, trades = books
    orders["c"] = order("SP a2705&a2709", traded=2)
    trades["l1"] = trade(2, instrument="a2705")
    assert idle_session.get_trade_of_order("c") == []
    trades["l2"] = trade(2, instrument="a2709")
    assert len(idle_session.get_trade_of_order("c")) == 2


@pytest.mark.parametrize("order_id, traded, with_trades", [("o", 0, True), ("missing", 5, True), ("o", 5, False)])
def test_nothing_to_hand_out(idle_session, books, order_id, traded, with_trades):
    orders, trades = books
    orders["o"] = order(traded=traded)
    if with_trades:
        trades["t"] = trade(5)
    assert idle_session.get_trade_of_order(order_id) == []


def test_a_caller_holding_data_lock_is_not_blocked(idle_session, books):
    orders, trades = books
    orders["o"] = order(traded=1)
    trades["t"] = trade(1)
    with idle_session.data_lock:
        assert len(idle_session.get_trade_of_order("o")) == 1


def test_the_order_of_a_trade(idle_session, books):
    orders, trades = books
    trades["t"] = trade(2)
    assert idle_session.get_order_of_trade("t") == {}  # the trade's order is not filed yet
    orders["other"] = order(sys_id="  2")
    assert idle_session.get_order_of_trade("t") == {}
    orders["first"] = dict(order(), order_id="first")
    orders["second"] = dict(order(), order_id="second")
    found = idle_session.get_order_of_trade("t")
    assert found == orders["first"] and found is not orders["first"]  # the one filed first, a copy
    assert idle_session.get_order_of_trade("missing") == {}
