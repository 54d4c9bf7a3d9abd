"""How the module's methods and functions take their arguments: every one has
a signature that inspect reads, a call that does not fit raises the text that
a Python def of that signature raises, and the live and the backtest trading
session answer the same wrong call with the same text."""

import inspect
import types

import pytest

import orvane.libs.fxlink as f

CLASSES = [f.TraderApi, f.MdApi, f.TraderBackTestApi, f.MdBackTestApi, f.AsyncTaskRunner]
FUNCTIONS = [f.select_fastest_front, f.logs_txt, f._measure_latency]

# Methods of both trading sessions whose parameters the two sessions define
# differently: the backtest's get_symbol_order has no Direction, its
# get_symbols_info no expiry bounds and its get_symbol_info no to_dicts.
DIFFERENT = {"get_symbol_order", "get_symbols_info", "get_symbol_info"}


def methods_of(cls):
    """The class's own methods, the constructor and the CTP callbacks aside
    (a callback logs a wrong call instead of raising it)."""
    return {name: m for name, m in vars(cls).items()
            if isinstance(m, types.MethodDescriptorType) and name != "__init__" and not name.startswith("On")}


def reference(name, signature):
    """A Python def of the same name and parameters (defaults None)."""
    params = [p.replace(default=None) if p.default is not p.empty else p for p in signature.parameters.values()]
    scope = {}
    exec(f"def {name}{signature.replace(parameters=params)}: pass", scope)
    return scope[name]


def wrong_calls(signature, bound):
    """(what, args, kwargs) of the calls that cannot fit `signature`; `bound`
    when its first parameter is the session."""
    params = list(signature.parameters.values())[1 if bound else 0:]
    plain = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    kinds = {p.kind for p in params}
    calls = []
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        calls.append(("too many positionals", (0,) * (len(plain) + 1), {}))
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        calls.append(("an unknown keyword", (), {"no_such_parameter": 0}))
    if any(p.default is p.empty for p in plain):
        calls.append(("a missing required one", (), {}))
    if plain:
        calls.append(("one given twice", (0,), {plain[0].name: 0}))
    return calls


def error_of(fn, *args, **kwargs):
    with pytest.raises(TypeError) as raised:
        fn(*args, **kwargs)
    return str(raised.value)


@pytest.mark.parametrize("owner", CLASSES + [f], ids=lambda o: o.__name__)
def test_every_wrong_call_raises_a_defs_text(owner):
    if owner is f:
        cases = [(fn.__name__, fn, None) for fn in FUNCTIONS]
    else:
        bare = owner.__new__(owner)  # never constructed: the arguments are checked first
        cases = [(name, getattr(bare, name), bare) for name in methods_of(owner)]
    checked = 0
    for name, fn, bare in cases:
        signature = inspect.signature(getattr(owner, name))
        ref = reference(name, signature)
        for what, args, kwargs in wrong_calls(signature, bare is not None):
            expected = error_of(ref, *((None,) if bare is not None else ()), *args, **kwargs)
            assert error_of(fn, *args, **kwargs) == expected, (name, what)
            checked += 1
    assert checked > len(cases)


def test_both_trading_sessions_answer_a_wrong_call_alike():
    live, backtest = f.TraderApi, f.TraderBackTestApi
    common = sorted(set(methods_of(live)) & set(methods_of(backtest)))
    assert {"insert_order", "get_position", "get_order_risk", "sendreq", "ReqBack", "to_dict"} <= set(common)
    a, b = live.__new__(live), backtest.__new__(backtest)
    for name in common:
        signature = inspect.signature(getattr(live, name))
        if name in DIFFERENT:
            assert signature != inspect.signature(getattr(backtest, name)), name
            continue
        assert signature == inspect.signature(getattr(backtest, name)), name
        for what, args, kwargs in wrong_calls(signature, True):
            assert error_of(getattr(a, name), *args, **kwargs) == error_of(getattr(b, name), *args, **kwargs), \
                (name, what)


@pytest.mark.parametrize("call, text", [
    (lambda a: a.get_order_risk(1, 2, 3), "get_order_risk() takes from 1 to 2 positional arguments but 4 were given"),
    (lambda a: a.get_order_risk(y=1), "get_order_risk() got an unexpected keyword argument 'y'"),
    (lambda a: a.get_frozen_pos(), "get_frozen_pos() missing 1 required positional argument: 'InstrumentID'"),
    (lambda a: a.get_option_royalty(),
     "get_option_royalty() missing 2 required positional arguments: 'InstrumentID' and 'InputPrice'"),
    (lambda a: a.insert_order({}, i={}), "insert_order() got multiple values for argument 'i'"),
    (lambda a: a.get_account(1), "get_account() takes 1 positional argument but 2 were given"),
])
@pytest.mark.parametrize("cls", [f.TraderApi, f.TraderBackTestApi], ids=lambda c: c.__name__)
def test_the_texts_of_a_wrong_call(cls, call, text):
    assert error_of(call, cls.__new__(cls)) == text


def test_every_method_constructor_and_function_has_a_signature():
    for cls in CLASSES:
        assert list(inspect.signature(cls).parameters)[0] != "self", cls
        for name, method in vars(cls).items():
            if isinstance(method, types.MethodDescriptorType):
                assert list(inspect.signature(method).parameters)[0] == "self", (cls, name)
                assert method.__text_signature__.startswith("($self"), (cls, name)
                assert "\n--\n" not in (method.__doc__ or ""), (cls, name)
    for fn in FUNCTIONS:
        assert inspect.signature(fn)
    assert str(inspect.signature(f.select_fastest_front)) == "(front_addresses, timeout=2.0, max_workers=10)"
    assert str(inspect.signature(f.TraderApi.get_order_risk)) == "(self, /, InstrumentID='')"
    assert str(inspect.signature(f.AsyncTaskRunner.async_wrapper)) == "(self, /, func, *args, **kws)"
