"""The position computations over small fixture books on a session whose
workers are stopped: the live builder and its copied form on the worked
examples, the combination paths, the data-frame form with its typed filter,
and the position-detail profit frame."""

import math

import polars as pl
import pytest

from session_probes import log_text

TODAY = "20261215"
EARLIER = "20261211"
NAN = float("nan")


def instrument(iid, exchange="SHFE", multiple=10, options_type="", strike=0.0, product_class="1", tick=1.0):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ExchangeInstID": iid, "VolumeMultiple": multiple,
            "PriceTick": tick, "OptionsType": options_type, "ProductClass": product_class, "StrikePrice": strike,
            "LongMarginRatio": 0.1, "ShortMarginRatio": 0.12}


def detail(iid, direction, volume, open_price, settlement=NAN, date=TODAY, trade="1", trade_type="0",
           margin=1.0, exch_margin=0.5, first_volume=None):
    return {"InstrumentID": iid, "Direction": direction, "OpenDate": date, "TradeID": trade, "TradeType": trade_type,
            "Volume": volume, "TimeFirstVolume": volume if first_volume is None else first_volume,
            "OpenPrice": open_price, "LastSettlementPrice": settlement, "SettlementPrice": settlement,
            "Margin": margin, "ExchMargin": exch_margin, "PositionProfitByDate": 0.0, "PositionProfitByTrade": 0.0}


def leg(comb, iid, leg_id, direction, amount, trade, com_trade="c1", date=TODAY, margin=10.0):
    return {"CombInstrumentID": comb, "InstrumentID": iid, "LegID": leg_id, "Direction": direction,
            "ComTradeID": com_trade, "OpenDate": date, "TradeID": trade, "TotalAmt": amount, "Margin": margin,
            "ExchMargin": margin / 2}


def quote(iid, last, bid=None, ask=None, lower=1.0, upper=1e6, volume=10, pre_settlement=NAN):
    q = {"InstrumentID": iid, "LastPrice": last, "LowerLimitPrice": lower, "UpperLimitPrice": upper,
         "PreSettlementPrice": pre_settlement, "Volume": volume}
    for n in range(1, 6):
        q[f"BidPrice{n}"] = bid if n == 1 and bid is not None else NAN
        q[f"AskPrice{n}"] = ask if n == 1 and ask is not None else NAN
        q[f"BidVolume{n}"] = q[f"AskVolume{n}"] = 1
    return q


def booked(d):
    return d["InstrumentID"] + d["OpenDate"] + d["Direction"] + d["TradeID"] + d["TradeType"]


@pytest.fixture
def books(idle_session):
    api = idle_session
    saved = api.TradingDay
    api.TradingDay = TODAY

    def clear():
        for book in (api._ProductPropertyDict, api._PositionDetailDict, api._PositionCombineDetailDict, api._Quote,
                     api._Position, api._PositionDict, api._AccountDict):
            book.clear()
        api._PositionDetailData = pl.DataFrame()

    def load(instruments=(), details=(), legs=(), quotes=(), frame=None):
        clear()
        api._ProductPropertyDict.update({i["InstrumentID"]: i for i in instruments})
        api._PositionDetailDict.update({booked(d): d for d in details})
        api._PositionCombineDetailDict.update({f"{l['ComTradeID']}{l['LegID']}{l['TradeID']}": l for l in legs})
        api._Quote.update({q["InstrumentID"]: q for q in quotes})
        if frame is not None:
            api._PositionDetailData = pl.DataFrame(frame)
        return api

    yield load
    clear()
    api.TradingDay = saved


FUTURE = instrument("rb2705")
WORKED_DETAILS = [detail("rb2705", "0", 2, 100.0, 105.0, date=EARLIER, trade="1"),
                  detail("rb2705", "0", 1, 110.0, 104.0, trade="2")]


