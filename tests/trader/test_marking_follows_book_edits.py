"""The quote processor keeps native copies of the position details and of the
combination ids of _Quote between quotes; whatever a client or another thread
changes in the books between two quotes, the next marking is the one a fresh
reading of the books gives. Driven by hand on a session against a silent
front, the marked details and account compared with a plain reading."""

import copy

import pytest

from orvane.kelchannel import ThreadChan
from session_probes import drain, wait_until
from trader_sessions import STOP, new_session

DAY = "20261215"
LEVELS = {f"{side}{kind}{n}": 5 if kind == "Volume" else 3005.0
          for side in ("Bid", "Ask") for kind in ("Price", "Volume") for n in range(1, 6)}


def instrument(iid, exchange="SHFE", multiple=10, options_type=""):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ExchangeInstID": iid, "VolumeMultiple": multiple,
            "PriceTick": 1.0, "OptionsType": options_type, "ProductClass": "2" if options_type else "1"}


def detail(iid, direction, date, volume, price, first_volume=None):
    return {"InstrumentID": iid, "Direction": direction, "OpenDate": date, "Volume": volume,
            "TimeFirstVolume": volume if first_volume is None else first_volume, "OpenPrice": price,
            "LastSettlementPrice": 2990.0, "SettlementPrice": 2995.0, "PositionProfitByDate": 11.0,
            "PositionProfitByTrade": 12.0}


def closed(iid, price):
    """A detail closed and zeroed, as a day's closes leave them."""
    return dict(detail(iid, "0", DAY, 0, price), PositionProfitByDate=0.0, PositionProfitByTrade=0.0,
                CloseProfitByDate=30.0)


def record(iid):
    return {"pos_long": 2, "pos_short": 3, "open_price_long": 3000.0, "position_price_long": 2990.0,
            "open_price_short": 3001.0, "position_price_short": 2990.0, "InstrumentID": iid}


def books():
    table = {i: instrument(i) for i in ("a1", "b1")}
    table["d1"] = instrument("d1", exchange="DCE", multiple=5)
    table["o1"] = instrument("o1", options_type="1")
    details = {
        "a1-0": closed("a1", 2999.0),
        "a1-1": detail("a1", "0", DAY, 2, 3000.0),
        "b1-0": closed("b1", 3019.0),
        "b1-1": detail("b1", "1", "20261211", 1, 3020.0),
        "a1-2": detail("a1", "1", "20261211", 3, 3001.0),
        "o1-1": detail("o1", "0", "20261211", 4, 80.0),
        "d1-1": detail("d1", "0", DAY, 3, 2980.0, first_volume=0),
    }
    account = {"static_balance": 1e6, "CloseProfit": 5.0, "CashIn": 0.0, "Commission": 10.0, "CurrMargin": 1e5,
               "FrozenMargin": 1.0, "FrozenCommission": 2.0, "FrozenCash": 3.0, "DeliveryMargin": 0.0}
    return table, details, {i: record(i) for i in ("a1", "b1", "d1")}, account


def is_option(rec):
    return rec["OptionsType"] in ("1", "2", 1, 2)


