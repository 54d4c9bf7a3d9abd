"""The constructors' and the order methods' own documentation: a client reads
the arguments from help(TraderApi.__init__) and the other constructors, and
the keys of an order request from help(TraderApi.insert_order)."""

import re

import pytest

import orvane.libs.fxlink as f

TRADER_ARGS = ["BrokerID", "UserID", "Password", "AppID", "AuthCode", "TradeFrontAddr", "backtest", "PrivateTopic",
               "PublicTopic", "_FTDmaxsize", "Reqqueue", "Orderqueue", "Notify", "OnRspqueue", "MarketDataqueue",
               "Msgqueue", "Subscribequeue", "quote_queue", "OVexception_queue", "s", "flowfile", "ProductionMode"]
MD_ARGS = ["BrokerID", "UserID", "Password", "AppID", "AuthCode", "MdFrontAddr", "backtest", "Subscribequeue",
           "quote_queue", "Notify", "bIsUsingUdp", "bIsMulticast", "_FTDmaxsize", "s", "flowfile", "ProductionMode"]
BACKTEST_ARGS = ["BrokerID", "UserID", "Password", "backtest", "AppID", "AuthCode", "TradeFrontAddr", "PrivateTopic",
                 "PublicTopic", "_FTDmaxsize", "Reqqueue", "Notify", "OnRspqueue", "MarketDataqueue", "Msgqueue",
                 "Subscribequeue", "quote_queue", "OVexception_queue", "s", "flowfile", "ProductionMode"]
MD_BACKTEST_ARGS = ["backtest", "Subscribequeue", "quote_queue", "Notify", "bIsUsingUdp", "bIsMulticast",
                    "_FTDmaxsize", "s", "flowfile", "ProductionMode"]
CONSTRUCTORS = [(f.TraderApi, TRADER_ARGS), (f.MdApi, MD_ARGS), (f.TraderBackTestApi, BACKTEST_ARGS),
                (f.MdBackTestApi, MD_BACKTEST_ARGS)]


@pytest.mark.parametrize("cls, args", CONSTRUCTORS, ids=[c.__name__ for c, _ in CONSTRUCTORS])
def test_the_constructor_documents_every_argument_in_order(cls, args):
    doc = cls.__init__.__doc__
    signature, _, body = doc.partition("\n\n")
    assert signature.startswith(cls.__name__ + "(")
    assert re.findall(r"(\w+)(?:=[^,)]*(?:\([^)]*\))?[^,)]*)?[,)]", signature[len(cls.__name__) + 1:]) == args
    described = set(re.findall(r"^(\w+(?:, \w+)*):", body, re.M))
    named = {name for line in described for name in line.split(", ")}
    assert set(args) <= named, sorted(set(args) - named)


@pytest.mark.parametrize("cls", [f.TraderBackTestApi, f.MdBackTestApi])
def test_a_backtest_constructor_says_how_to_pass_the_engine(cls):
    assert "backtest=engine" in cls.__init__.__doc__


@pytest.mark.parametrize("cls", [f.TraderApi, f.MdApi])
def test_the_live_constructors_name_the_broker_table_and_each_error(cls):
    doc = cls.__init__.__doc__
    assert "BrokerID_Account" in doc and "brokers.json" in doc
    for error in ("KeyError", "TypeError", "ValueError", "RuntimeError"):
        assert error in doc


ORDER_KEYS = ["InstrumentID", "ExchangeID", "Direction", "Offset", "Volume", "LimitPrice", "advanced", "HedgeFlag",
              "OrderMemo", "avoid_self_trade", "MinVolume", "ctp_error", "_signal_quote"]


@pytest.mark.parametrize("method, keys", [(f.TraderApi.insert_order, ORDER_KEYS),
                                          (f.TraderApi.cancel_order, ["order_id", "OrderMemo"])],
                         ids=["insert_order", "cancel_order"])
def test_the_order_methods_name_every_key_of_their_request(method, keys):
    listed = re.findall(r"^  (\w+) ", method.__doc__, re.M)
    assert listed == keys
