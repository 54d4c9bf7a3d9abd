"""An instrument table for the catalogue and option-chain tests: listed and
unlisted futures, an expired future, options on two underlyings (the m2705
chain with calls and puts at 5400, 5500 and 5600 on two expiries, and one
unlisted option), an unlisted option whose own product id is a futures
product, a combination, and an instrument without expiry; with a session
logged in over it."""

from datetime import date

import pytest

from trader_sessions import QUICK_FRONT_INFO, sample_scenario, scenario_session

MONTH, WEEK = "20270409", "20270312"  # the two expiries of the m2705 chain


def future(iid, exchange, expire, phase="1", product=None):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductClass": "1", "ExpireDate": expire,
            "InstLifePhase": phase, **({"ProductID": product} if product else {})}


def option(iid, underlying, kind, strike, expire, phase="1", product="m_o", exchange="DCE"):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductID": product, "ProductClass": "2",
            "UnderlyingInstrID": underlying, "OptionsType": kind, "StrikePrice": strike, "ExpireDate": expire,
            "InstLifePhase": phase}


def chain(suffix, expire):
    return [option(f"m2705-{t}-{k}{suffix}", "m2705", code, float(k), expire)
            for k in (5400, 5500, 5600) for t, code in (("C", "1"), ("P", "2"))]


INSTRUMENTS = [
    future("rb2705", "SHFE", "20270517"),
    future("rb2710", "SHFE", "20271015", phase="3"),
    future("rb2601", "SHFE", "20200115"),  # listed, expiry passed: negative days
    future("m2705", "DCE", "20270514"),
    future("m2709", "DCE", "20270914"),
    future("m2801", "DCE", "20280114", phase="3"),
    *chain("", MONTH),
    *chain("-W", WEEK),
    option("m2705-C-5700", "m2705", "1", 5700.0, MONTH, phase="3"),
    option("m2801-C-3000", "m2801", "1", 3000.0, "20271210", phase="3", product="m"),
    future("SR705", "CZCE", "20270514"),
    option("SR705C6000", "SR705", "1", 6000.0, "20270410", product="SR_o", exchange="CZCE"),
    option("SR705P6000", "SR705", "2", 6000.0, "20270410", product="SR_o", exchange="CZCE"),
    {"InstrumentID": "SP m2705&m2709", "ExchangeID": "DCE", "ProductID": "SP", "ProductClass": "3",
     "ExpireDate": "20270513"},
    future("sc2706", "INE", "20270528"),
    future("sc2703", "INE", "20270226"),
    future("scTAS", "INE", "", product="sc"),
]
IDS = [i["InstrumentID"] for i in INSTRUMENTS]


def days_to(expire):
    """expire_rest_days as the session computes it today."""
    return (date(int(expire[:4]), int(expire[4:6]), int(expire[6:])) - date.today()).days


def ids_of(frame):
    return frame["InstrumentID"].to_list()


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    """A session logged in over INSTRUMENTS: SimpleNamespace(api, notify, broker)."""
    scenario = sample_scenario(instruments=INSTRUMENTS, positions=[], position_details=[], combine_details=[],
                               orders=[], trades=[], quotes=[], front_info=QUICK_FRONT_INFO)
    yield from scenario_session(scenario, tmp_path_factory.mktemp("catalogue"))


def ask(api, notify, **message):
    """Sends one command on Reqqueue and returns the value its answer carries."""
    api._Reqqueue.put(message)
    answer = notify["ans_queue"].get(timeout=10)
    assert answer["return"] is True and message["ReqID"] in answer, answer
    return answer[message["ReqID"]]
