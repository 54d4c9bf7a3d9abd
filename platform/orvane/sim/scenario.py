"""Scenario loading: the broker's starting world from a dict or a JSON file.

The scenario format is described in the package documentation (`orvane.sim`).
Loading fills the defaults and completes every record to its CTP structure's
full field set, so the rest of the broker works on complete records.
"""

import copy
import json
import os
import re
import time

from orvane.libs._ctp_struct_base import coerce_fields
from orvane.libs._ctp_structs import STRUCTS

from . import faults as faults_mod

LIST_KEYS = ("users", "instruments", "positions", "position_details", "combine_details",
             "orders", "trades", "comb_legs", "quotes")
MAP_KEYS = ("margin_rates", "commission_rates", "option_trade_costs", "option_comm_rates")
KNOWN_KEYS = set(LIST_KEYS) | set(MAP_KEYS) | {
    "broker_id", "trading_day", "front_info", "account", "broker_trading_params", "faults",
    "front_id", "settlement_info"}

DEFAULT_FRONT_INFO = {"FTDPkgFreq": 7, "QryFreq": 2}
DEFAULT_TRADING_PARAMS = {"MarginPriceType": "4", "Algorithm": "1", "AvailIncludeCloseProfit": "0",
                          "CurrencyID": "CNY", "OptionRoyaltyPriceType": "4"}


class ScenarioError(ValueError):
    """The scenario cannot be loaded."""


def _check_shape(raw):
    """Refuse a top-level value of the wrong type, naming its key."""
    def need(key, kinds, what):
        if key in raw and raw[key] is not None and not isinstance(raw[key], kinds):
            raise ScenarioError(f"scenario key {key!r} must be {what}, not {raw[key]!r}")

    for key in LIST_KEYS:
        need(key, list, "a list of records")
        for rec in raw.get(key) or ():
            if not isinstance(rec, dict):
                raise ScenarioError(f"scenario key {key!r} holds a record that is not a map: {rec!r}")
    for key in MAP_KEYS:
        need(key, dict, "a map from instrument or product id to its fields")
        for rid, rec in (raw.get(key) or {}).items():
            if not isinstance(rec, dict):
                raise ScenarioError(f"scenario key {key!r}: the entry {rid!r} is not a map: {rec!r}")
    for key in ("account", "broker_trading_params", "front_info", "faults"):
        need(key, dict, "a map")
    need("broker_id", (str, int), "a text")
    need("settlement_info", str, "a text")
    if isinstance(raw.get("front_id"), bool):
        raise ScenarioError(f"scenario key 'front_id' must be an integer, not {raw['front_id']!r}")
    need("front_id", int, "an integer")
    day = raw.get("trading_day")
    if day and not (isinstance(day, str) and len(day) == 8 and day.isdigit()):
        raise ScenarioError(f"scenario key 'trading_day' must be a YYYYMMDD text, not {day!r}")
    for name, value in (raw.get("front_info") or {}).items():
        if not isinstance(value, int) or isinstance(value, bool):
            raise ScenarioError(f"scenario key 'front_info': {name} must be an integer, not {value!r}")
    for name, value in (raw.get("faults") or {}).items():
        try:
            faults_mod.check(name, value)
        except KeyError as e:
            raise ScenarioError(e.args[0]) from None
        except (TypeError, ValueError) as e:
            raise ScenarioError(f"scenario faults: {e}") from None


def full(struct_name, values):
    return coerce_fields(STRUCTS[struct_name], values)


def _product_of(instrument_id):
    m = re.match(r"[A-Za-z]+", instrument_id)
    return m.group(0) if m else instrument_id