@pytest.mark.parametrize("form", ["_get_position", "_get_position3"])
def test_worked_example_bit_for_bit(books, form):
    api = books([FUTURE], WORKED_DETAILS, quotes=[quote("rb2705", 108.0)])
    p = getattr(api, form)("rb2705", block=False)
    assert (p["pos_long"], p["pos_long_today"], p["pos_long_his"]) == (3, 1, 2)
    assert p["open_price_long"] == 310 / 3 == 103.33333333333333
    assert p["position_price_long"] == 320 / 3 == 106.66666666666667
    assert p["position_profit_long"] == 39.99999999999986 and p["float_profit_long"] == 140.00000000000014
    assert p["pos_short"] == 0 and math.isnan(p["open_price_short"]) and math.isnan(p["float_profit_short"])
    assert len(p) == 38 and p["ins_class"] == "FUTURE" and math.isnan(p["strike_price"])
    assert p["margin"] == 2.0 and p["margin_long"] == 2.0 and p["margin_short"] == 0.0


MARKS = [
    # quote or None, mark price the long side is valued at
    (quote("rb2705", 108.0, upper=108.0), 108.0),          # at the upper limit: the last price
    (quote("rb2705", 108.0, lower=108.0), 108.0),          # at the lower limit
    (quote("rb2705", 109.0, upper=108.0, pre_settlement=101.0), 101.0),  # above: the pre-settlement price
    (quote("rb2705", NAN, pre_settlement=101.0), 101.0),  # no trade yet
    (None, 105.0),                                          # no quote: the first detail's settlement price
]


@pytest.mark.parametrize("form", ["_get_position", "_get_position3"])
@pytest.mark.parametrize("q, mark", MARKS)
def test_mark_price(books, form, q, mark):
    api = books([FUTURE], WORKED_DETAILS, quotes=[q] if q else [])
    p = getattr(api, form)("rb2705", block=False)
    assert p["float_profit_long"] == ((mark - 310 / 3) * 3) * 10


def test_rules_where_the_two_forms_differ(books):
    dce = instrument("a2705", exchange="DCE", multiple=0)
    details = [detail("a2705", "1", 3, 4000.0, first_volume=0, trade="1", margin=7.0),  # no TimeFirstVolume
               detail("a2705", "1", 2, 4010.0, trade="2", margin=5.0),
               detail("a2705", "5", 1, 4020.0, trade="3", margin=3.0)]  # neither buy nor sell
    api = books([dce], details, quotes=[quote("a2705", 4005.0)])
    live = api._get_position("a2705", block=False)
    copied = api._get_position3("a2705", block=False)
    # Live: volume from TimeFirstVolume, the empty detail skipped, "5" counts as short.
    assert (live["pos_short"], live["margin"], live["margin_short"]) == (3, 8.0, 8.0)
    assert live["open_price_short"] == (2 * 4010.0 + 4020.0) / 3 and live["float_profit_short"] == 0.0
    # Copied: every detail in the margins, "5" nowhere else, multiplier 0 as NaN.
    assert (copied["pos_short"], copied["margin"], copied["margin_short"]) == (2, 15.0, 12.0)
    assert copied["open_price_short"] == 4010.0 and math.isnan(copied["float_profit_short"])


def test_empty_books_and_unknown_instruments(books):
    option = instrument("m2705-C-3000", "DCE", options_type="1", strike=3000.0)
    api = books([FUTURE, option])
    for form in (api._get_position, api._get_position3):
        p = form("m2705-C-3000", block=False)
        assert len(p) == 40 and list(p)[-2:] == ["StrikeRatioByMoney", "StrikeRatioByVolume"]
        assert (p["ins_class"], p["strike_price"], p["margin_rate_long"], p["margin_volume_long"]) == \
            ("CALL", 3000.0, 0, 0)
        assert p["pos_long"] == 0 and p["margin"] == 0.0 and math.isnan(p["open_price_long"])
        assert (p["margin_rate_long"], p["margin_rate_short"]) == (0, 0)
        f = form("rb2705", block=False)  # default rates: the plain ratios
        assert (f["margin_rate_long"], f["margin_rate_short"], f["margin_volume_long"]) == (0.1, 0.12, 0.0)
        with pytest.raises(KeyError):
            form("zz9999", block=False)


