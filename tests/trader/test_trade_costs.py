"""Commission of the trades of a scenario's trade book (loaded by the login's
trade query): the close-today matching on the long and short sides of
exchanges other than SHFE and INE, SHFE's own close-today flag, a close named
by its trade id, the one rounding at the end, option rates, reads after the
book changed, the frame form beside the dict form; and the option premium and
seller's margin."""

import contextlib

import polars as pl
import pytest

from rate_fixtures import LoggedIn, rate_scenario, scenario_trade

TRADES = [
    # c2705, long side: buy open 2, then sell close 3
    scenario_trade(1, "c2705", "DCE", "0", "0", 2, 2400.0, "09:01:00"),
    scenario_trade(2, "c2705", "DCE", "1", "1", 3, 2410.0, "09:05:00"),
    # c2709: a sell close of 3 before any open
    scenario_trade(3, "c2709", "DCE", "1", "1", 3, 2450.0, "09:02:00"),
    # cs2705: sell close 3, buy open 5, sell close 4
    scenario_trade(4, "cs2705", "DCE", "1", "1", 3, 2800.0, "09:01:00"),
    scenario_trade(5, "cs2705", "DCE", "0", "0", 5, 2790.0, "09:02:00"),
    scenario_trade(6, "cs2705", "DCE", "1", "1", 4, 2805.0, "09:03:00"),
    # jd2705: buy open 3, sell close 3, sell close 1
    scenario_trade(7, "jd2705", "DCE", "0", "0", 3, 4000.0, "09:01:00"),
    scenario_trade(8, "jd2705", "DCE", "1", "1", 3, 4010.0, "09:02:00"),
    scenario_trade(9, "jd2705", "DCE", "1", "1", 1, 4020.0, "09:03:00"),
    # cu2702 on SHFE: close today against close and close yesterday
    scenario_trade(10, "cu2702", "SHFE", "0", "3", 1, 76000.0, "09:01:00"),
    scenario_trade(11, "cu2702", "SHFE", "0", "1", 1, 76000.0, "09:02:00"),
    scenario_trade(12, "cu2702", "SHFE", "0", "4", 1, 76000.0, "09:03:00"),
    # an option, short side: sell open, buy close
    scenario_trade(13, "m2705-C-3000", "DCE", "1", "0", 1, 100.0, "09:01:00"),
    scenario_trade(14, "m2705-C-3000", "DCE", "0", "1", 1, 90.0, "09:05:00"),
    # two instruments costing 0.004 each
    scenario_trade(15, "p2705", "DCE", "0", "0", 1, 7000.0, "09:01:00"),
    scenario_trade(16, "p2709", "DCE", "0", "0", 1, 7000.0, "09:01:00"),
]


def tid(ref):
    return str(400000 + ref).rjust(12)


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    sc = rate_scenario()
    template = next(i for i in sc["instruments"] if i["InstrumentID"] == "m2705")
    for iid in ("p2705", "p2709"):
        sc["instruments"].append(dict(template, InstrumentID=iid, ProductID="p", InstrumentName=iid))
    sc["commission_rates"]["p"] = {"OpenRatioByVolume": 0.004}
    sc["trades"] += TRADES
    session = LoggedIn(sc, tmp_path_factory.mktemp("trade_costs"))
    yield session
    session.close()


