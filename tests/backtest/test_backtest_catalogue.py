"""The backtest session's instrument catalogue, option chains and option
selection over the engine's table, by call and by command (the cases it
shares with the trading session, and those where it differs:
test_backtest_live_rules.py)."""

from datetime import date

import polars as pl
import pytest

from backtest_fixtures import Sessions, ask, engine, future, logged_text, option, sessions, stop_workers  # noqa: F401

STRIKES = [5000.0, 5100.0, 5200.0, 5300.0, 5400.0]


def listed(entry, product, expire, days, phase="1"):
    return dict(entry, ProductID=product, ExpireDate=expire, expire_rest_days=days, InstLifePhase=phase)


def chain(kind, expire, days, suffix=""):
    # Strikes out of order in the table: the groups sort them.
    letter = "C" if kind == "1" else "P"
    return {f"m2605-{letter}-{int(k)}{suffix}": listed(option("m2605", kind, k), "m", expire, days)
            for k in (5200.0, 5000.0, 5400.0, 5100.0, 5300.0)}


def table():
    t = {
        "rb2610": listed(future("SHFE", 0.1, 3), "rb", "20261015", 300),
        "rb2605": listed(future("SHFE", 0.1, 3), "rb", "20260515", 150),
        "rb2512": listed(future("SHFE", 0.1, 3), "rb", "20251215", -3),  # listed, expiry passed
        "rb2701": listed(future("SHFE", 0.1, 3), "rb", "20270115", 380, phase="3"),
        "m2605": listed(future("DCE", 0.08, 1.5), "m", "20260514", 140),
        "m2609": listed(future("DCE", 0.08, 1.5), "m", "20260914", 260),
        "SP m2605&m2609": listed(dict(future("DCE", 0.08, 3.0), ProductClass="3"), "m", "20260513", 139),
    }
    t.update(chain("1", "20260409", 100))
    t.update(chain("2", "20260409", 100))
    t.update(chain("1", "20260312", 72, suffix="W"))
    t["m2605-C-5500"] = listed(option("m2605", "1", 5500.0), "m", "20260409", 100, phase="3")
    return t


IDS = list(table())
# By strike, and as the table holds them (the listings' order within one expiry).
CALLS = ["m2605-C-5000", "m2605-C-5100", "m2605-C-5200", "m2605-C-5300", "m2605-C-5400"]
PUTS = [c.replace("-C-", "-P-") for c in CALLS]
WEEK = [c + "W" for c in CALLS]
CALLS_T, PUTS_T, WEEK_T = ([i for i in IDS if i in ids] for ids in (CALLS, PUTS, WEEK))


def ids_of(frame):
    return frame["InstrumentID"].to_list()


@pytest.fixture(scope="module")
def bt(tmp_path_factory):
    made = Sessions(tmp_path_factory.mktemp("catalogue"))
    api, notify = made(engine(table()))
    assert notify["ans_queue"].get(timeout=5) is True
    yield api, notify
    stop_workers(api)


@pytest.mark.parametrize("args, expected", [
    (("", "SHFE", "Future"), ["rb2512", "rb2605", "rb2610"]),
    (("m", "", "Option", "PUT"), PUTS_T),
    # "Option" without a type: every listed instrument of the product
    (("m", "", "Option"), WEEK_T + CALLS_T + PUTS_T + ["SP m2605&m2609", "m2605", "m2609"]),
    (("", "", "Combination", "CALL"), ["SP m2605&m2609"]),
    (("rb", "", "future"), ["rb2512", "rb2605", "rb2610"]),  # no class
    (("", "SHFE", "", "CALL"), ["rb2512", "rb2605", "rb2610"]),  # no class: the type plays no part
    (("zz",), []),
])
def test_symbols_info(bt, args, expected):
    api, _ = bt
    assert ids_of(api.get_symbols_info(*args)) == expected


def test_symbols_info_frames(bt):
    api, _ = bt
    for args in [(), ("", "", "future"), ("", "", "", "CALL")]:
        assert api.get_symbols_info(*args) is api._ProductPropertyData
    assert api.get_symbols_info("", "SHFE", "Future").schema["ExpireDate"] == pl.Date
    nothing = api.get_symbols_info("zz")
    assert nothing.height == 0 and nothing.columns == api._ProductPropertyData.columns


def test_blank_expiry_and_missing_columns(sessions):
    infos = {"a": listed(future("DCE", 0.1, 1), "a", "20260601", 10), "b": future("DCE", 0.1, 1),
             "c": listed(future("DCE", 0.1, 1), "a", "20260101", 1)}
    api, notify = sessions(engine(infos))
    assert notify["ans_queue"].get(timeout=5) is True
    rows = api.get_symbols_info("", "DCE")
    assert ids_of(rows) == ["a", "b", "c"] and rows.schema["ExpireDate"] == pl.String
    api._ProductPropertyData = pl.DataFrame({"InstrumentID": ["a"], "ExpireDate": ["20260601"]})
    assert api.get_symbols_info("", "DCE").is_empty()
    assert api.get_symbol_option("a", "CALL") == []