class Price(float):
    """A float of a subclass: summed as the float it is."""


def plain_sums(details):
    """The live builder's detail sums in plain Python (every detail of rb2705, SHFE: Volume)."""
    margin = exch = 0.0
    sides = {side: {"volume": 0, "today": 0, "margin": 0.0, "cost": 0.0, "position_cost": 0.0} for side in "ls"}
    for d in details:
        if not 0 < d["Volume"]:
            continue
        margin += d["Margin"]
        exch += d["ExchMargin"]
        side = sides["l" if d["Direction"] == "0" else "s"]
        side["volume"] += d["Volume"]
        side["margin"] += d["Margin"]
        side["cost"] += d["Volume"] * d["OpenPrice"]
        if d["OpenDate"] == TODAY:
            side["today"] += d["Volume"]
            side["position_cost"] += d["Volume"] * d["OpenPrice"]
        else:
            side["position_cost"] += d["Volume"] * d["LastSettlementPrice"]
    figures = [margin, exch]
    for side in sides.values():
        figures += [side["volume"], side["today"], side["volume"] - side["today"], side["margin"]]
        if side["volume"] != 0:
            figures += [side["cost"] / side["volume"], side["position_cost"] / side["volume"]]
    return figures


def built_sums(p):
    figures = [p["margin"], p["exch_margin"]]
    for side in ("long", "short"):
        figures += [p[f"pos_{side}"], p[f"pos_{side}_today"], p[f"pos_{side}_his"], p[f"margin_{side}"]]
        if p[f"pos_{side}"] != 0:
            figures += [p[f"open_price_{side}"], p[f"position_price_{side}"]]
    return figures


BIG = 2 ** 53 + 1  # the first int that no double holds
# Values of the detail fields, each kind where a native sum must give what Python's operators give.
SUM_CASES = {
    "floats": [dict(margin=1.5, exch_margin=0.25), dict(margin=2.25, exch_margin=0.5)],
    "int margins": [dict(margin=3, exch_margin=1), dict(margin=4, exch_margin=2)],
    "float volumes": [dict(volume=2.0), dict(volume=1)],
    "int prices": [dict(open_price=100, settlement=99), dict(open_price=101)],
    "volumes past 2**53": [dict(volume=BIG, open_price=3), dict(volume=BIG, open_price=0.5)],
    "volumes past 64 bits": [dict(volume=2 ** 70), dict(volume=2 ** 70 + 1, open_price=7)],
    "int sums that overflow 64 bits": [dict(volume=2 ** 62), dict(volume=2 ** 62), dict(volume=2 ** 62)],
    "a bool volume": [dict(volume=True), dict(volume=2)],
    "a float subclass": [dict(margin=Price(1.1), open_price=Price(100.1)), dict(margin=2.2)],
    "floats that round": [dict(margin=0.1), dict(margin=0.2), dict(margin=0.3, open_price=1e16),
                          dict(open_price=1.0)],
    "shorts and earlier days": [dict(direction="1", date=EARLIER, settlement=98.5), dict(direction="1")],
}


@pytest.mark.parametrize("fields", SUM_CASES.values(), ids=SUM_CASES.keys())
def test_position_sums_keep_pythons_numbers(books, fields):
    """Each sum, average and type is what Python's own operators give over the same values."""
    defaults = dict(direction="0", volume=1, open_price=100.0, settlement=104.0, date=TODAY)
    details = [detail("rb2705", **{**defaults, **f, "trade": str(n)}) for n, f in enumerate(fields)]
    api = books([FUTURE], details, quotes=[quote("rb2705", 108.0)])
    assert repr(built_sums(api._get_position("rb2705", block=False))) == repr(plain_sums(details))


MARGIN_CASES = {
    "no positions": [],
    "ints": [3, 4],
    "floats that round": [0.1, 0.2, 0.3, 1e16, 1.0],
    "an int past 2**53 after floats": [0.5, 2 ** 53 + 1],
    "a float subclass": [Price(1.1), 2.2],
}


