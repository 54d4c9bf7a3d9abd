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
        if name not in FAULT_NAMES:
            raise KeyError(f"unknown fault {name!r}; known: {', '.join(FAULT_NAMES)}")
        if name == "send_codes":
            codes = {}
            for req, spec in dict(value).items():
                spec = spec if isinstance(spec, dict) else {"code": spec}
                codes[req] = {"code": int(spec["code"]), "times": spec.get("times"), "id": next(_ids)}
            value = codes
        elif name == "empty_answers":
            value = set(value)
        elif name == "never_connect":
            value = {"td", "md"} if value is True else set([value] if isinstance(value, str) else value)
        elif name == "drop_after_requests":
            value = dict(value if isinstance(value, dict) else {"count": value})
            value.setdefault("reason", 4097)
            value["left"] = int(value["count"])
        if value in (None, False) or value == {} or value == set():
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
        v = self.values.get("error_answers", {}).get(request)
        return None if v is None else _error(v, default)

    def empty_answer(self, request):
        return request in self.values.get("empty_answers", ())

    def delay(self, request):
        d = self.values.get("delays", {})
        return float(d.get(request, d.get("*", 0.0)))

    def silent(self, front):
        return front in self.values.get("never_connect", ())

    def client_cfg(self):
        return {"send_codes": self.values.get("send_codes", {})}

    def take_drop(self, front):
        """The reason to drop the connection at this request, once the count runs out; else None."""
        v = self.values.get("drop_after_requests")
        if v is None or v.get("front") not in (None, front):
            return None
        v["left"] -= 1
        if v["left"] > 0:
            return None
        self.values.pop("drop_after_requests", None)
        return int(v["reason"])
