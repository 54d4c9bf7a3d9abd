"""The price-tick test against Python's decimal arithmetic, and the price
check of a quote in both its forms."""

import math
import random
from decimal import Decimal, InvalidOperation

import pytest

import orvane.libs.fxlink as f

NAN = math.nan


# The test keeps no state: a session that was never constructed will do.
BARE = f.TraderApi.__new__(f.TraderApi)


def tick_test(dividend, divisor):
    return BARE.is_multiple_of_decimal(dividend, divisor)


@pytest.mark.parametrize("dividend, divisor, expected", [
    (3500.2, 0.2, True), (3500.1, 0.2, False), (3500, 1, True), (2.675, 0.005, True), (0.00001, 0.00001, True),
    (0.1 + 0.2, 0.1, False), (-0.4, 0.2, True), (0, 0.2, True), (0.0, 0.01, True), (NAN, 0.2, False),
    (3500.0, NAN, False), ("3500", "0.2", True), ("3500.1", 0.2, False), (1e16, 0.2, True), (1.5e-05, 1e-05, False),
    (123456789.125, 0.005, True), (-7, 2, False), (10 ** 20, 7, False), (10 ** 20, 4, True),
])
def test_tick_cases(dividend, divisor, expected):
    assert tick_test(dividend, divisor) is expected


@pytest.mark.parametrize("dividend, divisor", [
    (3500.0, 0), (3500, 0.0), (math.inf, 0.2), (None, 0.2), ("price", 1), (1e30, 1e-05), (10 ** 30, 7), (True, 1),
])
def test_tick_cases_without_an_answer_raise_as_decimal_does(dividend, divisor):
    with pytest.raises(InvalidOperation):
        tick_test(dividend, divisor)


def test_tick_test_agrees_with_decimal():
    rng = random.Random(20261215)
    specials = [0, 0.0, -0.0, 1, 0.2, 0.5, 0.01, 0.005, 1e-05, 1e16, 1.5e17, math.inf, -math.inf, NAN, 10 ** 29,
                "3500", "0.2", "1e3", " 5 ", "x", None, True]

    def value():
        r = rng.random()
        if r < 0.25:
            return rng.choice(specials)
        if r < 0.55:
            return round(rng.uniform(-9000, 9000), rng.randint(0, 5))
        if r < 0.75:
            return rng.randint(-10 ** 7, 10 ** 7)
        return rng.choice([0.2, 0.5, 1.0, 0.01, 0.001, 5, 10, 0.05, 0.1]) * rng.randint(-10 ** 6, 10 ** 6)

    for _ in range(5000):
        a, b = value(), value()
        try:
            expected = Decimal(str(a)) % Decimal(str(b)) == 0
        except InvalidOperation as e:
            expected = type(e)
        try:
            got = tick_test(a, b)
        except InvalidOperation as e:
            got = type(e)
        assert got == expected, (a, b)


def quote(**fields):
    q = {"InstrumentID": "tk01", "LowerLimitPrice": 3000.0, "UpperLimitPrice": 4000.0, "BandingLowerPrice": 0.0,
         "BandingUpperPrice": 0.0, "BidPrice1": 3499.0, "AskPrice1": 3500.0}
    q.update(fields)
    return q


@pytest.fixture(scope="module")
def api(idle_session):
    idle_session._ProductPropertyDict["tk01"] = {"InstrumentID": "tk01", "PriceTick": 1.0}
    yield idle_session
    del idle_session._ProductPropertyDict["tk01"]


@pytest.mark.parametrize("fields, price, expected", [
    ({}, 3500, True), ({}, 3000.0, True), ({}, 4000.0, True), ({}, 2999.0, False), ({}, 4001.0, False),
    ({}, 3500.5, False), ({}, NAN, False), ({}, "3500", False),
    ({"BandingLowerPrice": 3400.0, "BandingUpperPrice": 3600.0}, 3400.0, True),
    ({"BandingLowerPrice": 3400.0, "BandingUpperPrice": 3600.0}, 3600.0, True),
    ({"BandingLowerPrice": 3400.0, "BandingUpperPrice": 3600.0}, 3399.0, False),
    ({"BandingLowerPrice": 3400.0, "BandingUpperPrice": 3600.0}, 3601.0, False),
    ({"BandingLowerPrice": NAN, "BandingUpperPrice": 3600.0}, 3500.0, False),
    ({"BandingLowerPrice": 3400.0, "BandingUpperPrice": NAN}, 3500.0, False),
    ({"LowerLimitPrice": NAN}, 3500.0, False),
    # an infinite price is no price, even within infinite limits
    ({"UpperLimitPrice": math.inf}, math.inf, False), ({"LowerLimitPrice": -math.inf}, -math.inf, False),
])
def test_price_form(api, fields, price, expected):
    assert api.check_price(quote(**fields), price) is expected
    assert api.check_price(quote=quote(**fields), price=price) is expected


@pytest.mark.parametrize("fields, expected", [
    ({}, True), ({"BidPrice1": 3500.0}, False), ({"BidPrice1": 3501.0}, False), ({"BidPrice1": 2990.0}, False),
    ({"BidPrice1": 4000.0, "AskPrice1": NAN}, True), ({"BidPrice1": NAN, "AskPrice1": 3000.0}, True),
    ({"BidPrice1": NAN, "AskPrice1": NAN}, False), ({"BidPrice1": NAN}, False), ({"AskPrice1": NAN}, False),
    ({"LowerLimitPrice": 4000.0}, False), ({"LowerLimitPrice": NAN, "UpperLimitPrice": NAN}, False),
    ({"LowerLimitPrice": 3500.0, "UpperLimitPrice": 3500.0, "BidPrice1": 3500.0}, True),
])
def test_book_form(api, fields, expected):
    assert api.check_price(quote(**fields)) is expected


def test_price_form_needs_the_instrument_and_the_keys_it_reads(api):
    with pytest.raises(KeyError):
        api.check_price(quote(InstrumentID="nowhere"), "not a number")
    with pytest.raises(KeyError):
        api.check_price({"InstrumentID": "tk01", "LowerLimitPrice": 3000.0}, 3500.0)
    q = quote()
    del q["AskPrice1"]
    with pytest.raises(KeyError):
        api.check_price(q)