@pytest.mark.parametrize("margins", MARGIN_CASES.values(), ids=MARGIN_CASES.keys())
def test_position_margin_keeps_pythons_numbers(books, margins):
    """get_pos_margin is 0 plus each UseMargin of the position summaries, in the book's order, as Python adds."""
    api = books()
    api._PositionDict.update({f"rb2705_{n}": {"InstrumentID": "rb2705", "UseMargin": m} for n, m in enumerate(margins)})
    expected = 0
    for m in margins:
        expected = expected + m
    assert repr(api.get_pos_margin()) == repr(expected) and type(api.get_pos_margin()) is type(expected)


def test_position_sums_raise_as_python_does(books):
    api = books([FUTURE], [detail("rb2705", "0", 1, 100.0), detail("rb2705", "0", 1, 100.0, trade="2", margin="x")])
    with pytest.raises(TypeError):
        api._get_position("rb2705", block=False)


class Text(str):
    """An InstrumentID of a text subclass: compared by value, never filed by its text."""


def moved_to(key, iid):
    return lambda ds: ds[key].update(InstrumentID=iid)


# What a client or a fill does to the detail book between two reads of rb2705's position.
BOOK_EDITS = {
    "volume edited in place": lambda ds: ds["d1"].update(Volume=5),
    "margin edited in place": lambda ds: ds["d2"].update(Margin=9.5, ExchMargin=4.0),
    "direction and open date edited": lambda ds: ds["d1"].update(Direction="1", OpenDate=EARLIER),
    "moved to the instrument": moved_to("a1", "rb2705"),
    "moved away": moved_to("d2", "a2705"),
    "added": lambda ds: ds.__setitem__("d9", detail("rb2705", "1", 4, 120.0, 104.0, trade="9")),
    "removed": lambda ds: ds.pop("d1"),
    "replaced by a new record": lambda ds: ds.__setitem__("d2", dict(ds["d2"], Volume=6)),
    "added while another is edited": lambda ds: (ds["d2"].update(OpenPrice=111.0),
                                                 ds.__setitem__("d9", detail("rb2705", "0", 1, 99.0, trade="9"))),
    "an InstrumentID of a text subclass": lambda ds: ds["a1"].update(InstrumentID=Text("rb2705")),
    "a detail without InstrumentID": lambda ds: ds["a1"].pop("InstrumentID"),
    "a detail without Margin": lambda ds: ds["d2"].pop("Margin"),
    "profits edited in place": lambda ds: ds["d1"].update(PositionProfitByDate=3.5, PositionProfitByTrade=-2.0),
    "profits and volume edited": lambda ds: ds["d1"].update(PositionProfitByDate=1.5, Volume=4),
    "profits and open price edited": lambda ds: ds["d2"].update(PositionProfitByTrade=0.5, OpenPrice=90.0),
}


@pytest.mark.parametrize("edit", BOOK_EDITS.values(), ids=BOOK_EDITS.keys())
def test_position_follows_the_detail_book(books, edit):
    """A position read after the book changed is the one a reading of fresh records gives."""
    details = {"d1": detail("rb2705", "0", 2, 100.0, 105.0, date=EARLIER, trade="1"),
               "a1": detail("a2705", "1", 3, 4000.0, 3990.0, trade="5"),
               "d2": detail("rb2705", "0", 1, 110.0, 104.0, trade="2", margin=2.0)}
    api = books([FUTURE, instrument("a2705", exchange="DCE")], quotes=[quote("rb2705", 108.0)])
    api._PositionDetailDict.update(details)

    def read():
        try:
            return repr(sorted(api._get_position("rb2705", block=False).items()))
        except KeyError as e:
            return f"KeyError {e}"

    read()  # the first read, before the change
    edit(api._PositionDetailDict)
    after = read()
    fresh = {k: dict(v) for k, v in api._PositionDetailDict.items()}
    api._PositionDetailDict.clear()
    api._PositionDetailDict.update(fresh)
    assert after == read()


