"""Position records of the backtest: fresh flat records with the rates of
the instrument table, cached in _Position, and the position margin."""

import math

import pytest

from backtest_fixtures import Sessions, engine, future, logged_text, option, sessions, stop_workers, table  # noqa: F401


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    infos = table()
    infos["zero"] = future("CZCE", 0, 2)
    infos["put2"] = option("m2605", kind=2, strike=2900.0, StrikeRatioByVolume=2.5)
    made = Sessions(tmp_path_factory.mktemp("positions"))
    session, _ = made(engine(infos))
    yield session
    stop_workers(session)


# id -> expected (ins_class, exchange, margin_rate_long, margin_volume_long, commission per lot, key count)
RECORDS = {
    "zero": ("FUTURE", "CZCE", 0, 0.0, 2, 38),
    "put2": ("PUT", "DCE", 0, 0.0, 1.0, 40),
    "SP rb2605&m2605": ("FUTURE", "SHFE", 0.12, 0, 3, 38),
    "rb2605&m2605": ("FUTURE", "SHFE", 0.12, 0, 3, 38),
    "SP m2605-C-3000&m2605": ("CALL", "DCE", 0, 0.0, 1.0, 40),
}


@pytest.mark.parametrize("iid", list(RECORDS))
def test_fresh_records(api, iid):
    ins_class, exchange, rate, volume, per_lot, count = RECORDS[iid]
    record = api._get_position(iid)
    assert api._Position.get(iid) is not record  # nothing cached
    assert (record["ins_class"], record["exchange_id"], record["ExchangeID"]) == (ins_class, exchange, exchange)
    assert record["instrument_id"] == record["InstrumentID"] == iid
    assert record["margin_rate_long"] == record["margin_rate_short"] == rate
    assert record["margin_volume_long"] == record["margin_volume_short"] == volume
    assert type(record["margin_volume_long"]) is type(volume)
    assert record["OpenRatioByVolume"] == record["CloseRatioByVolume"] == per_lot
    assert len(record) == count
    assert math.isnan(record["strike_price"]) == (ins_class == "FUTURE")


def test_option_records_carry_strike_and_strike_rates(api):
    put = api._get_position("put2")
    assert put["strike_price"] == 2900.0 and put["StrikeRatioByVolume"] == 2.5
    spread = api._get_position("SP m2605-C-3000&m2605")  # leg 1 an option: its option rates
    assert spread["strike_price"] == 3000.0 and spread["StrikeRatioByVolume"] == 1.5


@pytest.mark.parametrize("iid, error", [
    ("SP rb2605&nope", KeyError),
    ("SP nope&rb2605", KeyError),
    ("SP a&b&c", ValueError),
    ("SP rb2605&m2605 ", ValueError),
    ("nope", KeyError),
])
def test_refused_ids_cache_nothing(api, iid, error):
    before = list(api._Position)
    with pytest.raises(error):
        api.get_position(iid)
    assert list(api._Position) == before


def test_get_position_caches_one_record(api):
    first = api.get_position("SP rb2605&m2609")
    assert api.get_position("SP rb2605&m2609") is first is api._Position["SP rb2605&m2609"]
    assert api.get_position() is api._Position and api.get_position("") is api._Position
    assert api.get_position_ctp("SP rb2605&m2609") is first


def test_position_ctp_of_unknown_instrument_logs_and_answers_none(api, capsys):
    assert api.get_position_ctp("nope") is None
    line = " -查询合约nope持仓超时,请检查网络\n"
    assert line in logged_text(api) and line in capsys.readouterr().out


def test_position_margin_sums_the_records(sessions):
    bt_api, _ = sessions(engine({"a": future("SHFE", 0.1, 1), "b": future("DCE", 0.1, 1)}))
    bt_api._Position["a"]["margin"] = 1500.5
    bt_api._Position["b"]["margin"] = 2000.0
    assert bt_api.get_pos_margin() == 3500.5
