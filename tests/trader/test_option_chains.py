"""Option chains and option selection of a logged-in session: the expiry
groups of get_symbol_option, get_option's picks for calls and puts over
strikes 5400, 5500 and 5600 (in any row order, also by command with a group
from a command's answer), and its answers for the edges of a group."""

from datetime import date

import polars as pl
import pytest

from catalogue_scenario import ask, catalogue, ids_of  # noqa: F401 (fixture)

STRIKES = [5400.0, 5500.0, 5600.0]


def test_chains(catalogue):
    api = catalogue.api
    calls = api.get_symbol_option("m2705", "CALL")
    assert [g["ExpireDate"].to_list() for g in calls] == [[date(2027, 3, 12)] * 3, [date(2027, 4, 9)] * 3]
    assert [ids_of(g) for g in calls] == [["m2705-C-5400-W", "m2705-C-5500-W", "m2705-C-5600-W"],
                                          ["m2705-C-5400", "m2705-C-5500", "m2705-C-5600"]]  # 5700 is not listed
    for group in calls:
        assert group.columns == ["row_index"] + api._ProductPropertyData.columns
        assert group.schema["row_index"] == pl.UInt32 and group.schema["ExpireDate"] == pl.Date
        assert group["row_index"].to_list() == [0, 1, 2] and group["StrikePrice"].to_list() == STRIKES

    puts = api.get_symbol_option("m2705", "PUT")
    assert [ids_of(g) for g in puts] == [["m2705-P-5400-W", "m2705-P-5500-W", "m2705-P-5600-W"],
                                         ["m2705-P-5400", "m2705-P-5500", "m2705-P-5600"]]
    both = api.get_symbol_option("m2705", "")
    assert len(both) == 2
    for group in both:
        assert group["StrikePrice"].to_list() == [5400.0, 5400.0, 5500.0, 5500.0, 5600.0, 5600.0]
        assert sorted(group["OptionsType"].to_list()) == ["1"] * 3 + ["2"] * 3
    for underlying in ("rb2705", "m2801", "zz"):  # no option; only an unlisted one; unknown
        assert api.get_symbol_option(underlying, "CALL") == []


@pytest.fixture(scope="module")
def groups(catalogue):
    calls = catalogue.api.get_symbol_option("m2705", "CALL")[1]
    puts = catalogue.api.get_symbol_option("m2705", "PUT")[1]
    return {"1": calls, "2": puts}


def pick(option, strike, spread):
    return {"option": option, "strike_price": strike, "expire_rest_days": None, "ExpireDate": date(2027, 4, 9),
            "spread": spread}


NONE = (None, None, None)


@pytest.mark.parametrize("kind, price, level, expected", [
    ("1", 5460, 0, ("C-5500", 5500.0, 100.0)),
    ("2", 5460, 0, ("P-5500", 5500.0, 100.0)),
    ("1", 5460, 1, ("C-5400", 5400.0, 100.0)),
    ("2", 5460, 1, ("P-5600", 5600.0, 100.0)),
    ("1", 5460, -1, ("C-5600", 5600.0, 100.0)),
    ("2", 5460, -1, ("P-5400", 5400.0, 100.0)),
    ("1", 5450, 0, ("C-5400", 5400.0, 100.0)),  # equal distance: the lower strike
    ("2", 5450, 0, ("P-5400", 5400.0, 100.0)),
    ("1", 5500, 0, ("C-5500", 5500.0, 100.0)),
    ("1", 5500.0, 0, ("C-5500", 5500.0, 100.0)),
    ("1", 5650, 0, NONE),  # above every strike
    ("2", 5650, 0, NONE),
    ("1", 5460, 2, NONE),  # position -1
    ("1", 5590, -1, NONE),  # position 3, the group's height
    ("2", 5460, 2, NONE),
    ("1", 5300, 0, ("C-5400", 5400.0, 100.0)),  # below every strike: the step above the lowest
    ("2", 5300, 1, ("P-5500", 5500.0, 100.0)),
    ("1", 5400, 0, ("C-5400", 5400.0, 100.0)),
])
def test_pick(catalogue, groups, kind, price, level, expected):
    api, group = catalogue.api, groups[kind]
    option, strike, spread = expected
    want = pick(option and f"m2705-{option}", strike, spread)
    want["expire_rest_days"] = group["expire_rest_days"][0]
    got = api.get_option(price, level, group)
    assert got == want and list(got) == list(want)
    assert api.get_option(price, level, group.reverse()) == want
    assert api.get_option(price, level, group.sample(fraction=1.0, shuffle=True, seed=7)) == want


def test_pick_by_command(catalogue):
    api, notify = catalogue.api, catalogue.notify
    chains = ask(api, notify, reqfuncname="get_symbol_option", ReqID="chains", UnderlyingInstrID="m2705",
                 OptionsType="PUT")
    assert [ids_of(g) for g in chains] == [ids_of(g) for g in api.get_symbol_option("m2705", "PUT")]
    answer = ask(api, notify, reqfuncname="get_option", ReqID="pick", underlying_price=5460, price_level=1,
                 group_option=chains[1])
    assert answer == api.get_option(5460, 1, chains[1])
    assert answer["option"] == "m2705-P-5600"
    assert ask(api, notify, reqfuncname="get_option", ReqID="bad", underlying_price=5460, price_level=1,
               group_option="not a frame") is None
    assert ask(api, notify, reqfuncname="get_symbol_option", ReqID="next", UnderlyingInstrID="zz",
               OptionsType="") == []


def test_group_edges(catalogue, groups):
    api, calls, puts = catalogue.api, groups["1"], groups["2"]
    days = calls["expire_rest_days"][0]
    one = calls.filter(pl.col("StrikePrice") == 5500.0)
    assert api.get_option(5300, 0, one) == dict(pick("m2705-C-5500", 5500.0, None), expire_rest_days=days)
    assert api.get_option(5300, 0, calls.clear()) == dict.fromkeys(
        ["option", "strike_price", "expire_rest_days", "ExpireDate", "spread"])
    mixed = pl.concat([calls, puts])
    assert api.get_option(5460, 0, mixed) == dict(pick(None, None, None), expire_rest_days=days)
    other = calls.with_columns(pl.lit("").alias("OptionsType"))
    assert api.get_option(5460, 0, other) == dict(pick(None, None, None), expire_rest_days=days)
    assert api.get_option(5460, True, calls)["option"] == "m2705-C-5400"  # a bool is the integer 1
    with pytest.raises(TypeError):
        api.get_option(5460, 1.5, calls)
    with pytest.raises(TypeError):
        api.get_option(5460, 0)

