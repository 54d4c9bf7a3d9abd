"""The instrument catalogue of a logged-in session: get_symbols_info's
filters, its class branches and expiry bounds, the unfiltered table, blank
expiries; get_symbol_info's copy, lists and frames, an unknown id; both by
command; and the empty results of a table not yet loaded."""

import polars as pl
import pytest

from catalogue_scenario import IDS, MONTH, ask, catalogue, days_to, ids_of  # noqa: F401 (fixture)
from session_probes import log_text

MONTH_CHAIN, WEEK_CHAIN = IDS[6:12], IDS[12:18]
MONTH_CALLS, WEEK_CALLS = MONTH_CHAIN[0::2], WEEK_CHAIN[0::2]
MONTH_PUTS, WEEK_PUTS = MONTH_CHAIN[1::2], WEEK_CHAIN[1::2]
PUTS = WEEK_PUTS + MONTH_PUTS + ["SR705P6000"]
FUTURES = ["rb2705", "m2705", "m2709", "SR705", "sc2706", "sc2703", "scTAS"]  # holds a blank expiry: table order


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, IDS),
    (("", "CZCE"), {}, ["SR705C6000", "SR705P6000", "SR705"]),
    (("rb",), {}, ["rb2705"]),  # rb2710 is not listed, rb2601 expired
    (("m",), {}, ["m2705", "m2709"]),
    ((["rb", "m"], "", "Future"), {}, ["m2705", "rb2705", "m2709"]),
    (("", "", "Future"), {}, FUTURES),
    (("", "", "Future", "CALL"), {}, FUTURES),
    # the options of m's listed futures, and the unlisted option whose own product is m
    (("m", "", "Option"), {}, WEEK_CHAIN + MONTH_CHAIN + ["m2801-C-3000"]),
    # an option product: every option of it, listed or not
    (("m_o", "", "Option"), {}, WEEK_CHAIN + MONTH_CHAIN + ["m2705-C-5700"]),
    (("", "", "Option", "CALL"), {}, WEEK_CALLS + MONTH_CALLS + ["SR705C6000"]),
    (("", "", "", "PUT"), {}, PUTS),
    (("", "", "Combination", "PUT"), {}, PUTS),
    (("", "", "Combination"), {}, ["SP m2705&m2709"]),
    (("", "SHFE", "option"), {}, ["rb2705"]),  # class names are case-sensitive
    # inclusive bounds on both sides
    (("", "DCE"), {"min_expire_rest_days": days_to(MONTH), "max_expire_rest_days": days_to("20270514")},
     MONTH_CHAIN + ["SP m2705&m2709", "m2705"]),
    (("m", "", "Future"), {"min_expire_rest_days": days_to("20270914")}, ["m2709"]),
    (("m", "", "Future"), {"min_expire_rest_days": days_to("20270914"), "max_expire_rest_days": -5}, ["m2709"]),
    (("m", "", "Future"), {"min_expire_rest_days": 0, "max_expire_rest_days": days_to("20270914") - 1},
     ["m2705"]),
    (("rb",), {"min_expire_rest_days": -100000}, ["rb2601", "rb2705"]),
    (("sc",), {}, ["sc2706", "sc2703", "scTAS"]),  # a blank expiry: table order
    (("zz",), {}, []),
])
def test_symbols_info(catalogue, args, kwargs, expected):
    assert ids_of(catalogue.api.get_symbols_info(*args, **kwargs)) == expected


def test_symbols_info_frames(catalogue):
    api = catalogue.api
    assert api.get_symbols_info() is api._ProductPropertyData
    sorted_rows = api.get_symbols_info("m")
    assert sorted_rows.columns == api._ProductPropertyData.columns
    assert sorted_rows.schema["ExpireDate"] == pl.Date
    assert api.get_symbols_info("sc").schema["ExpireDate"] == pl.String
    nothing = api.get_symbols_info("zz")
    assert nothing.height == 0 and nothing.columns == api._ProductPropertyData.columns