def plain_marking(table, details, quotes, account, quote):
    """What the marking of `quote` writes, read from the books as they stand."""
    iid = quote["InstrumentID"]
    vm = table[iid]["VolumeMultiple"]
    last = quote["LastPrice"]
    mark = last if quote["UpperLimitPrice"] >= last >= quote["LowerLimitPrice"] else quote["PreSettlementPrice"]
    if not is_option(table[iid]):
        field = "TimeFirstVolume" if table[iid]["ExchangeID"] in ("DCE", "GFEX") else "Volume"
        for d in details.values():
            if d["InstrumentID"] != iid:
                continue
            v, dr = d[field], 1 if d["Direction"] in ("0", 0) else -1
            if v > 0:
                base = d["OpenPrice"] if d["OpenDate"] == DAY else d["LastSettlementPrice"]
                d["PositionProfitByDate"] = (mark - base) * v * vm * dr
                d["PositionProfitByTrade"] = (mark - d["OpenPrice"]) * v * vm * dr
            else:
                d["PositionProfitByDate"] = d["PositionProfitByTrade"] = 0.0
    option_value = position_profit = float_profit = 0.0
    for d in details.values():
        if d["Volume"] <= 0:
            continue
        rec = table.get(d["InstrumentID"])
        if rec is None or not is_option(rec):
            position_profit += d["PositionProfitByDate"]
            float_profit += d["PositionProfitByTrade"]
            continue
        q, dr = quotes.get(d["InstrumentID"]), 1 if d["Direction"] in ("0", 0) else -1
        price = q["LastPrice"] if q and q["LowerLimitPrice"] <= q["LastPrice"] <= q["UpperLimitPrice"] \
            else d["SettlementPrice"]
        option_value += d["Volume"] * rec["VolumeMultiple"] * price * dr
        float_profit += d["Volume"] * rec["VolumeMultiple"] * (price - d["OpenPrice"]) * dr
    a = account
    a["option_value"] = a["OptionValue"] = option_value
    a["PositionProfit"], a["float_profit"] = position_profit, float_profit
    a["Balance"] = a["static_balance"] + a["PositionProfit"] + a["CloseProfit"] + a["CashIn"] - a["Commission"]
    a["Available"] = (a["Balance"] - max(a["PositionProfit"], 0.0) - a["CurrMargin"] - a["FrozenMargin"]
                      - a["FrozenCommission"] - a["FrozenCash"] - a["DeliveryMargin"])
    a["market_balance"] = a["Balance"] + a["option_value"]
    a["risk_ratio"] = a["CurrMargin"] / a["Balance"] if a["Balance"] != 0 else 0.0
    a["market_risk_ratio"] = a["CurrMargin"] / a["market_balance"] if a["market_balance"] != 0 else 0.0
    return details, account


class Driver:
    def __init__(self, api, quotes, pushes):
        self.api, self.quotes, self.pushes, self.volume = api, quotes, pushes, 0

    def load(self):
        table, details, positions, account = books()
        api = self.api
        with api.data_lock:
            for book, fresh in ((api._ProductPropertyDict, table), (api._PositionDetailDict, details),
                                (api._Position, positions), (api._AccountDict, account), (api._Quote, {})):
                book.clear()
                book.update(fresh)

    def quote(self, iid, **fields):
        """A changed quote of `iid`, handled; the pushes it caused."""
        self.volume += 1
        q = dict(LEVELS, InstrumentID=iid, Volume=self.volume, Turnover=1e6, LastPrice=3005.0,
                 UpdateTime="10:00:00", UpperLimitPrice=3300.0, LowerLimitPrice=2700.0, PreSettlementPrice=2990.0)
        q.update(fields)
        self.quotes.put(q)
        got = []
        wait_until(lambda: got.extend(drain(self.pushes)) or any(
            m.get("quote", {}).get("Volume") == self.volume for m in got), 5, what=f"the quote of {iid}")
        return got

    def expected(self, iid, **fields):
        """The details and account a plain reading gives for the next quote of `iid`."""
        api = self.api
        with api.data_lock:
            table, details, quotes, account = copy.deepcopy(
                (api._ProductPropertyDict, api._PositionDetailDict, api._Quote, api._AccountDict))
        quote = dict(dict(LastPrice=3005.0, UpperLimitPrice=3300.0, LowerLimitPrice=2700.0, PreSettlementPrice=2990.0,
                          InstrumentID=iid), **fields)
        return plain_marking(table, details, quotes, account, quote)

    def marked(self):
        with self.api.data_lock:
            return copy.deepcopy(self.api._PositionDetailDict), dict(self.api._AccountDict)


@pytest.fixture(scope="module")
def driver(silent_front, tmp_path_factory):
    pushes, quotes = ThreadChan(), ThreadChan()
    api = new_session(silent_front.address, tmp_path_factory.mktemp("edits"), quote_queue=quotes,
                      Notify={"rtn_queue": pushes, "quote_queue": pushes})
    api.TradingDay = DAY
    api._is_login = True
    yield Driver(api, quotes, pushes)
    quotes.put(STOP)
    api.newquote.join(5)
    api.Release()


