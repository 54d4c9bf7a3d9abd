"""The type stub installed beside the module: it declares the module's
functions, tables and classes, and every public method and constructor with
the parameters, kinds and defaults that the module itself has."""

import ast
import inspect
import os
import types

import pytest

import orvane.libs.fxlink as f

HERE = os.path.dirname(f.__file__)
FUNCTIONS = {"select_fastest_front", "logs_txt"}
TABLES = {"disconnectedreason", "HedgeFlag", "error", "envs", "BrokerID_Account"}
CLASSES = {"AsyncTaskRunner", "TraderApi", "MdApi", "TraderBackTestApi", "MdBackTestApi"}
LITERALS = (type(None), bool, int, float, str)


def read_stub():
    with open(os.path.join(HERE, "fxlink.pyi"), encoding="utf-8") as file:
        tree = ast.parse(file.read())
    functions, classes, tables = {}, {}, set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.AnnAssign):
            tables.add(node.target.id)
    return functions, classes, tables


FUNCTION_STUBS, CLASS_STUBS, TABLE_STUBS = read_stub()

NO_DEFAULT = object()


def stub_parameters(node):
    """(name, kind, default) of a stub def: the default a literal's value,
    Ellipsis for `...`, NO_DEFAULT for none."""
    a = node.args
    assert not a.kwonlyargs, node.name
    positional = a.posonlyargs + a.args
    defaults = [NO_DEFAULT] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [(p.arg, "positional", d) for p, d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, "*", NO_DEFAULT))
    if a.kwarg:
        params.append((a.kwarg.arg, "**", NO_DEFAULT))
    return params


def runtime_parameters(fn):
    kinds = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [(p.name, kinds.get(p.kind, "positional"), NO_DEFAULT if p.default is p.empty else p.default)
            for p in inspect.signature(fn).parameters.values()]


def assert_same_parameters(stub_node, fn, where):
    stubbed, real = stub_parameters(stub_node), runtime_parameters(fn)
    assert [(n, k) for n, k, _ in stubbed] == [(n, k) for n, k, _ in real], where
    for (name, _, shown), (_, _, default) in zip(stubbed, real):
        if shown is NO_DEFAULT or default is NO_DEFAULT:
            assert shown is default, (where, name)
        elif shown is Ellipsis:  # an object no literal writes: the shared dict of the class
            assert not isinstance(default, LITERALS), (where, name, default)
        else:
            assert type(shown) is type(default) and shown == default, (where, name, shown, default)


def test_the_stub_and_its_marker_are_installed_beside_the_module():
    assert os.path.isfile(os.path.join(HERE, "py.typed"))
    assert set(FUNCTION_STUBS) == FUNCTIONS and set(CLASS_STUBS) == CLASSES and TABLE_STUBS == TABLES
    for name in TABLES:
        assert isinstance(getattr(f, name), dict), name
    for name in CLASSES:
        assert isinstance(getattr(f, name), type), name


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_a_function_has_the_modules_parameters(name):
    assert_same_parameters(FUNCTION_STUBS[name], getattr(f, name), name)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_a_class_has_every_public_method_with_its_parameters(name):
    cls = getattr(f, name)
    public = {n for n, m in vars(cls).items()
              if isinstance(m, types.MethodDescriptorType) and (n == "__init__" or not n.startswith("_"))}
    stubbed = CLASS_STUBS[name]
    assert set(stubbed) == public, (sorted(public - set(stubbed)), sorted(set(stubbed) - public))
    for method in sorted(public):
        assert_same_parameters(stubbed[method], getattr(cls, method), f"{name}.{method}")