def _instrument(values):
    rec = dict(values)
    iid = rec.get("InstrumentID")
    if not iid:
        raise ScenarioError(f"instrument without InstrumentID: {values!r}")
    exch = rec.get("ExchangeID", "")
    rec.setdefault("ExchangeInstID", iid)
    rec.setdefault("InstrumentName", iid)
    rec.setdefault("ProductClass", "1")
    if rec["ProductClass"] == "3":
        rec.setdefault("ProductID", iid.split(" ")[0] if " " in iid else _product_of(iid))
    else:
        rec.setdefault("ProductID", _product_of(iid))
    rec.setdefault("VolumeMultiple", 1)
    rec.setdefault("PriceTick", 1.0)
    rec.setdefault("MaxMarketOrderVolume", 100)
    rec.setdefault("MinMarketOrderVolume", 1)
    rec.setdefault("MaxLimitOrderVolume", 500)
    rec.setdefault("MinLimitOrderVolume", 1)
    rec.setdefault("InstLifePhase", "1")
    rec.setdefault("IsTrading", 1)
    rec.setdefault("PositionType", "2")
    rec.setdefault("PositionDateType", "1" if exch in ("SHFE", "INE") else "2")
    rec.setdefault("MaxMarginSideAlgorithm", "1")
    return full("CThostFtdcInstrumentField", rec)


def load(source):
    """The scenario as a dict with every key present and every record complete."""
    if isinstance(source, (str, os.PathLike)):
        try:
            with open(source, encoding="utf-8") as f:
                raw = json.load(f)
        except OSError as e:
            raise ScenarioError(f"cannot read the scenario {os.fspath(source)!r}: {e.strerror or e}") from None
        except ValueError as e:   # JSON syntax, or text that is not UTF-8
            raise ScenarioError(f"the scenario {os.fspath(source)!r} is not valid JSON: {e}") from None
        if not isinstance(raw, dict):
            raise ScenarioError(f"the scenario {os.fspath(source)!r} does not hold a JSON object")
    elif isinstance(source, dict):
        raw = copy.deepcopy(source)
    elif source is None:
        raw = {}
    else:
        raise ScenarioError("a scenario is a dict or the path of a JSON file")
    unknown = set(raw) - KNOWN_KEYS
    if unknown:
        raise ScenarioError(f"unknown scenario keys: {sorted(unknown)}")
    _check_shape(raw)
    sc = {k: list(raw.get(k) or []) for k in LIST_KEYS}
    sc.update({k: dict(raw.get(k) or {}) for k in MAP_KEYS})
    sc["broker_id"] = str(raw.get("broker_id", "9999"))
    sc["trading_day"] = str(raw.get("trading_day") or time.strftime("%Y%m%d"))
    sc["front_id"] = int(raw.get("front_id", 1))
    sc["front_info"] = dict(DEFAULT_FRONT_INFO, **(raw.get("front_info") or {}))
    sc["broker_trading_params"] = dict(DEFAULT_TRADING_PARAMS, **(raw.get("broker_trading_params") or {}))
    sc["faults"] = dict(raw.get("faults") or {})
    sc["settlement_info"] = str(raw.get("settlement_info", "模拟经纪商结算单:无持仓变动。"))
    users = []
    for u in sc["users"]:
        if "user_id" not in u:
            raise ScenarioError(f"user without user_id: {u!r}")
        users.append({"user_id": str(u["user_id"]), "password": str(u.get("password", "")),
                      "app_id": str(u.get("app_id", "")), "auth_code": str(u.get("auth_code", ""))})
    sc["users"] = users
    account = dict(raw.get("account") or {})
    account.setdefault("AccountID", users[0]["user_id"] if users else "000000")
    account.setdefault("BrokerID", sc["broker_id"])
    account.setdefault("CurrencyID", "CNY")
    account.setdefault("TradingDay", sc["trading_day"])
    account.setdefault("SettlementID", 1)
    sc["account"] = full("CThostFtdcTradingAccountField", account)
    sc["instruments"] = [_instrument(i) for i in sc["instruments"]]
    ids = {i["InstrumentID"] for i in sc["instruments"]}
    for i in sc["instruments"]:
        if i["ProductClass"] == "2" and i["UnderlyingInstrID"] and i["UnderlyingInstrID"] not in ids:
            raise ScenarioError(f"option {i['InstrumentID']} names an unknown underlying {i['UnderlyingInstrID']}")
    return sc