def test_symbol_info(bt):
    api, _ = bt
    assert api.get_symbol_info("m2605") is api._ProductPropertyDict["m2605"]
    assert api.get_symbol_info(InstrumentID="m2605")["InstrumentID"] == "m2605"
    with pytest.raises(KeyError, match="zz"):
        api.get_symbol_info("zz")


def test_chains(bt):
    api, _ = bt
    calls = api.get_symbol_option("m2605", "CALL")
    assert [ids_of(g) for g in calls] == [WEEK, CALLS]  # ascending expiry; 5500 is not listed
    assert [g["ExpireDate"][0] for g in calls] == [date(2026, 3, 12), date(2026, 4, 9)]
    for group in calls:
        assert group["row_index"].to_list() == [0, 1, 2, 3, 4] and group["StrikePrice"].to_list() == STRIKES
        assert group.schema["row_index"] == pl.UInt32 and group.columns[0] == "row_index"
    assert [ids_of(g) for g in api.get_symbol_option("m2605", "PUT")] == [PUTS]
    mixed = api.get_symbol_option("m2605", "")
    assert [g.height for g in mixed] == [5, 10]
    assert api.get_symbol_option("rb2605", "CALL") == []


@pytest.fixture(scope="module")
def groups(bt):
    api, _ = bt
    return {"1": api.get_symbol_option("m2605", "CALL")[1], "2": api.get_symbol_option("m2605", "PUT")[0]}


def choice(iid, strike, spread):
    return {"option": iid, "strike_price": strike, "expire_rest_days": 100, "ExpireDate": date(2026, 4, 9),
            "spread": spread}


NONE = (None, None, None)

# (option type, price, level, (instrument, strike, spread))
PICKS = [
    ("1", 5230, 0, ("m2605-C-5200", 5200.0, 100.0)),
    ("1", 5250, 0, ("m2605-C-5200", 5200.0, 100.0)),
    ("1", 5300, 0, ("m2605-C-5300", 5300.0, 100.0)),
    ("1", 5230, 1, ("m2605-C-5100", 5100.0, 100.0)),
    ("1", 5230, -1, ("m2605-C-5300", 5300.0, 100.0)),
    ("1", 5230, -2, ("m2605-C-5400", 5400.0, 100.0)),
    ("1", 5230, -3, NONE),
    ("1", 5230, 3, NONE),
    ("1", 5500, 0, NONE),
    ("2", 5230, 1, ("m2605-P-5300", 5300.0, 100.0)),
    ("2", 5230, -1, ("m2605-P-5100", 5100.0, 100.0)),
    ("1", 4900, 0, ("m2605-C-5000", 5000.0, 100.0)),
    ("2", 4900, 2, ("m2605-P-5200", 5200.0, 100.0)),
]


@pytest.mark.parametrize("kind, price, level, expected", PICKS)
def test_pick(bt, groups, kind, price, level, expected):
    api, _ = bt
    got = api.get_option(price, level, groups[kind])
    assert got == choice(*expected) and list(got) == list(choice(*expected))


def test_group_edges(bt, groups):
    api, _ = bt
    calls, puts = groups["1"], groups["2"]
    assert api.get_option(4900, 0, calls.head(1)) == choice("m2605-C-5000", 5000.0, None)
    assert api.get_option(5230, 0, calls.clear()) == dict.fromkeys(choice(*NONE))
    assert api.get_option(5230, 0, pl.concat([calls, puts])) == choice(*NONE)
    assert api.get_option(5230, 0, calls.reverse()) == choice("m2605-C-5200", 5200.0, 100.0)


def test_commands(bt):
    api, notify = bt
    frame = ask(api, notify, reqfuncname="get_symbols_info", ReqID=1, ProductID="rb", ExchangeID="",
                ProductClass="Future", OptionsType="")
    assert frame.equals(api.get_symbols_info("rb", "", "Future"))
    record = ask(api, notify, reqfuncname="get_symbol_info", ReqID=2, InstrumentID="rb2605")
    assert record == api._ProductPropertyDict["rb2605"] and record is not api._ProductPropertyDict["rb2605"]
    assert ask(api, notify, reqfuncname="get_symbol_info", ReqID=3, InstrumentID="zz") is None
    assert "KeyError" in logged_text(api)
    chains = ask(api, notify, reqfuncname="get_symbol_option", ReqID=4, UnderlyingInstrID="m2605",
                 OptionsType="CALL")
    assert [ids_of(g) for g in chains] == [WEEK, CALLS]
    assert ask(api, notify, reqfuncname="get_option", ReqID=5, underlying_price=4900, price_level=0,
               group_option=chains[1]) == choice("m2605-C-5000", 5000.0, 100.0)