def test_position_taken_up_as_details_are_added(books):
    """Details added at the book's end one after another, a position read after each (as the opening fills of a
    day do), and the trading day changed between two reads: each read is the one a reading of fresh records
    gives."""
    api = books([FUTURE], quotes=[quote("rb2705", 108.0)])
    book = api._PositionDetailDict
    fields = [dict(margin=0.1, open_price=100.1), dict(margin=0.2, exch_margin=0.7, open_price=1e16),
              dict(margin=0.3, direction="1", date=EARLIER, settlement=98.3), dict(volume=0, margin=5.0),
              dict(margin=2 ** 53 + 1), dict(margin=0.1, open_price=0.3)]

    def read():
        return repr(sorted(api._get_position("rb2705", block=False).items()))

    def fresh_read():
        kept = {k: dict(v) for k, v in book.items()}
        book.clear()
        book.update(kept)
        return read()

    for n, f in enumerate(fields):
        defaults = dict(direction="0", volume=1, open_price=100.0, settlement=104.0, date=TODAY)
        book[f"d{n}"] = detail("rb2705", **{**defaults, **f, "trade": str(n)})
        assert read() == fresh_read()
    before = read()
    api.TradingDay = EARLIER
    assert read() == fresh_read() != before


def test_a_position_read_inside_a_comparison_of_the_scan(books):
    """An InstrumentID whose comparison reads the position again, while the scan that compares it runs."""
    inner = []

    class Reentrant(str):
        def __eq__(self, other):
            if not inner:
                inner.append(None)
                inner[0] = repr(sorted(api._get_position("rb2705", block=False).items()))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    api = books([FUTURE], WORKED_DETAILS, quotes=[quote("rb2705", 108.0)])
    plain = repr(sorted(api._get_position("rb2705", block=False).items()))
    next(iter(api._PositionDetailDict.values()))["InstrumentID"] = Reentrant("rb2705")
    assert repr(sorted(api._get_position("rb2705", block=False).items())) == plain
    assert inner == [plain]


SPREAD = "SP a2705&a2709"


def combination(today=True, listed=True, second_leg_only=False):
    date = TODAY if today else EARLIER
    instruments = [instrument("a2705", "DCE"), instrument("a2709", "DCE")]
    if listed:
        instruments.append(instrument(SPREAD, "DCE", product_class="3"))
    legs = [leg(SPREAD, "a2705", 0, "0", 2, "11", date=date, margin=10.0),
            leg(SPREAD, "a2709", 1, "1", 2, "12", date=date, margin=6.0)]
    details = [detail("a2705", "0", 2, 520.0, 530.0, date=date, trade="11", trade_type="4"),
               detail("a2709", "1", 2, 500.0, 505.0, date=date, trade="12", trade_type="4")]
    if second_leg_only:
        legs, details = legs[1:], details[1:]
    # Spread bid: leg 1's bid less leg 2's ask = 25.
    quotes = [quote("a2705", 521.0, bid=520.0, ask=522.0), quote("a2709", 499.0, bid=494.0, ask=495.0)]
    return instruments, details, legs, quotes


@pytest.mark.parametrize("form", ["_get_position", "_get_position3"])
def test_combination_bought_today(books, form):
    api = books(*combination())
    p = getattr(api, form)(SPREAD, block=False)
    assert (p["pos_long"], p["pos_long_today"], p["pos_long_his"]) == (2, 2, 0)
    assert p["open_price_long"] == p["position_price_long"] == 20.0
    assert p["position_profit_long"] == p["float_profit_long"] == 100.0
    assert p["margin_long"] == p["margin"] == 16.0 and p["exchange_id"] == "DCE"
    assert p["ins_class"] == ("COMB" if form == "_get_position" else "FUTURE")


@pytest.mark.parametrize("form", ["_get_position", "_get_position3"])
def test_combination_cases(books, form):
    build = lambda **kw: getattr(books(*combination(**kw)), form)(SPREAD, block=False)
    earlier = build(today=False)
    assert (earlier["pos_long_his"], earlier["open_price_long"], earlier["position_price_long"]) == (2, 20.0, 25.0)
    unlisted = build(listed=False)  # volumes and margins, no prices
    assert (unlisted["pos_long"], unlisted["margin_long"]) == (2, 16.0)
    assert math.isnan(unlisted["open_price_long"]) and math.isnan(unlisted["float_profit_long"])