# c: by volume, open 1.2, close 1.2, close today 0.6; cs: 1.5, 1.5, 0.75; jd by money 0.00015,
# 0.00015, 0.0003 (size 10); cu by money 0.00005, 0.00005, 0.0001 (size 5); options 1.0, 1.0, 0.0.
CASES = [
    ("close: 2 lots close today, 1 lot close", "c2705", tid(2), 2 * 0.6 + 1 * 1.2),
    ("an open named by its id: its own commission", "c2705", tid(1), 2 * 1.2),
    ("the instrument's trades", "c2705", "", 2 * 1.2 + (2 * 0.6 + 1 * 1.2)),
    ("a close before any open: all close", "c2709", "", 3 * 1.2),
    ("C = 3, O = 5: 2 lots close today, 2 lots close", "cs2705", tid(6), 2 * 0.75 + 2 * 1.5),
    ("a later close does not change an earlier one", "cs2705", tid(4), 3 * 1.5),
    ("C = O = 3: wholly at the close rates", "jd2705", tid(9), 4020.0 * 10 * 0.00015),
    ("the close covered by the opens", "jd2705", tid(8), 3 * (4010.0 * 10 * 0.0003)),
    ("SHFE close today", "cu2702", tid(10), 76000.0 * 5 * 0.0001),
    ("SHFE close", "cu2702", tid(11), 76000.0 * 5 * 0.00005),
    ("SHFE close yesterday", "cu2702", tid(12), 76000.0 * 5 * 0.00005),
    ("option rates", "m2705-C-3000", "", 1 * 1.0 + 1 * 0.0),
    ("nothing of the instrument", "m2709", "", 0.0),
    ("a trade id without an instrument selects nothing", "", tid(2), 0.0),
]


