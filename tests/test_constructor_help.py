"""The constructors' own documentation: a client reads the arguments from
help(TraderApi.__init__) and help(MdApi.__init__)."""

import re

import pytest

import orvane.libs.fxlink as f

TRADER_ARGS = ["BrokerID", "UserID", "Password", "AppID", "AuthCode", "TradeFrontAddr", "backtest", "PrivateTopic",
               "PublicTopic", "_FTDmaxsize", "Reqqueue", "Orderqueue", "Notify", "OnRspqueue", "MarketDataqueue",
               "Msgqueue", "Subscribequeue", "quote_queue", "OVexception_queue", "s", "flowfile", "ProductionMode"]
MD_ARGS = ["BrokerID", "UserID", "Password", "AppID", "AuthCode", "MdFrontAddr", "backtest", "Subscribequeue",
           "quote_queue", "Notify", "bIsUsingUdp", "bIsMulticast", "_FTDmaxsize", "s", "flowfile", "ProductionMode"]


@pytest.mark.parametrize("cls, args", [(f.TraderApi, TRADER_ARGS), (f.MdApi, MD_ARGS)], ids=["TraderApi", "MdApi"])
def test_the_constructor_documents_every_argument_in_order(cls, args):
    doc = cls.__init__.__doc__
    signature, _, body = doc.partition("\n\n")
    assert signature.startswith(cls.__name__ + "(")
    assert re.findall(r"(\w+)(?:=[^,)]*(?:\([^)]*\))?[^,)]*)?[,)]", signature[len(cls.__name__) + 1:]) == args
    described = set(re.findall(r"^(\w+(?:, \w+)*):", body, re.M))
    named = {name for line in described for name in line.split(", ")}
    assert set(args) <= named, sorted(set(args) - named)
