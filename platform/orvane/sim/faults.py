"""Fault settings of the simulated broker (see the package documentation for their meaning)."""

import itertools

FAULT_NAMES = (
    "refuse_authenticate",
    "refuse_login",
    "error_answers",
    "empty_answers",
    "send_codes",
    "delays",
    "never_connect",
    "drop_after_requests",
)

_ids = itertools.count(1)
FRONTS = ("td", "md")


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _check_error(name, value):
    """true, none, false or {ErrorID: int, ErrorMsg: text[, front]}."""
    if value in (True, False, None):
        return
    if not isinstance(value, dict):
        raise TypeError(f"fault {name}: true or {{ErrorID, ErrorMsg}}, not {value!r}")
    if "ErrorID" in value and not _is_int(value["ErrorID"]):
        raise TypeError(f"fault {name}: ErrorID must be an integer, not {value['ErrorID']!r}")
    if "ErrorMsg" in value and not isinstance(value["ErrorMsg"], str):
        raise TypeError(f"fault {name}: ErrorMsg must be a text, not {value['ErrorMsg']!r}")
    if value.get("front") not in (None,) + FRONTS:
        raise ValueError(f"fault {name}: front must be \"td\" or \"md\", not {value['front']!r}")
    _check_times(name, value.get("times"))


def _check_times(name, times):
    if times is not None and not (_is_int(times) and times >= 1):
        raise TypeError(f"fault {name}: times must be a count of at least 1, not {times!r}")


def _check_names(name, value, check_one):
    if not isinstance(value, dict) or not all(isinstance(k, str) for k in value):
        raise TypeError(f"fault {name}: a map from request name to its setting, not {value!r}")
    for req, spec in value.items():
        check_one(f"{name}[{req!r}]", spec)


def _check_code(name, spec):
    code = spec.get("code") if isinstance(spec, dict) else spec
    if not _is_int(code):
        raise TypeError(f"fault {name}: a return code (integer) or {{code, times}}, not {spec!r}")
    times = spec.get("times") if isinstance(spec, dict) else None
    if times is not None and not (_is_int(times) and times >= 0):
        raise TypeError(f"fault {name}: times must be a count, not {times!r}")


def _check_delay(name, seconds):
    if not _is_number(seconds) or seconds < 0:
        raise TypeError(f"fault {name}: a delay in seconds (a number of at least 0), not {seconds!r}")


def check(name, value):
    """Refuse a fault value of the wrong shape (TypeError/ValueError naming the fault)."""
    if name not in FAULT_NAMES:
        raise KeyError(f"unknown fault {name!r}; known: {', '.join(FAULT_NAMES)}")
    if value is None or value is False:
        return
    if name in ("refuse_authenticate", "refuse_login"):
        _check_error(name, value)
    elif name == "error_answers":
        _check_names(name, value, _check_error)
    elif name == "empty_answers":
        if isinstance(value, dict):
            for req, times in value.items():
                if times is not True:
                    _check_times(f"{name}[{req!r}]", times)
        elif isinstance(value, str) or not isinstance(value, (list, tuple, set, frozenset)) \
                or not all(isinstance(v, str) for v in value):
            raise TypeError(f"fault {name}: a list of request names or a map from name to a count, not {value!r}")
    elif name == "send_codes":
        _check_names(name, value, _check_code)
    elif name == "delays":
        _check_names(name, value, _check_delay)
    elif name == "never_connect":
        fronts = [value] if isinstance(value, str) else value
        if value is not True and (not isinstance(fronts, (list, tuple, set)) or not set(fronts) <= set(FRONTS)):
            raise ValueError(f"fault {name}: true, \"td\", \"md\" or a list of them, not {value!r}")
    elif name == "drop_after_requests":
        spec = value if isinstance(value, dict) else {"count": value}
        if not _is_int(spec.get("count")) or spec["count"] < 1:
            raise TypeError(f"fault {name}: a request count of at least 1 or {{count, reason, front}}, not {value!r}")
        if "reason" in spec and not _is_int(spec["reason"]):
            raise TypeError(f"fault {name}: reason must be an integer code, not {spec['reason']!r}")
        if spec.get("front") not in (None,) + FRONTS:
            raise ValueError(f"fault {name}: front must be \"td\" or \"md\", not {spec['front']!r}")
        if "request" in spec and not isinstance(spec["request"], str):
            raise TypeError(f"fault {name}: request must be a request name, not {spec['request']!r}")


def _error(value, default):
    if value is True or value is None:
        return {"ErrorID": default[0], "ErrorMsg": default[1]}
    return {"ErrorID": int(value.get("ErrorID", default[0])), "ErrorMsg": str(value.get("ErrorMsg", default[1]))}


class Faults:
    def __init__(self, initial=None):
        self.values = {}
        for name, value in (initial or {}).items():
            self.set(name, value)

    def set(self, name, value):
        check(name, value)
        if name == "send_codes":
            codes = {}
            for req, spec in dict(value).items():
                spec = spec if isinstance(spec, dict) else {"code": spec}
                codes[req] = {"code": int(spec["code"]), "times": spec.get("times"), "id": next(_ids)}
            value = codes
        elif name == "empty_answers":
            value = dict(value) if isinstance(value, dict) else {req: True for req in value}
        elif name == "error_answers":
            value = {req: dict(spec) if isinstance(spec, dict) else spec for req, spec in dict(value).items()}
        elif name == "never_connect":
            value = {"td", "md"} if value is True else set([value] if isinstance(value, str) else value)
        elif name == "drop_after_requests":
            value = dict(value if isinstance(value, dict) else {"count": value})
            value.setdefault("reason", 4097)
            value["left"] = int(value["count"])
        if value is None or value is False or value == {} or value == set():
            self.values.pop(name, None)
        else:
            self.values[name] = value

    def clear(self, name=None):
        if name is None:
            self.values.clear()
        else:
            self.values.pop(name, None)

    # --- queries of the broker -------------------------------------------
    def auth_error(self, default):
        v = self.values.get("refuse_authenticate")
        return None if v is None else _error(v, default)

    def login_error(self, front, default):
        v = self.values.get("refuse_login")
        if v is None:
            return None
        if isinstance(v, dict) and v.get("front") not in (None, front):
            return None
        return _error(v, default)

    def error_answer(self, request, default):
        answers = self.values.get("error_answers", {})
        v = answers.get(request)
        if v is None:
            return None
        if isinstance(v, dict) and v.get("times") is not None:
            v["times"] -= 1
            if v["times"] <= 0:
                answers.pop(request)
        return _error(v, default)

    def empty_answer(self, request):
        answers = self.values.get("empty_answers", {})
        times = answers.get(request)
        if times is None:
            return False
        if times is not True:
            if times <= 1:
                answers.pop(request)
            else:
                answers[request] = times - 1
        return True

    def delay(self, request):
        d = self.values.get("delays", {})
        return float(d.get(request, d.get("*", 0.0)))

    def silent(self, front):
        return front in self.values.get("never_connect", ())

    def client_cfg(self):
        return {"send_codes": self.values.get("send_codes", {})}

    def take_drop(self, front, request):
        """The reason to drop the connection at this request, once the count runs out; else None."""
        v = self.values.get("drop_after_requests")
        if v is None or v.get("front") not in (None, front) or v.get("request") not in (None, request):
            return None
        v["left"] -= 1
        if v["left"] > 0:
            return None
        self.values.pop("drop_after_requests", None)
        return int(v["reason"])