@pytest.mark.parametrize("iid, trade_id, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_trade_commission(s, iid, trade_id, expected):
    got = s.api.get_trade_commission(iid, trade_id, block=True)
    assert got == round(expected, 2) and type(got) is float


@contextlib.contextmanager
def book_edited(api, edit):
    """The trade book as `edit` changes it (under data_lock); afterwards copies of its records as they were."""
    with api.data_lock:
        saved = {k: dict(t) for k, t in api._TradeDict.items()}
        edit(api._TradeDict)
    try:
        yield
    finally:
        with api.data_lock:
            api._TradeDict.clear()
            api._TradeDict.update(saved)


def only_of(*instruments):
    def edit(book):
        for k in [k for k, t in book.items() if t["InstrumentID"] not in instruments]:
            del book[k]
    return edit


def test_rounded_once_at_the_end(s):
    api = s.api
    assert api.get_trade_commission("p2705", block=True) == 0.0 and api.get_trade_commission2("p2705") == 0.004
    with book_edited(api, only_of("p2705", "p2709")):
        assert api.get_trade_commission(block=True) == 0.01


def test_frame_form_beside_the_dict_form(s):
    api = s.api
    for iid in ("c2705", "c2709", "cs2705", "jd2705", "cu2702", "m2705-C-3000", "IF2703"):
        assert round(api.get_trade_commission2(iid, block=True), 2) == api.get_trade_commission(iid, block=True), iid
    assert round(api.get_trade_commission2(), 2) == pytest.approx(api.get_trade_commission(), abs=0.011)
    # A trade id alone: the frame form finds the trade of any instrument, the dict form nothing.
    assert api.get_trade_commission2(TradeID=tid(2)) == 2 * 0.6 + 1 * 1.2
    assert api.get_trade_commission(TradeID=tid(2)) == 0.0
    assert api.get_trade_commission2("c2705", tid(1)) == 2 * 1.2  # an open named: its own commission


class Text(str):
    pass


def key_of(book, ref):
    return next(k for k, t in book.items() if t["TradeID"] == tid(ref))


def edited(ref, **fields):
    return lambda book: book[key_of(book, ref)].update(fields)


def added(book):
    book["added"] = dict(book[key_of(book, 1)], TradeID=tid(90), Volume=1, TradeTime="09:06:00")


def closes_added(book):
    open_, close = book[key_of(book, 1)], book[key_of(book, 2)]
    book["open"] = dict(open_, TradeID=tid(90), Volume=5, TradeTime="09:06:00")
    book["close"] = dict(close, TradeID=tid(92), Volume=2, TradeTime="09:07:00")
    book["close again"] = dict(close, TradeID=tid(93), Volume=3, TradeTime="09:08:00")


def replaced(book):
    book[key_of(book, 2)] = dict(book[key_of(book, 2)], Volume=1)


# Changes of the trade book after a commission was read from it: the next reads price the book as it then stands.
BOOK_EDITS = {
    "a trade moved to another instrument in place": (edited(1, InstrumentID="c2709"),
                                                     {"c2705": 3 * 1.2, "c2709": 2 * 1.2 + 2 * 0.6 + 1 * 1.2}),
    "a trade removed": (lambda book: book.pop(key_of(book, 2)), {"c2705": 2 * 1.2}),
    "a trade replaced by a new record": (replaced, {"c2705": 2 * 1.2 + 1 * 0.6}),
    "a trade added at the end": (added, {"c2705": 3 * 1.2 + 2 * 0.6 + 1 * 1.2}),
    "an instrument id of a text subclass": (edited(1, InstrumentID=Text("c2705")), {"c2705": 2 * 1.2 + 2 * 0.6 + 1.2}),
    # by instrument and trade id: (instrument, trade ref)
    "a trade id changed in place": (edited(1, TradeID=tid(91)), {("c2705", 1): 0.0, ("c2705", 91): 2 * 1.2}),
    # the open now comes after the close, which then has no open of the day before it
    "a trade's time changed in place": (edited(1, TradeTime="09:06:00"), {("c2705", 2): 3 * 1.2}),
    "a trade's date changed in place": (edited(1, TradeDate="20261216"), {("c2705", 2): 3 * 1.2}),
    "a trade id of a text subclass": (edited(1, TradeID=Text(tid(1))), {("c2705", 1): 2 * 1.2}),
    # O = 7, C = 3 before the first close, 5 before the second; the later one is read first
    "closes added after an open": (closes_added, {("c2705", 93): 2 * 0.6 + 1 * 1.2, ("c2705", 92): 2 * 0.6}),
    "an added trade under a booked id": (lambda book: book.__setitem__("again", dict(book[key_of(book, 1)], Volume=1)),
                                         {("c2705", 1): 3 * 1.2}),
    "another instrument's trade without a trade id": (lambda book: book[key_of(book, 16)].pop("TradeID"),
                                                      {("c2705", 1): 2 * 1.2}),
}


@pytest.mark.parametrize("edit, expected", BOOK_EDITS.values(), ids=BOOK_EDITS.keys())
def test_commission_follows_the_trade_book(s, edit, expected):
    api = s.api
    assert api.get_trade_commission("c2705", block=True) == 2 * 1.2 + 2 * 0.6 + 1 * 1.2
    assert api.get_trade_commission("c2705", tid(2), block=True) == 2 * 0.6 + 1 * 1.2
    assert api.get_trade_commission("c2705", tid(1), block=True) == 2 * 1.2
    with book_edited(api, edit):
        for read, commission in expected.items():
            iid, trade_id = read if isinstance(read, tuple) else (read, None)
            args = (iid,) if trade_id is None else (iid, tid(trade_id))
            assert api.get_trade_commission(*args, block=True) == round(commission, 2), read


def test_a_trade_without_an_instrument_or_trade_id_fails_the_read(s):
    api = s.api
    api.get_trade_commission("c2705", block=True)
    with book_edited(api, lambda book: book[key_of(book, 16)].pop("InstrumentID")):
        with pytest.raises(KeyError):
            api.get_trade_commission("c2705", block=True)
    api.get_trade_commission("c2705", tid(1), block=True)
    with book_edited(api, lambda book: book[key_of(book, 2)].pop("TradeID")):  # one of the instrument's trades
        with pytest.raises(KeyError):
            api.get_trade_commission("c2705", tid(1), block=True)


def test_a_comparison_that_empties_the_book_leaves_the_read_whole(s):
    """A field whose comparison runs Python code that empties the trade book while a close is priced: the
    pricing goes on over the trades it took, which it keeps alive."""
    api = s.api
    emptied = []

    class Clearing(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if not emptied:
                emptied.append(True)
                api._TradeDict.clear()
            return str.__eq__(self, other)

    def edit(book):
        for k in [k for k, t in book.items() if t["InstrumentID"] != "c2705"]:
            del book[k]
        key = key_of(book, 1)
        book[key] = dict(book[key], Direction=Clearing("0"))  # a record that only the book holds

    with book_edited(api, edit):
        assert api.get_trade_commission("c2705", tid(2), block=True) == 2 * 0.6 + 1 * 1.2
        assert emptied and api.get_trade_commission("c2705", tid(2), block=True) == 0.0


def test_a_read_from_inside_a_read(s):
    """A trade id whose text runs Python code that reads a commission while the ordering reads the ids."""
    api = s.api
    inner = []

    class Reading(int):
        def __str__(self):
            if not inner:
                inner.append(None)
                inner[0] = api.get_trade_commission("c2705", tid(2), block=True)
            return int.__str__(self)

    with book_edited(api, edited(1, TradeID=Reading(400001))):
        assert api.get_trade_commission("c2705", tid(2), block=True) == 2 * 0.6 + 1 * 1.2
        assert inner == [2 * 0.6 + 1 * 1.2]
    assert api.get_trade_commission("c2705", tid(2), block=True) == 2 * 0.6 + 1 * 1.2


def test_matching_over_a_given_pool(s):
    api = s.api
    rates = api.get_symbol_commission("cs2705")
    pool = {k: t for k, t in api._TradeDict.items() if t["InstrumentID"] == "cs2705"}
    assert api._calculate_trade_commission(pool, "0", "0", "", 10, rates) == 3 * 1.5 + (2 * 0.75 + 2 * 1.5)
    assert api._calculate_trade_commission(pool, "1", "0", "", 10, rates) == 0  # no trade of the short side
    assert api._calculate_trade_commission(pool, "0", "0", tid(3), 10, rates) == 0  # no such trade in the side
    frame = api._TradeData.filter(pl.col("InstrumentID") == "cs2705")
    long_side = ((pl.col("Direction") == "0") & (pl.col("OffsetFlag") == "0")) | (
        (pl.col("Direction") != "0") & (pl.col("OffsetFlag") != "0"))
    close = pl.col("OffsetFlag") != "0"
    assert api._calculate_trade_commission2(frame, long_side, close, "", 10, rates) == 3 * 1.5 + 2 * 0.75 + 2 * 1.5
    assert api._calculate_trade_commission2(frame, long_side, close, tid(5), 10, rates) == 0  # an open: nothing
    assert api._calculate_trade_commission2(frame, ~long_side, close, "", 10, rates) == 0


def test_empty_books(idle_session):
    assert idle_session.get_trade_commission() == 0.0 and idle_session.get_trade_commission2() == 0.0


def test_option_premium_and_margin(s):
    api = s.api
    # The scenario's option costs of m2705-C-3000: FixedMargin 2200, MiniMargin 1600; contract size 10.
    assert api.get_option_royalty("m2705-C-3000", 96) == 960 and type(api.get_option_royalty("m2705-C-3000", 96)) is int
    assert api.get_option_magin("m2705-C-3000", 0) == 2200.0
    assert api.get_option_magin("m2705-C-3000", 96.0) == 960.0 + 2200.0
    frame = pl.DataFrame({"LimitPrice": [0.0, 50.0, 100.0]})
    by_rows = frame.select(api.get_option_magin("m2705-C-3000", pl.col("LimitPrice"))).to_series().to_list()
    assert by_rows == [api.get_option_magin("m2705-C-3000", p) for p in (0.0, 50.0, 100.0)]
    assert frame.select(api.get_option_royalty("m2705-C-3000", pl.col("LimitPrice"))).to_series().to_list() == [
        0.0, 500.0, 1000.0]
    # No costs known and no blocking: the margin is the premium.
    assert api.get_option_magin("m2705-P-2900", 30.0, block=False) == 300.0
    # On equality of premium + FixedMargin and MiniMargin the sum is returned (here the integer).
    with api.data_lock:
        api._ProductPropertyDict["m2705-P-2900"].update(FixedMargin=1000, MiniMargin=1500.0, Royalty=0.0,
                                                         ExchFixedMargin=0.0, ExchMiniMargin=0.0)
    equal = api.get_option_magin("m2705-P-2900", 50)
    assert equal == 1500 and type(equal) is int
    with pytest.raises(KeyError):
        api.get_option_magin("zz999", 1.0)