def test_combination_worked_example(books):
    instruments, details, legs, quotes = combination()
    details = [detail("a2705", "0", 2, 3000.0, date=TODAY, trade="11", trade_type="4"),
               detail("a2709", "1", 2, 3100.0, date=TODAY, trade="12", trade_type="4")]
    quotes = [quote("a2705", 3001.0, bid=3000.0, ask=3002.0), quote("a2709", 3094.0, bid=3094.0, ask=3095.0)]
    api = books(instruments, details, legs, quotes)
    p = api._get_position(SPREAD, block=False)
    assert p["open_price_long"] == -100.0 and p["float_profit_long"] == 100.0


def test_second_leg_without_its_first(books):
    api = books(*combination(second_leg_only=True))
    p = api._get_position(SPREAD, block=False)  # no error: margins only
    assert (p["pos_long"], p["margin"], p["margin_long"]) == (0, 6.0, 0.0) and math.isnan(p["open_price_long"])
    assert " -组合持仓明细缺少一条腿" in log_text(api)
    q = api._get_position3(SPREAD, block=False)
    assert (q["pos_long"], q["margin"], q["margin_long"]) == (0, 6.0, 0.0)


def test_combination_from_the_position_summaries(books):
    api = books(*combination(listed=False)[:1])
    api._PositionDetailDict["other"] = detail("rb2705", "0", 1, 1.0)
    api._PositionDict.update({
        f"{SPREAD}2": {"InstrumentID": SPREAD, "PosiDirection": "2", "Position": 3, "UseMargin": 30.0,
                       "ExchangeMargin": 20.0},
        f"{SPREAD}3": {"InstrumentID": SPREAD, "PosiDirection": "3", "Position": 1, "UseMargin": 10.0,
                       "ExchangeMargin": 5.0}})
    p = api._get_position(SPREAD, block=False)
    assert (p["pos_long"], p["pos_short"], p["pos_long_today"], p["margin"], p["exch_margin"]) == \
        (3, 1, 0, 40.0, 25.0)


FRAME = {"InstrumentID": ["rb2705", "rb2705", "cu2702"], "Direction": ["0", "0", "1"],
         "OpenDate": [EARLIER, TODAY, TODAY], "Volume": [3, 2, 1], "OpenPrice": [90.0, 100.0, 70000.0],
         "LastSettlementPrice": [95.0, 99.0, 69000.0], "Margin": [3.0, 2.0, 1.0], "ExchMargin": [1.5, 1.0, 0.5],
         "PositionProfitByDate": [0.0, 0.0, 7.0], "PositionProfitByTrade": [0.0, 0.0, 9.0]}


@pytest.mark.parametrize("as_int", [False, True])
@pytest.mark.parametrize("q, profits", [(quote("rb2705", 101.0, upper=100.0), (200.0, 350.0)),  # limits ignored
                                        (None, (-100.0, 50.0))])  # first row's settlement price
def test_frame_form(books, as_int, q, profits):
    frame = dict(FRAME, OpenDate=[int(d) for d in FRAME["OpenDate"]]) if as_int else FRAME
    api = books([FUTURE], quotes=[q] if q else [], frame=frame)
    p = api._get_position2("rb2705", block=False)
    assert (p["pos_long"], p["pos_long_today"], p["pos_long_his"]) == (5, 2, 3)
    assert (p["open_price_long"], p["position_price_long"]) == (94.0, 97.0)
    assert (p["position_profit_long"], p["float_profit_long"]) == profits
    assert (p["margin"], p["margin_long"], p["pos_short"]) == (5.0, 5.0, 0) and math.isnan(p["open_price_short"])
    assert list(p)[:26][-4:] == ["instrument_id", "exchange_id", "ins_class", "strike_price"]
    assert "InstrumentID" not in p and len(p) == 36