def add_detail(key, d):
    return lambda t, ds: ds.__setitem__(key, d)


def add_first(t, ds):
    rest = dict(ds)
    ds.clear()
    ds["a1-0"] = detail("a1", "1", DAY, 1, 3100.0)
    ds.update(rest)


# What a client does to the books between two quotes: (quoted instrument, edit of (table, details)).
EDITS = {
    "volume edited in place": ("a1", lambda t, ds: ds["a1-1"].update(Volume=7)),
    "first-day volume edited on DCE": ("d1", lambda t, ds: ds["d1-1"].update(TimeFirstVolume=2)),
    "open price and date edited": ("a1", lambda t, ds: ds["a1-1"].update(OpenPrice=2950.0, OpenDate="20261201")),
    "direction edited": ("a1", lambda t, ds: ds["a1-2"].update(Direction="0")),
    "moved to the quoted instrument": ("a1", lambda t, ds: ds["b1-1"].update(InstrumentID="a1")),
    "moved away": ("a1", lambda t, ds: ds["a1-2"].update(InstrumentID="b1")),
    "added": ("a1", add_detail("a1-3", detail("a1", "0", DAY, 4, 3010.0))),
    "added before the others": ("a1", add_first),
    "removed": ("a1", lambda t, ds: ds.pop("a1-1")),
    "added while another is edited in place": ("a1", lambda t, ds: (
        ds["a1-1"].update(Volume=7), ds.__setitem__("a1-3", detail("a1", "0", DAY, 4, 3010.0)))),
    "removed while the next one is edited in place": ("a1", lambda t, ds: (
        ds.pop("a1-1"), ds["b1-1"].update(InstrumentID="a1"))),
    "listed under a second key": ("a1", lambda t, ds: ds.__setitem__("a1-9", ds["a1-2"])),
    "replaced by a new record": ("a1", lambda t, ds: ds.__setitem__("a1-2", dict(ds["a1-2"], Volume=9))),
    "another instrument's profit edited": ("a1", lambda t, ds: ds["b1-1"].update(PositionProfitByDate=-123.5)),
    "an open detail's profit edited": ("a1", lambda t, ds: ds["a1-1"].update(PositionProfitByTrade=-1.0)),
    "another instrument's detail closed": ("a1", lambda t, ds: ds["b1-1"].update(Volume=0)),
    "a closed detail's profits edited": ("d1", lambda t, ds: ds["d1-1"].update(PositionProfitByDate=-7.0,
                                                                            PositionProfitByTrade=0)),
    "another instrument became an option": ("a1", lambda t, ds: t["b1"].update(OptionsType="2")),
    "an option became a future": ("a1", lambda t, ds: t["o1"].update(OptionsType="")),
    "an option's record replaced": ("a1", lambda t, ds: t.__setitem__("o1", dict(t["o1"], VolumeMultiple=20))),
    "an instrument left the table": ("a1", lambda t, ds: t.pop("b1")),
    "book emptied": ("a1", lambda t, ds: ds.clear()),
    "an open detail closed in place": ("a1", lambda t, ds: ds["a1-1"].update(Volume=0, TimeFirstVolume=0)),
    "a closed detail replaced by an open one": ("a1", add_detail("a1-0", detail("a1", "1", DAY, 2, 3007.0))),
    "a closed detail removed": ("a1", lambda t, ds: ds.pop("b1-0")),
    "a closed detail moved by a new record": ("b1", add_detail("a1-0", dict(closed("b1", 2999.0), Volume=1))),
}


# The next quote moves the mark, or leaves it where the first one put it (profits then unchanged but for the edit).
@pytest.mark.parametrize("last", [3008.0, 3004.0], ids=["mark moved", "same mark"])
@pytest.mark.parametrize("iid, edit", EDITS.values(), ids=EDITS.keys())
def test_marking_follows_an_edit_between_quotes(driver, iid, edit, last):
    driver.load()
    driver.quote(iid, LastPrice=3004.0)
    driver.quote("b1", LastPrice=3004.0)  # the other instrument's details are marked too
    with driver.api.data_lock:
        edit(driver.api._ProductPropertyDict, driver.api._PositionDetailDict)
    expected = driver.expected(iid, LastPrice=last)
    pushed = driver.quote(iid, LastPrice=last)
    assert driver.marked() == expected
    assert [next(iter(m)) for m in pushed] == ["pos", "account", "quote"]
    assert pushed[1]["account"] == expected[1]


