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


def test_the_trades_follow_the_trade_book_from_one_call_to_the_next(idle_session, books):
    """What a call hands out is the trade book as it then stands: trades added, changed in place to
    another order and back, removed, moved to the end, one record under two keys, a record that is no dict."""
    orders, trades = books
    orders["o"] = order(traded=6)

    def plain():
        mine = [t for t in trades.values() if isinstance(t, dict) and (t.get("ExchangeID"), t.get("OrderSysID"))
                == ("SHFE", "  1")]
        return mine if sum(t["Volume"] for t in mine) == 6 else []

    trades.update({"a": trade(2), "x": trade(9, sys_id="  2"), "b": trade(4)})
    steps = [
        lambda: None,
        lambda: trades.update({"c": trade(1)}),                 # now 7: nothing
        lambda: trades["c"].update(OrderSysID="  2"),           # changed in place to another order
        lambda: trades["x"].update(OrderSysID="  1", Volume=0),
        lambda: trades.pop("b"),
        lambda: trades.update({"b": trade(4)}),                 # back, at the end
        lambda: trades.update({"a": trades.pop("a")}),          # moved to the end
        lambda: trades.update({"twice": trades["b"]}),          # 10: nothing
        lambda: trades.pop("twice"),
        lambda: trades.update({"odd": [1]}),                    # not a dict
        lambda: trades.pop("odd"),
        lambda: trades.clear(),
        lambda: trades.update({"d": trade(6)}),
    ]
    for n, step in enumerate(steps):
        step()
        assert idle_session.get_trade_of_order("o") == plain(), f"after step {n}"


@pytest.mark.parametrize("armed_at", ["build", "lookup"])
def test_an_id_whose_comparison_empties_the_trade_book(idle_session, books, armed_at):
    """Trades whose OrderSysID compares by running code that empties the trade book, while the index takes
    them in or while it looks the order's ids up: the answer is that of a walk over the book as it then stands."""
    orders, trades = books
    armed = []

    class Emptying(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                armed.clear()
                trades.clear()
            return str.__eq__(self, other)

    orders["o"] = order()
    # records only the book holds, with more fields than a dict's smallest table
    for name, volume in (("t1", 2), ("t2", 3)):
        trades[name] = dict(trade(volume, sys_id=Emptying("  1")), **{f"f{k}": k for k in range(8)})
    if armed_at == "lookup":
        assert len(idle_session.get_trade_of_order("o")) == 2  # the index is built
    armed.append(True)
    assert idle_session.get_trade_of_order("o") == [] and len(trades) == 0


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