def test_frame_form_without_rows_and_margin_rule(books):
    api = books([FUTURE])
    p = api._get_position2("rb2705", block=False)
    assert p["pos_long"] == 0 and p["margin"] == 0.0 and math.isnan(p["float_profit_long"])
    # The getters' zero defaults select the by-money rates.
    assert (p["margin_rate_long"], p["margin_volume_long"]) == (0, 0)
    api._ProductPropertyDict["rb2705"].update(LongMarginRatioByMoney=NAN, ShortMarginRatioByMoney=NAN,
                                              LongMarginRatioByVolume=0, ShortMarginRatioByVolume=0)
    p = api._get_position2("rb2705", block=False)
    assert (p["margin_rate_long"], p["margin_rate_short"], p["margin_volume_long"]) == (0.1, 0.12, 0.0)
    with pytest.raises(KeyError):
        api._get_position2("zz9999", block=False)


@pytest.mark.parametrize("op, rows", [("==", 1), ("!=", 2), (">", 2), ("<", 0), (">=", 3), ("<=", 1)])
def test_filter_with_auto_cast(idle_session, op, rows):
    frame = pl.DataFrame(FRAME).with_columns(pl.col("OpenDate").cast(pl.Int64))
    pred = idle_session.filter_with_auto_cast(frame, "OpenDate", EARLIER, op)
    assert frame.filter(pred).height == rows


def test_filter_with_auto_cast_edges(idle_session):
    api = idle_session
    empty = pl.DataFrame()
    for pred in (api.filter_with_auto_cast(empty, "nothing", 1, "="), api.filter_with_auto_cast(empty, "x", "y")):
        assert str(pred) == str(pl.lit(False))
    frame = pl.DataFrame(FRAME)
    assert frame.filter(api.filter_with_auto_cast(df=frame, col_name="OpenDate", value=TODAY)).height == 2
    with pytest.raises(ValueError, match="^不支持的运算符：=$"):
        api.filter_with_auto_cast(frame, "OpenDate", TODAY, "=")
    with pytest.raises(KeyError):
        api.filter_with_auto_cast(frame, "Missing", TODAY)


def test_detail_profit_frame(books, capsys):
    frame = {"InstrumentID": ["rb2705", "cu2702", "rb2705", "rb2705"], "Direction": ["0", "1", "1", "0"],
             "OpenDate": [EARLIER, TODAY, TODAY, TODAY], "Volume": [2, 1, 1, 0], "OpenPrice": [98.0, 1.0, 105.0, 1.0],
             "LastSettlementPrice": [100.0, 1.0, 100.0, 1.0], "PositionProfitByDate": [0.0, 7.0, 0.0, 5.0],
             "PositionProfitByTrade": [0.0, 9.0, 0.0, 5.0]}
    api = books([FUTURE], frame=frame)
    api._AccountDict["Balance"] = 1.0
    c = pl.col
    api._calculate_positiondetail({"InstrumentID": "rb2705"}, 10, 103.0, c("Volume") > 0, c("OpenDate") == TODAY,
                                  c("Direction") == "0")
    got = api._PositionDetailData
    assert got["InstrumentID"].to_list() == ["cu2702", "rb2705", "rb2705", "rb2705"]
    assert got["PositionProfitByDate"].to_list() == [7.0, 60.0, 20.0, 0.0]
    assert got["PositionProfitByTrade"].to_list() == [9.0, 100.0, 20.0, 0.0]
    assert api._AccountDict == {"Balance": 1.0, "PositionProfit": 87.0, "float_profit": 129.0}
    line = capsys.readouterr().out.splitlines()[-1]
    assert line.startswith("_calculate_positiondetail耗时2: ") and line.endswith(" 87.0 129.0")
    with pytest.raises(pl.exceptions.ColumnNotFoundError):  # a frame without columns
        api._PositionDetailData = pl.DataFrame()
        api._calculate_positiondetail({"InstrumentID": "rb2705"}, 10, 103.0, c("Volume") > 0,
                                      c("OpenDate") == TODAY, c("Direction") == "0")
    assert api._AccountDict["PositionProfit"] == 87.0