def test_a_long_run_of_removed_details_is_followed(driver):
    """More details removed at one place than the index looks ahead for, the one after them edited."""
    driver.load()
    with driver.api.data_lock:
        rest = dict(driver.api._PositionDetailDict)
        driver.api._PositionDetailDict.clear()
        for n in range(12):
            driver.api._PositionDetailDict[f"a1-x{n}"] = detail("a1", "0", DAY, 1 + n % 3, 3000.0 + n)
        driver.api._PositionDetailDict.update(rest)
    driver.quote("a1", LastPrice=3004.0)
    with driver.api.data_lock:
        for n in range(10):
            del driver.api._PositionDetailDict[f"a1-x{n}"]
        driver.api._PositionDetailDict["a1-x10"].update(Volume=9, OpenPrice=2950.0)
    expected = driver.expected("a1", LastPrice=3008.0)
    driver.quote("a1", LastPrice=3008.0)
    assert driver.marked() == expected


def test_edits_without_the_lock_are_seen_too(driver):
    """A client that changes a detail without data_lock between quotes."""
    driver.load()
    driver.quote("a1")
    driver.api._PositionDetailDict["a1-1"]["Volume"] = 5
    driver.api._PositionDetailDict["a1-9"] = detail("a1", "1", DAY, 1, 2999.0)
    expected = driver.expected("a1", LastPrice=3001.0)
    driver.quote("a1", LastPrice=3001.0)
    assert driver.marked() == expected


def test_combination_quotes_follow_the_quote_book(driver):
    api = driver.api
    driver.load()
    spread = "SP a1&b1"
    with api.data_lock:
        api._ProductPropertyDict[spread] = dict(instrument(spread), ProductClass="3")
    driver.quote("a1", LastPrice=3010.0)
    driver.quote("b1", LastPrice=3000.0)
    assert [m["quote"]["InstrumentID"] for m in driver.quote("a1", LastPrice=3011.0) if "quote" in m] == ["a1"]
    driver.quote(spread, LastPrice=0.0)  # now in _Quote: a leg's quote refreshes and pushes it
    pushed = [m["quote"] for m in driver.quote("b1", LastPrice=3001.0) if "quote" in m]
    assert [q["InstrumentID"] for q in pushed] == ["b1", spread] and pushed[1]["LastPrice"] == 10.0
    with api.data_lock:
        del api._Quote[spread]  # as an unsubscription does
    assert [m["quote"]["InstrumentID"] for m in driver.quote("a1", LastPrice=3012.0) if "quote" in m] == ["a1"]


def test_a_missing_field_still_ends_the_processor(silent_front, tmp_path):
    pushes, quotes = ThreadChan(), ThreadChan()
    api = new_session(silent_front.address, tmp_path, quote_queue=quotes,
                      Notify={"rtn_queue": pushes, "quote_queue": pushes})
    try:
        api.TradingDay = DAY
        api._is_login = True
        driver = Driver(api, quotes, pushes)
        driver.load()
        driver.quote("a1")
        with api.data_lock:
            del api._PositionDetailDict["a1-2"]["OpenPrice"]
        quotes.put(dict(LEVELS, InstrumentID="a1", Volume=99, Turnover=1e6, LastPrice=3100.0, UpdateTime="10:00:00",
                        UpperLimitPrice=3300.0, LowerLimitPrice=2700.0, PreSettlementPrice=2990.0))
        api.newquote.join(5)
        assert not api.newquote.is_alive()
        with api.data_lock:
            first = api._PositionDetailDict["a1-1"]
            assert first["PositionProfitByTrade"] == (3100.0 - 3000.0) * 2 * 10  # marked before the failure
            assert api._Quote["a1"]["Volume"] == 99
        assert drain(pushes) == []  # neither pos nor account nor quote
    finally:
        api.Release()