def test_symbol_info(catalogue):
    api = catalogue.api
    api.get_symbol_marginrate("rb2705")
    record = api.get_symbol_info("rb2705")
    assert record["InstrumentID"] == "rb2705" and record["LongMarginRatioByMoney"] == 0.09
    record["LongMarginRatioByMoney"] = 1.0
    assert api._ProductPropertyDict["rb2705"]["LongMarginRatioByMoney"] == 0.09
    assert record is not api._ProductPropertyDict["rb2705"]

    rows = api.get_symbol_info(["m2709", "zz", "rb2705", "m2709"])
    assert [r["InstrumentID"] for r in rows] == ["rb2705", "m2709"]  # table order, each once
    assert "LongMarginRatioByMoney" not in rows[0]  # the frame's rows carry no rates
    assert ids_of(api.get_symbol_info("m2709", False)) == ["m2709"]
    assert ids_of(api.get_symbol_info(["m2709", "rb2705"], to_dicts=False)) == ["rb2705", "m2709"]
    assert api.get_symbol_info("zz", False).height == 0
    with pytest.raises(KeyError, match="zz"):
        api.get_symbol_info("zz")


@pytest.mark.parametrize("ids", [("m2709", "rb2705"), {"m2709", "rb2705"}, frozenset({"m2709", "rb2705"})])
def test_a_tuple_or_set_of_ids_filters_as_a_list_does(catalogue, ids):
    api = catalogue.api
    assert [r["InstrumentID"] for r in api.get_symbol_info(ids)] == ["rb2705", "m2709"]
    assert ids_of(api.get_symbols_info(("rb", "m"), "", "Future")) == ["m2705", "rb2705", "m2709"]


# a filter value, and how the refusal names its type
NOT_TEXTS = [(["rb2705", 7], "a list holding int"), ((["rb2705"],), "a tuple holding list"), (7, "int"),
             ({"rb2705": 1}, "dict"), (b"rb2705", "bytes")]
FILTERS = [("get_symbol_info", "InstrumentID", lambda api, v: api.get_symbol_info(v)),
           ("get_symbols_info", "ProductID", lambda api, v: api.get_symbols_info(v)),
           ("get_symbols_info", "ExchangeID", lambda api, v: api.get_symbols_info("", v)),
           ("get_symbol_option", "UnderlyingInstrID", lambda api, v: api.get_symbol_option(v, "CALL")),
           ("get_symbol_order2", "InstrumentID", lambda api, v: api.get_symbol_order2(v)),
           ("get_symbol_trade2", "InstrumentID", lambda api, v: api.get_symbol_trade2(v))]


@pytest.mark.parametrize("value, shown", NOT_TEXTS)
def test_a_filter_that_is_not_texts_is_refused_naming_the_argument(catalogue, value, shown):
    for method, argument, call in FILTERS:
        wanted = rf"{method}\(\) argument '{argument}' must be a text or a list, tuple or set of texts, not {shown}$"
        with pytest.raises(TypeError, match=wanted):
            call(catalogue.api, value)
    with pytest.raises(TypeError, match=r"argument 'max_expire_rest_days' must be a number \(int or float\), not str"):
        catalogue.api.get_symbols_info("m", max_expire_rest_days="9")


def test_commands(catalogue):
    api, notify = catalogue.api, catalogue.notify
    args = dict(ProductID="m", ExchangeID="", ProductClass="Option", OptionsType="", min_expire_rest_days=0,
                max_expire_rest_days=0)
    answer = ask(api, notify, reqfuncname="get_symbols_info", ReqID=1, **args)
    assert answer.equals(api.get_symbols_info(*args.values()))
    assert ask(api, notify, reqfuncname="get_symbol_info", ReqID=2, InstrumentID="SR705",
               to_dicts=True) == api.get_symbol_info("SR705")
    assert ask(api, notify, reqfuncname="get_symbol_info", ReqID=3, InstrumentID=["SR705"],
               to_dicts=True) == api.get_symbol_info(["SR705"])
    assert ask(api, notify, reqfuncname="get_symbol_info", ReqID=4, InstrumentID="zz", to_dicts=True) is None
    assert "get_symbol_info" in log_text(api) and "KeyError" in log_text(api)
    frame = ask(api, notify, reqfuncname="get_symbol_info", ReqID=5, InstrumentID="SR705", to_dicts=False)
    assert ids_of(frame) == ["SR705"]


def test_before_the_table_is_loaded(idle_session):
    api = idle_session
    assert api._ProductPropertyData.width == 0
    for args in [(), ("m",), ("", "DCE"), ("", "", "Future"), ("m", "", "Option"), ("", "", "", "CALL")]:
        result = api.get_symbols_info(*args)
        assert isinstance(result, pl.DataFrame) and result.is_empty()
    assert api.get_symbol_info(["m2705"]) == []
    assert api.get_symbol_info("m2705", False).is_empty()
    assert api.get_symbol_option("m2705", "CALL") == []
    with pytest.raises(KeyError):
        api.get_symbol_info("m2705")
